// SPDX-License-Identifier: MIT
// The way into the family API: the import slots and the far call through
// them.
//
// Sections:
//   1. The import slots, one far pointer per call, for the loader to fill.
//   2. The far call: 16-bit words pushed first to last, then lcallw.
//
// May assume: a 386 or later in a 16-bit protected-mode segment. The system
// keeps DS, SI, DI and BP but only their low halves for certain, may leave
// ES and the upper half of ESP as it likes, and removes the arguments itself.
#include "platform/os2/os2.h"

// --- 1. The import slots ---------------------------------------------------

// Each slot starts as offset FFFFh, selector 0: the end of its one-place
// relocation chain. The link script puts this section right after the
// guard word at the start of the data segment, so the slots' offsets are
// fixed, in the order of os2::Call.
asm(R"(
    .section .imports,"aw"
    .globl os2_import_slots
os2_import_slots:
    .rept 8
    .word 0xFFFF, 0
    .endr
)");

extern "C" char os2_import_slots[];

// --- 2. The far call --------------------------------------------------------

// CallWords(slot, words, count): a near call with 32-bit arguments, as the
// compiler makes it; inside, 16-bit pushes and a 16-bit far call, since
// the system pops 16-bit words and returns with a 16-bit far return.
// ESP and EBP are rebuilt from the frame, ES is set to DS again (the
// compiler's string instructions write through ES), and EBX, ESI and EDI
// come back whole from the stack.
asm(R"(
    .text
    .globl os2_call_words
os2_call_words:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    testl %ecx, %ecx
    jz 2f
1:
    pushw (%esi)
    addl $2, %esi
    decl %ecx
    jnz 1b
2:
    movl 8(%ebp), %ebx
    lcallw *(%ebx)
    movzwl %bp, %ebp
    pushw %ds
    popw %es
    leal -12(%ebp), %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    movzwl %ax, %eax
    retl
)");

extern "C" USHORT os2_call_words(const char* slot, const USHORT* words, unsigned count);

USHORT os2::CallFamily(Call call, const USHORT* words, USHORT count)
{
    constexpr unsigned SlotSize = 4;
    return os2_call_words(os2_import_slots + call * SlotSize, words, count);
}

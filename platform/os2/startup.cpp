// SPDX-License-Identifier: MIT
// Process start-up on OS/2: from the loader's registers to the switcher's
// arguments.
//
// Sections:
//   1. The entry: the stack's upper half, ES, the BSS.
//   2. Reading the environment segment.
//   3. Argument 0 and the argument string, split by the shared rules.
//
// May assume: a 386 or later; the loader starts the program with DS and SS
// on the automatic data segment, AX the environment segment's selector and
// BX the offset of the command line in it: the first string (the program's
// name as the starting process passed it), then the argument string, each
// NUL-terminated. The executable's full path is the string just before the
// command line.
#include "platform/command_string/command_line.h"
#include "platform/os2/os2.h"
#include "switcher/switcher.h"

// --- 1. The entry ----------------------------------------------------------

// The compiler's code addresses the stack through all 32 bits of ESP and
// EBP, and its string instructions write through ES, which the loader
// leaves 0. The loader clears the memory past the segment's file data, but
// the BSS is cleared here too, so nothing rests on that.
asm(R"(
    .section .text.entry,"ax"
    .globl _start
_start:
    movzwl %sp, %esp
    xorl %ebp, %ebp
    cld
    movzwl %ax, %eax
    movzwl %bx, %ebx
    pushw %ds
    popw %es
    mov $__bss_start, %di
    mov $__bss_end, %cx
    sub %di, %cx
    movzwl %di, %edi
    movzwl %cx, %ecx
    pushl %eax
    xorb %al, %al
    rep stosb
    popl %eax
    pushl %ebx
    pushl %eax
    calll Os2Start
)");

namespace {

// --- 2. Reading the environment segment ------------------------------------

BYTE FarByte(USHORT selector, USHORT offset)
{
    BYTE value;
    asm volatile("mov %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(value) : "r"(selector), "b"(offset));
    return value;
}

// The length of the string at offset, up to limit bytes.
USHORT FarLength(USHORT selector, USHORT offset, USHORT limit)
{
    USHORT length = 0;
    while (length < limit && FarByte(selector, static_cast<USHORT>(offset + length)) != 0)
        ++length;
    return length;
}

// Copies at most capacity - 1 bytes of the string at offset, NUL-terminated.
// Returns the length of the whole string, or capacity when it did not fit.
USHORT FarCopy(USHORT selector, USHORT offset, char* target, USHORT capacity)
{
    USHORT length = FarLength(selector, offset, capacity);
    USHORT kept = length < capacity ? length : static_cast<USHORT>(capacity - 1);
    for (USHORT i = 0; i < kept; ++i)
        target[i] = static_cast<char>(FarByte(selector, static_cast<USHORT>(offset + i)));
    target[kept] = '\0';
    return length;
}

// The start of the string that ends just before the command line: the
// full path. The variables before it end with an empty string, so a NUL
// comes before the path, or the segment's start does.
USHORT FullPathAt(USHORT selector, USHORT commandLine)
{
    if (commandLine == 0)
        return 0;
    USHORT at = static_cast<USHORT>(commandLine - 1); // the path's NUL
    while (at > 0 && FarByte(selector, static_cast<USHORT>(at - 1)) != 0)
        --at;
    return at;
}

// --- 3. Argument 0 and the argument string ---------------------------------

// A name longer than this is kept cut, but still far longer than IniPath
// holds, so the switcher refuses it as too long rather than take a cut
// name (its message shows the cut name).
constexpr USHORT NameCapacity = 1024;
char OwnName[NameCapacity];

// An argument string longer than this is refused as a whole (the usage
// text): a cut one might split into a different, valid command.
constexpr USHORT LineCapacity = 1024;
char Line[LineCapacity];
char Store[LineCapacity + 1];
char* Arguments[1 + LineCapacity / 2 + 2];

char TooLong[] = "";
char* Refused[] = {OwnName, TooLong, TooLong, nullptr};

} // namespace

extern "C" [[noreturn]] void Os2Start(USHORT environment, USHORT commandLine)
{
    int count = 1;
    char** arguments = Arguments;
    Arguments[0] = OwnName;
    FarCopy(environment, commandLine, OwnName, NameCapacity);
    if (OwnName[0] == '\0') {
        // No name: the full path stands for it, and nothing after it counts.
        FarCopy(environment, FullPathAt(environment, commandLine), OwnName, NameCapacity);
    } else {
        USHORT lineAt =
            static_cast<USHORT>(commandLine + FarLength(environment, commandLine, 0xFFFF) + 1);
        USHORT length = FarCopy(environment, lineAt, Line, LineCapacity);
        int split =
            length < LineCapacity
                ? SplitCommandLine(Line, length, Store, sizeof Store, Arguments + 1,
                                   static_cast<int>(sizeof Arguments / sizeof Arguments[0]) - 1)
                : -1;
        if (split < 0) {
            arguments = Refused;
            split = 2;
        }
        count = 1 + split;
    }
    int status = SwitcherMain(count, arguments);
    DosExit(EXIT_PROCESS, static_cast<USHORT>(status));
}

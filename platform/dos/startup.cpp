// SPDX-License-Identifier: MIT
// Process start-up on DOS: from DOS's loading of the .COM image to the
// switcher's arguments.
//
// Sections:
//   1. The entry: stack, BSS, and a check that DOS gave the program its
//      whole segment.
//   2. Argument 0: the executable's bare name, from the path that DOS keeps
//      after the environment block.
//   3. Arguments 1 and up: the command tail in the program segment prefix,
//      split by the shared command-line rules.
//
// May assume: a 386 or later in real mode; DOS 3.0 or later, which puts the
// program's path after its environment (an older DOS gives an empty name).
// DOS starts a .COM image at offset 100h with every segment register on the
// program segment prefix and the direction flag clear.
#include "platform/command_string/command_line.h"
#include "platform/dos/dos.h"
#include "switcher/switcher.h"

// --- 1. The entry --------------------------------------------------------

// DOS leaves the upper half of ESP as it was, and the compiler's code
// addresses the stack through all 32 bits of it; the BSS is not part of a
// .COM image, so nothing has cleared it.
asm(R"(
    .section .text.entry,"ax"
    .globl _start
_start:
    mov $__stack_top, %sp
    movzwl %sp, %esp
    cld
    mov $__bss_start, %di
    mov $__bss_end, %cx
    sub %di, %cx
    xor %al, %al
    rep stosb
    calll DosStart
)");

extern "C" char __stack_top[]; // NOLINT(bugprone-reserved-identifier): from the linker script

using dos::Offset;

namespace {

// In the program segment prefix.
constexpr USHORT MemoryTopField = 0x02;   // first paragraph past the program's memory
constexpr USHORT EnvironmentField = 0x2C; // segment of the environment block
constexpr USHORT TailField = 0x80;        // length byte, then the command tail

USHORT ProgramSegment()
{
    USHORT segment;
    asm("mov %%cs, %0" : "=r"(segment));
    return segment;
}

BYTE FarByte(USHORT segment, USHORT offset)
{
    BYTE value;
    asm volatile("mov %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(value) : "r"(segment), "b"(offset));
    return value;
}

// The program segment prefix is read through its segment rather than
// through pointers to the first bytes of the program's own segment.
BYTE PrefixByte(USHORT offset)
{
    return FarByte(ProgramSegment(), offset);
}

USHORT PrefixWord(USHORT offset)
{
    return static_cast<USHORT>(PrefixByte(offset) | PrefixByte(static_cast<USHORT>(offset + 1))
                                                        << 8);
}

// The stack sits at the top of the program's image; a DOS short of memory
// may have given the program less than that.
void CheckMemory()
{
    static const char NoMemory[] = "Not enough memory\n";
    ULONG granted = static_cast<ULONG>(PrefixWord(MemoryTopField) - ProgramSegment()) << 4;
    if (granted < Offset(__stack_top)) {
        WriteStandardOutput(NoMemory, sizeof NoMemory - 1);
        DosExit(EXIT_PROCESS, 1);
    }
}

// --- 2. Argument 0 -------------------------------------------------------

constexpr USHORT NameCapacity = 8;
char OwnName[NameCapacity + 1];

// The environment block is a run of NUL-terminated strings ended by an
// empty one; then come a count of further strings and the program's path.
// A damaged block gives no name rather than a search through memory.
void ReadOwnName()
{
    USHORT segment = PrefixWord(EnvironmentField);
    if (segment == 0)
        return;
    constexpr USHORT Limit = 0x8000; // an environment is at most 32 KiB
    USHORT i = 0;
    while (i + 1 < Limit && (FarByte(segment, i) != 0 || FarByte(segment, i + 1) != 0))
        ++i;
    if (i + 1 >= Limit)
        return;
    i = static_cast<USHORT>(i + 2);
    if (FarByte(segment, i) == 0 && FarByte(segment, i + 1) == 0)
        return; // no path follows
    USHORT path = static_cast<USHORT>(i + 2);

    // The bare name: after the last drive or folder separator, up to the
    // extension.
    USHORT start = path;
    USHORT end = path;
    for (; end < Limit && FarByte(segment, end) != 0; ++end) {
        BYTE c = FarByte(segment, end);
        if (c == '\\' || c == '/' || c == ':')
            start = static_cast<USHORT>(end + 1);
    }
    USHORT length = 0;
    for (USHORT at = start; at < end && length < NameCapacity; ++at) {
        BYTE c = FarByte(segment, at);
        if (c == '.')
            break;
        OwnName[length++] = static_cast<char>(c);
    }
    OwnName[length] = '\0';
}

// --- 3. Arguments 1 and up -----------------------------------------------

constexpr USHORT TailCapacity = 127;
char Tail[TailCapacity];
char TailStore[TailCapacity + 1];
char* Arguments[1 + TailCapacity / 2 + 2];

// The tail is copied first: it shares its place with the default transfer
// area, which some DOS calls write.
USHORT ReadTail()
{
    USHORT length = PrefixByte(TailField);
    if (length > TailCapacity)
        length = TailCapacity;
    USHORT i = 0;
    for (; i < length; ++i) {
        BYTE c = PrefixByte(static_cast<USHORT>(TailField + 1 + i));
        if (c == '\r')
            break;
        Tail[i] = static_cast<char>(c);
    }
    return i;
}

} // namespace

USHORT DosGetMachineMode(BYTE* mode)
{
    *mode = 0; // this is the real-mode program
    return NO_ERROR;
}

extern "C" [[noreturn]] void DosStart()
{
    USHORT tailLength = ReadTail();
    CheckMemory();
    ReadOwnName();
    Arguments[0] = OwnName;
    int count = SplitCommandLine(Tail, tailLength, TailStore, sizeof TailStore, Arguments + 1,
                                 static_cast<int>(sizeof Arguments / sizeof Arguments[0]) - 1);
    // A tail of at most 127 bytes always fits; a count of -1 cannot happen.
    int status = SwitcherMain(count < 0 ? 1 : 1 + count, Arguments);
    DosExit(EXIT_PROCESS, static_cast<USHORT>(status));
}

// SPDX-License-Identifier: MIT
// The runner of 16-bit OS/2 programs on this host: the parts that the
// reader of the NE file, the emulated processor, the family-API services
// and the start-up share.
#ifndef ZORVELIN_OS2RUN_H
#define ZORVELIN_OS2RUN_H

#include <cstdint>
#include <string>
#include <vector>

namespace os2run {

// The runner's own exit statuses; a program's own status is 0 to 255, and
// a test tells the runner's failures from the program's by these.
constexpr int FileRefused = 70;    // the loader refuses the file
constexpr int ProcessorFault = 71; // the program faulted
constexpr int Runaway = 72;        // the instruction limit ran out
constexpr int BadCall = 73;        // a system call with arguments OS/2 would refuse
constexpr int RunnerError = 74;    // the runner's usage, or its host

// A failure of the runner: one line for standard error and a status.
struct Failure {
    int status;
    std::string message;
};

// The DOSCALLS entry points the runner serves, by ordinal, and how many
// bytes of arguments each one takes off the stack.
struct ServedCall {
    std::uint16_t ordinal;
    std::uint16_t argumentBytes;
    const char* name;
};
extern const ServedCall ServedCalls[8];
// The index of ordinal in ServedCalls, or -1.
int ServedIndex(std::uint16_t ordinal);

// --- The NE file --------------------------------------------------------

struct Relocation {
    std::uint8_t sourceType; // 2 selector, 3 16:16 far pointer, 5 offset
    std::uint8_t flags;      // target kind in bits 0-1, 4 additive
    std::uint16_t offset;    // the first place to patch in the segment
    std::uint16_t target1;   // segment number (low byte) or module index
    std::uint16_t target2;   // offset in the segment or ordinal
};

struct Segment {
    bool data;                        // else code
    std::vector<std::uint8_t> memory; // as loaded: the file's bytes, then zeros
    std::vector<Relocation> relocations;
};

struct Program {
    std::vector<Segment> segments; // segment number n is segments[n - 1]
    std::vector<std::string> modules;
    std::uint16_t autoData;     // segment number of the automatic data segment
    std::uint16_t autoDataSize; // its size in the segment table, without the stack
    std::uint16_t codeSegment, ip;
    std::uint16_t stackSegment, sp;
};

// Reads an NE program as the OS/2 loader does; throws Failure.
Program ReadProgram(const std::vector<std::uint8_t>& file);

struct FarAddress {
    std::uint16_t selector;
    std::uint16_t offset;
};

// Where a relocation's target lies once the segments have their selectors.
struct Targets {
    std::vector<std::uint16_t> segmentSelectors; // by segment number - 1
    std::uint16_t callSelector;                  // the entry points of ServedCalls
    std::uint16_t callEntrySize;
};

// Patches every relocation of every segment; throws Failure.
void Relocate(Program& program, const Targets& targets);

} // namespace os2run

#endif

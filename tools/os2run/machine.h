// SPDX-License-Identifier: MIT
// The emulated processor: a 386 in 16-bit protected mode on the Unicorn
// emulator, with one descriptor per segment, the program at ring 3 and its
// system calls handed to the runner.
#ifndef ZORVELIN_OS2RUN_MACHINE_H
#define ZORVELIN_OS2RUN_MACHINE_H

#include "tools/os2run/os2run.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct uc_struct;

namespace os2run {

struct StartRegisters {
    FarAddress code;  // CS:IP
    FarAddress stack; // SS:SP
    std::uint16_t ds, ax, bx, cx;
};

class Machine {
  public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    enum class Kind { Code, Data };
    // A segment of size bytes (1 to 64 KiB), zero-filled; returns its
    // selector, which the program may use.
    std::uint16_t AddSegment(std::size_t size, Kind kind);
    void Load(std::uint16_t selector, const std::vector<std::uint8_t>& bytes);

    // Called when the program reaches the entry point entry of the call
    // segment, whose entries are entrySize bytes apart.
    using CallHandler = std::function<void(unsigned entry)>;
    void SetCallSegment(std::uint16_t selector, std::uint16_t entrySize, CallHandler handler);

    // Runs from the start registers until the program ends; returns its
    // exit status or throws Failure.
    int Run(const StartRegisters& start, std::uint64_t instructionLimit);

    // For the call handler: memory by far address, checked against the
    // segment's limit (and, for writes, that it is a data segment); a far
    // address outside its segment throws Failure.
    void Require(FarAddress at, std::size_t length, bool writing) const;
    std::vector<std::uint8_t> Read(FarAddress at, std::size_t length) const;
    void Write(FarAddress at, const std::vector<std::uint8_t>& bytes);
    // The NUL-terminated text at a far address, without its NUL.
    std::string ReadText(FarAddress at) const;
    // SS:SP as the call found it.
    FarAddress Stack() const;
    // AX as the call returns it; the registers a call may change are
    // changed too, as a system may change them.
    void Return(std::uint16_t ax);
    // Ends the run with the program's exit status.
    void Exit(int status);
    // Ends the run with a failure of the runner.
    void Fail(const Failure& failure);

  private:
    struct Region {
        std::uint16_t selector;
        std::uint64_t base;
        std::size_t size;
        Kind kind;
    };

    std::uint16_t AddDescriptor(std::uint64_t base, std::size_t size, Kind kind, int ring);
    const Region* Find(std::uint16_t selector) const;
    const Region* Containing(std::uint64_t linear) const;
    std::uint64_t Linear(FarAddress at, std::size_t length, bool writing) const;
    std::uint16_t Reg16(int reg) const;
    void SetReg(int reg, std::uint32_t value);
    FarAddress Position() const;
    std::string At() const;
    void Boot(const StartRegisters& start);

    static void OnCode(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void OnInterrupt(uc_struct* uc, std::uint32_t number, void* self);
    static bool OnBadAccess(uc_struct* uc, int type, std::uint64_t address, int size,
                            std::int64_t value, void* self);

    uc_struct* uc_;
    std::vector<std::uint64_t> gdt_;
    std::vector<Region> regions_;
    std::uint16_t callSelector_ = 0;
    std::uint16_t callEntrySize_ = 1;
    CallHandler handler_;
    bool ended_ = false;
    int status_ = 0;
    Failure failure_{0, {}};
};

} // namespace os2run

#endif

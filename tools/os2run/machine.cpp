// SPDX-License-Identifier: MIT
// The emulated processor on Unicorn.
//
// Sections:
//   1. Memory: one region per segment, each ending at unmapped memory.
//   2. Memory as the system calls see it: far addresses checked against
//      their segments.
//   3. Start: protected mode, the boot stub that enters ring 3, the run.
//   4. Hooks: system calls, processor faults, accesses past a segment or
//      against its kind.
//
// May assume: Unicorn's x86 does not check segment limits, so each segment
// ends where a large stretch of unmapped memory begins: an access past the
// limit, with 16-bit offsets or with 32-bit offsets of up to the gap, stops
// on unmapped memory, as OS/2 stops it with a general protection fault.
// Nor does it check a segment's kind on access: a code segment's memory is
// mapped without write permission instead.
#include "tools/os2run/machine.h"

#include <cstdio>
#include <unicorn/unicorn.h>

namespace os2run {

namespace {

// Linear address space: the descriptor table at 0, then one region for each
// segment, each segment ending at the end of its region.
constexpr std::uint64_t RegionSpan = 0x04000000; // 64 MiB
constexpr std::size_t MaxRegions = 60;
constexpr std::uint64_t PageSize = 0x1000;
constexpr std::uint64_t TableSize = 0x10000; // room for every descriptor
constexpr std::uint64_t NeverReached = 0xFFFFFFFF;

std::uint64_t Descriptor(std::uint64_t base, std::size_t size, bool code, int ring)
{
    std::uint64_t limit = size - 1;
    // Present, the ring, code or data, accessed; code is readable, data
    // writable; 16-bit with byte granularity.
    std::uint64_t access =
        0x80 | static_cast<std::uint64_t>(ring) << 5 | 0x10 | (code ? 0x0A : 0x02) | 0x01;
    return (limit & 0xFFFF) | (base & 0xFFFFFF) << 16 | access << 40 | ((limit >> 16) & 0xF) << 48 |
           ((base >> 24) & 0xFF) << 56;
}

std::string Hex(std::uint64_t value, int digits = 4)
{
    char text[24];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string Address(FarAddress at)
{
    return Hex(at.selector) + ":" + Hex(at.offset);
}

[[noreturn]] void HostFailure(const char* what, uc_err error)
{
    throw Failure{RunnerError, std::string(what) + ": " + uc_strerror(error)};
}

void Check(uc_err error, const char* what)
{
    if (error != UC_ERR_OK)
        HostFailure(what, error);
}

const char* TrapName(std::uint32_t number)
{
    switch (number) {
    case 0:
        return "divide error";
    case 1:
        return "debug trap";
    case 3:
        return "breakpoint";
    case 4:
        return "overflow";
    case 5:
        return "bound range exceeded";
    case 6:
        return "invalid opcode";
    case 7:
        return "no coprocessor";
    case 8:
        return "double fault";
    case 10:
        return "invalid task state segment";
    case 11:
        return "segment not present";
    case 12:
        return "stack fault";
    case 13:
        return "general protection fault";
    case 14:
        return "page fault";
    case 16:
        return "coprocessor error";
    case 17:
        return "alignment check";
    default:
        return nullptr;
    }
}

} // namespace

Machine::Machine() : uc_(nullptr), gdt_(1, 0)
{
    Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "cannot start the emulator");
    Check(uc_mem_map(uc_, 0, TableSize, UC_PROT_ALL), "cannot map memory");
}

Machine::~Machine()
{
    uc_close(uc_);
}

// --- 1. Memory -------------------------------------------------------------

std::uint16_t Machine::AddDescriptor(std::uint64_t base, std::size_t size, Kind kind, int ring)
{
    gdt_.push_back(Descriptor(base, size, kind == Kind::Code, ring));
    auto selector =
        static_cast<std::uint16_t>((gdt_.size() - 1) << 3 | static_cast<unsigned>(ring));
    regions_.push_back({selector, base, size, kind});
    return selector;
}

std::uint16_t Machine::AddSegment(std::size_t size, Kind kind)
{
    if (regions_.size() >= MaxRegions)
        throw Failure{FileRefused, "more segments than the runner places"};
    std::uint64_t end = (regions_.size() + 1) * RegionSpan + RegionSpan;
    std::uint64_t base = end - size;
    std::uint64_t first = base & ~(PageSize - 1);
    // A code segment is execute/read, so a write to it faults as it would
    // through its descriptor.
    std::uint32_t protection =
        kind == Kind::Code ? UC_PROT_READ | UC_PROT_EXEC : UC_PROT_READ | UC_PROT_WRITE;
    Check(uc_mem_map(uc_, first, end - first, protection), "cannot map memory");
    return AddDescriptor(base, size, kind, 3);
}

const Machine::Region* Machine::Find(std::uint16_t selector) const
{
    for (const Region& region : regions_) {
        if ((region.selector | 3) == (selector | 3) && selector > 3)
            return &region;
    }
    return nullptr;
}

const Machine::Region* Machine::Containing(std::uint64_t linear) const
{
    for (const Region& region : regions_) {
        // The segment and the unmapped gap after it, short of the next one.
        if (linear >= region.base && linear < region.base + region.size + RegionSpan - 0x10000)
            return &region;
    }
    return nullptr;
}

void Machine::Load(std::uint16_t selector, const std::vector<std::uint8_t>& bytes)
{
    const Region* region = Find(selector);
    if (region == nullptr || bytes.size() > region->size)
        throw Failure{RunnerError, "a segment image does not fit its segment"};
    Check(uc_mem_write(uc_, region->base, bytes.data(), bytes.size()), "cannot load a segment");
}

// --- 2. Memory by far address ----------------------------------------------

std::uint64_t Machine::Linear(FarAddress at, std::size_t length, bool writing) const
{
    const Region* region = Find(at.selector);
    if (region == nullptr)
        throw Failure{BadCall, "the far pointer " + Address(at) + " names no segment"};
    if (at.offset + length > region->size)
        throw Failure{BadCall, "the " + std::to_string(length) + " bytes at " + Address(at) +
                                   " run past the end of their segment"};
    if (writing && region->kind == Kind::Code)
        throw Failure{BadCall, "the far pointer " + Address(at) + " names a code segment"};
    return region->base + at.offset;
}

void Machine::Require(FarAddress at, std::size_t length, bool writing) const
{
    Linear(at, length, writing);
}

std::vector<std::uint8_t> Machine::Read(FarAddress at, std::size_t length) const
{
    std::vector<std::uint8_t> bytes(length);
    if (length > 0)
        Check(uc_mem_read(uc_, Linear(at, length, false), bytes.data(), length),
              "cannot read memory");
    return bytes;
}

void Machine::Write(FarAddress at, const std::vector<std::uint8_t>& bytes)
{
    if (!bytes.empty())
        Check(uc_mem_write(uc_, Linear(at, bytes.size(), true), bytes.data(), bytes.size()),
              "cannot write memory");
}

std::string Machine::ReadText(FarAddress at) const
{
    const Region* region = Find(at.selector);
    std::size_t room = region != nullptr && at.offset < region->size ? region->size - at.offset : 0;
    std::vector<std::uint8_t> bytes = Read(at, room == 0 ? 1 : room);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == 0)
            return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(i));
    }
    throw Failure{BadCall, "the text at " + Address(at) + " has no end in its segment"};
}

std::uint16_t Machine::Reg16(int reg) const
{
    std::uint32_t value = 0;
    uc_reg_read(uc_, reg, &value);
    return static_cast<std::uint16_t>(value);
}

void Machine::SetReg(int reg, std::uint32_t value)
{
    Check(uc_reg_write(uc_, reg, &value), "cannot set a register");
}

FarAddress Machine::Stack() const
{
    return {Reg16(UC_X86_REG_SS), Reg16(UC_X86_REG_SP)};
}

void Machine::Return(std::uint16_t ax)
{
    // Upper halves are not kept across a call, nor BX, CX, DX and ES; a
    // program that relies on them fails here as it may under OS/2.
    constexpr std::uint32_t Clobbered = 0x5A5A0000;
    std::uint32_t esp = 0;
    uc_reg_read(uc_, UC_X86_REG_ESP, &esp);
    SetReg(UC_X86_REG_EAX, Clobbered | ax);
    SetReg(UC_X86_REG_EBX, Clobbered | 0x5A5A);
    SetReg(UC_X86_REG_ECX, Clobbered | 0x5A5A);
    SetReg(UC_X86_REG_EDX, Clobbered | 0x5A5A);
    SetReg(UC_X86_REG_ESP, Clobbered | (esp & 0xFFFF));
    SetReg(UC_X86_REG_ES, 0);
}

void Machine::Exit(int status)
{
    ended_ = true;
    status_ = status;
    uc_emu_stop(uc_);
}

void Machine::Fail(const Failure& failure)
{
    if (failure_.status == 0)
        failure_ = failure;
    uc_emu_stop(uc_);
}

// Where the program is: CS and IP. Unicorn may report the linear address in
// EIP from a memory hook; IP is then what lies above the code segment's base.
FarAddress Machine::Position() const
{
    std::uint16_t cs = Reg16(UC_X86_REG_CS);
    std::uint32_t eip = 0;
    uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
    const Region* code = Find(cs);
    if (eip > 0xFFFF && code != nullptr && eip >= code->base)
        eip = static_cast<std::uint32_t>(eip - code->base);
    return {cs, static_cast<std::uint16_t>(eip)};
}

std::string Machine::At() const
{
    return "at " + Address(Position());
}

// --- 3. Start ----------------------------------------------------------------

void Machine::SetCallSegment(std::uint16_t selector, std::uint16_t entrySize, CallHandler handler)
{
    callSelector_ = selector;
    callEntrySize_ = entrySize;
    handler_ = std::move(handler);
}

// A ring-0 stub that enters the program at ring 3 with a far return, as the
// system's own loader would: SS, SP, CS and IP on its stack, then RETF.
void Machine::Boot(const StartRegisters& start)
{
    const std::uint16_t words[] = {start.stack.selector, start.stack.offset, start.code.selector,
                                   start.code.offset};
    std::uint8_t stub[3 * 4 + 1];
    for (std::size_t i = 0; i < 4; ++i) {
        stub[3 * i] = 0x68; // PUSH imm16
        stub[3 * i + 1] = static_cast<std::uint8_t>(words[i]);
        stub[3 * i + 2] = static_cast<std::uint8_t>(words[i] >> 8);
    }
    stub[12] = 0xCB; // RETF

    std::uint64_t codeBase = TableSize - 2 * PageSize;
    std::uint64_t stackBase = TableSize - PageSize;
    std::uint16_t code = AddDescriptor(codeBase, sizeof stub, Kind::Code, 0);
    std::uint16_t stack = AddDescriptor(stackBase, PageSize, Kind::Data, 0);
    regions_.resize(regions_.size() - 2); // no far pointer of the program may name these
    Check(uc_mem_write(uc_, codeBase, stub, sizeof stub), "cannot load the start");
    Check(uc_mem_write(uc_, 0, gdt_.data(), gdt_.size() * sizeof gdt_[0]), "cannot load the GDT");

    uc_x86_mmr table{};
    table.limit = static_cast<std::uint32_t>(gdt_.size() * sizeof gdt_[0] - 1);
    Check(uc_reg_write(uc_, UC_X86_REG_GDTR, &table), "cannot set the GDT");
    std::uint32_t cr0 = 0;
    uc_reg_read(uc_, UC_X86_REG_CR0, &cr0);
    SetReg(UC_X86_REG_CR0, cr0 | 1); // protected mode
    SetReg(UC_X86_REG_EFLAGS, 0x0202);
    SetReg(UC_X86_REG_SS, stack);
    SetReg(UC_X86_REG_ESP, PageSize);
    SetReg(UC_X86_REG_DS, start.ds);
    SetReg(UC_X86_REG_ES, 0);
    SetReg(UC_X86_REG_FS, 0);
    SetReg(UC_X86_REG_GS, 0);
    SetReg(UC_X86_REG_CS, code);
    SetReg(UC_X86_REG_EAX, start.ax);
    SetReg(UC_X86_REG_EBX, start.bx);
    SetReg(UC_X86_REG_ECX, start.cx);
    for (int reg : {UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP})
        SetReg(reg, 0);
}

int Machine::Run(const StartRegisters& start, std::uint64_t instructionLimit)
{
    Boot(start);
    const Region* calls = Find(callSelector_);
    uc_hook code = 0;
    uc_hook interrupt = 0;
    uc_hook unmapped = 0;
    if (calls != nullptr)
        Check(uc_hook_add(uc_, &code, UC_HOOK_CODE, reinterpret_cast<void*>(&OnCode), this,
                          calls->base, calls->base + calls->size - 1),
              "cannot hook the system calls");
    Check(uc_hook_add(uc_, &interrupt, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt), this, 1,
                      0),
          "cannot hook interrupts");
    Check(uc_hook_add(uc_, &unmapped, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                      reinterpret_cast<void*>(&OnBadAccess), this, 1, 0),
          "cannot hook memory");

    constexpr std::uint64_t BootInstructions = 5;
    uc_err error = uc_emu_start(uc_, 0, NeverReached, 0, instructionLimit + BootInstructions);
    if (failure_.status != 0)
        throw failure_;
    if (ended_)
        return status_;
    if (error != UC_ERR_OK)
        throw Failure{ProcessorFault,
                      std::string("processor stopped (") + uc_strerror(error) + ") " + At()};
    throw Failure{Runaway,
                  "no end after " + std::to_string(instructionLimit) + " instructions, " + At()};
}

// --- 4. Hooks ------------------------------------------------------------------

void Machine::OnCode(uc_struct* /*uc*/, std::uint64_t address, std::uint32_t /*size*/, void* self)
{
    auto* machine = static_cast<Machine*>(self);
    const Region* calls = machine->Find(machine->callSelector_);
    std::uint64_t offset = address - calls->base;
    if (offset % machine->callEntrySize_ != 0)
        return; // the RETF that follows the entry
    try {
        machine->handler_(static_cast<unsigned>(offset / machine->callEntrySize_));
    } catch (const Failure& failure) {
        machine->Fail(failure);
    }
}

void Machine::OnInterrupt(uc_struct* /*uc*/, std::uint32_t number, void* self)
{
    auto* machine = static_cast<Machine*>(self);
    const char* name = TrapName(number);
    std::string what = name != nullptr ? std::string(name) + " (trap " + Hex(number, 2) + "h)"
                                       : "interrupt " + Hex(number, 2) + "h";
    machine->Fail({ProcessorFault, "processor fault: " + what + " " + machine->At()});
}

bool Machine::OnBadAccess(uc_struct* /*uc*/, int type, std::uint64_t address, int /*size*/,
                          std::int64_t /*value*/, void* self)
{
    auto* machine = static_cast<Machine*>(self);
    const char* access = type == UC_MEM_WRITE_UNMAPPED   ? "write"
                         : type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch"
                         : type == UC_MEM_WRITE_PROT     ? "write to a code segment"
                         : type == UC_MEM_FETCH_PROT     ? "instruction fetch from a data segment"
                                                         : "read";
    std::string where = "at linear address " + Hex(address, 8);
    if (const Region* region = machine->Containing(address)) {
        where =
            "at offset " + Hex(address - region->base) + "h of segment " + Hex(region->selector);
        if (address >= region->base + region->size)
            where += ", whose limit is " + Hex(region->size - 1) + "h";
    }
    machine->Fail({ProcessorFault, "processor fault: general protection fault (trap 0Dh) " +
                                       machine->At() + ": " + access + " " + where});
    return false;
}

} // namespace os2run

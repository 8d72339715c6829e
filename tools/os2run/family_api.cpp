// SPDX-License-Identifier: MIT
// The eight DOSCALLS entry points, served through this host's platform
// layer, so that paths, error codes and stamps are those of build/zorvelin.
//
// Sections:
//   1. The arguments on the program's stack.
//   2. One function per call.
//
// May assume: the program calls as the family API is called: arguments
// pushed as 16-bit words from the first to the last, a far pointer as its
// selector and then its offset, a ULONG with its low word lower in memory;
// the entry point's RETF N takes them off. Every far pointer is checked
// against its segment before the host is asked anything.
#include "tools/os2run/family_api.h"

#include "platform/platform.h"

#include <cstring>

namespace os2run {

namespace {

// --- 1. Arguments --------------------------------------------------------------

// The arguments of one call, read from the first (highest in memory) to the
// last (just above the return address).
class Arguments {
  public:
    Arguments(const Machine& machine, std::uint16_t bytes) : machine_(machine)
    {
        FarAddress stack = machine.Stack();
        constexpr std::uint16_t ReturnAddress = 4;
        machine.Require(stack, ReturnAddress + bytes, false);
        next_ = {stack.selector, static_cast<std::uint16_t>(stack.offset + ReturnAddress + bytes)};
    }

    std::uint16_t Word()
    {
        next_.offset = static_cast<std::uint16_t>(next_.offset - 2);
        std::vector<std::uint8_t> bytes = machine_.Read(next_, 2);
        return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    }
    FarAddress Pointer()
    {
        std::uint16_t selector = Word();
        return {selector, Word()};
    }
    ULONG Long()
    {
        ULONG high = Word();
        return high << 16 | Word();
    }

  private:
    const Machine& machine_;
    FarAddress next_;
};

std::vector<std::uint8_t> WordBytes(std::uint16_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

// The program's handles 0, 1 and 2 are the standard ones, as under OS/2;
// the platform layer numbers its files from 1, so the program sees each
// file's handle moved past them.
constexpr HFILE StandardOutput = 1;
constexpr HFILE StandardHandles = 3;

HFILE ProgramHandle(HFILE layerHandle)
{
    return static_cast<HFILE>(layerHandle + StandardHandles - 1);
}

// 0 is no handle of the layer's: a standard handle, or one never opened.
HFILE LayerHandle(HFILE programHandle)
{
    return programHandle < StandardHandles
               ? 0
               : static_cast<HFILE>(programHandle - (StandardHandles - 1));
}

// --- 2. The calls ----------------------------------------------------------------

void Exit(Machine& machine, Arguments& in, BYTE /*mode*/)
{
    in.Word(); // the action: the program has one thread
    machine.Exit(in.Word() & 0xFF);
}

void GetMachineMode(Machine& machine, Arguments& in, BYTE mode)
{
    machine.Write(in.Pointer(), {mode});
    machine.Return(NO_ERROR);
}

void Close(Machine& machine, Arguments& in, BYTE /*mode*/)
{
    machine.Return(DosClose(LayerHandle(in.Word())));
}

void Open(Machine& machine, Arguments& in, BYTE /*mode*/)
{
    FarAddress name = in.Pointer();
    FarAddress handle = in.Pointer();
    FarAddress action = in.Pointer();
    ULONG size = in.Long();
    USHORT attribute = in.Word();
    USHORT flags = in.Word();
    USHORT openMode = in.Word();
    ULONG reserved = in.Long();
    machine.Require(handle, 2, true);
    machine.Require(action, 2, true);
    std::string path = machine.ReadText(name);

    HFILE opened = 0;
    USHORT taken = 0;
    USHORT code =
        DosOpen(path.c_str(), &opened, &taken, size, attribute, flags, openMode, reserved);
    if (code == NO_ERROR) {
        machine.Write(handle, WordBytes(ProgramHandle(opened)));
        machine.Write(action, WordBytes(taken));
    }
    machine.Return(code);
}

void QFileInfo(Machine& machine, Arguments& in, BYTE /*mode*/)
{
    HFILE handle = LayerHandle(in.Word());
    USHORT level = in.Word();
    FarAddress buffer = in.Pointer();
    USHORT size = in.Word();
    machine.Require(buffer, size, true);
    FILESTATUS status{};
    USHORT code = DosQFileInfo(handle, level, &status, size);
    if (code == NO_ERROR) {
        std::vector<std::uint8_t> bytes(sizeof status);
        std::memcpy(bytes.data(), &status, sizeof status);
        machine.Write(buffer, bytes);
    }
    machine.Return(code);
}

void SetFileInfo(Machine& machine, Arguments& in, BYTE /*mode*/)
{
    HFILE handle = LayerHandle(in.Word());
    USHORT level = in.Word();
    FarAddress buffer = in.Pointer();
    USHORT size = in.Word();
    std::vector<std::uint8_t> bytes = machine.Read(buffer, size);
    FILESTATUS status{};
    std::memcpy(&status, bytes.data(), std::min(bytes.size(), sizeof status));
    machine.Return(DosSetFileInfo(handle, level, &status, size));
}

void Read(Machine& machine, Arguments& in, BYTE /*mode*/)
{
    HFILE handle = LayerHandle(in.Word());
    FarAddress buffer = in.Pointer();
    USHORT count = in.Word();
    FarAddress done = in.Pointer();
    machine.Require(buffer, count, true);
    machine.Require(done, 2, true);
    std::vector<std::uint8_t> bytes(count);
    USHORT got = 0;
    USHORT code = DosRead(handle, bytes.data(), count, &got);
    bytes.resize(got);
    machine.Write(buffer, bytes);
    machine.Write(done, WordBytes(got));
    machine.Return(code);
}

// Handle 1 is this runner's standard output, byte for byte.
void Write(Machine& machine, Arguments& in, BYTE /*mode*/)
{
    HFILE handle = in.Word();
    FarAddress buffer = in.Pointer();
    USHORT count = in.Word();
    FarAddress done = in.Pointer();
    machine.Require(done, 2, true);
    std::vector<std::uint8_t> bytes = machine.Read(buffer, count);
    USHORT put = 0;
    USHORT code = NO_ERROR;
    if (handle == StandardOutput) {
        WriteStandardOutput(reinterpret_cast<const char*>(bytes.data()), count);
        put = count;
    } else {
        code = DosWrite(LayerHandle(handle), bytes.data(), count, &put);
    }
    machine.Write(done, WordBytes(put));
    machine.Return(code);
}

using Service = void (*)(Machine&, Arguments&, BYTE);

// In the order of ServedCalls.
constexpr Service Services[8] = {Exit,      GetMachineMode, Close, Open,
                                 QFileInfo, SetFileInfo,    Read,  Write};

} // namespace

void ServeCall(Machine& machine, unsigned entry, BYTE mode)
{
    const ServedCall& call = ServedCalls[entry];
    try {
        Arguments in(machine, call.argumentBytes);
        Services[entry](machine, in, mode);
    } catch (Failure& failure) {
        failure.message = call.name + std::string(": ") + failure.message;
        throw;
    }
}

} // namespace os2run

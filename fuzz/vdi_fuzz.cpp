// SPDX-License-Identifier: MIT
// A mutated VDI in memory: its header and block map checked, the disk read
// at its start, middle and end, and a write across the middle (which may
// allocate a block or two) that must read back as written, from this
// device and from the image opened again.
#include "disk/vdi.h"
#include "fuzz/memory_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using disk::Offset;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "VDI: %s\n", what);
        std::abort();
    }
}

// The one record of the image's parts, emptied before each input.
disk::Problem Record;

void CheckProblem(USHORT result)
{
    if (result == disk::ERROR_IMAGE_DAMAGED) {
        Check(Record.what[0] != '\0', "damage without a problem text");
    }
}

void ReadAround(disk::BlockDevice& disk)
{
    BYTE bytes[1024];
    const Offset size = disk.Size();
    const ULONG length = size < sizeof bytes ? static_cast<ULONG>(size) : sizeof bytes;
    for (const Offset at : {Offset{0}, (size - length) / 2, size - length}) {
        CheckProblem(disk.Read(at, bytes, length));
    }
    Check(disk.Read(size, bytes, 1) != NO_ERROR, "a read past the disk");
}

disk::Vdi first;
disk::Vdi again;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Record = disk::Problem{};
    fuzz::MemoryFile file(data, size, size + (3U << 20));
    const USHORT opened = first.Open(file, Record);
    CheckProblem(opened);
    if (opened != NO_ERROR) {
        return 0;
    }
    ReadAround(first);
    BYTE written[1536];
    BYTE read[sizeof written];
    if (first.Size() < sizeof written) {
        return 0;
    }
    for (std::size_t i = 0; i < sizeof written; ++i) {
        written[i] = static_cast<BYTE>(i * 13 + 1);
    }
    const Offset at = (first.Size() - sizeof written) / 2;
    const USHORT result = first.Write(at, written, sizeof written);
    CheckProblem(result);
    if (result != NO_ERROR) {
        return 0;
    }
    Check(first.Read(at, read, sizeof read) == NO_ERROR, "a written range that cannot be read");
    Check(std::memcmp(written, read, sizeof read) == 0, "a written range reads otherwise");
    Check(again.Open(file, Record) == NO_ERROR, "a written image that cannot be opened again");
    Check(again.Read(at, read, sizeof read) == NO_ERROR, "a written range that cannot be read");
    Check(std::memcmp(written, read, sizeof read) == 0, "a written range reads otherwise");
    return 0;
}

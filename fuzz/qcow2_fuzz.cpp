// SPDX-License-Identifier: MIT
// A mutated qcow2 file in memory: its header and tables checked at the
// opening, reads and writes across the disk, then the same through a new
// device opened on the bytes the first one left. The file may grow by
// 24 MiB; past that a write fails, as on a full disk. A read outside the
// file stops the run: the driver must never ask for one.
#include "disk/qcow2.h"
#include "fuzz/memory_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using disk::Offset;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "qcow2: %s\n", what);
        std::abort();
    }
}

disk::Problem Record;

// A result of a read or write inside the disk. The file's own fault means
// the driver asked it for bytes outside it.
void CheckProblem(USHORT result)
{
    if (result == disk::ERROR_IMAGE_DAMAGED)
        Check(Record.what[0] != '\0', "damage without a problem text");
    Check(result != ERROR_READ_FAULT, "a read outside the file");
}

// Reads at the start, the middle and the end of the disk.
void ReadAcross(disk::BlockDevice& disk)
{
    BYTE bytes[1024];
    const Offset size = disk.Size();
    for (const Offset at : {Offset{0}, size / 2, size < sizeof bytes ? 0 : size - sizeof bytes}) {
        const auto length = static_cast<ULONG>(size - at < sizeof bytes ? size - at : sizeof bytes);
        CheckProblem(disk.Read(at, bytes, length));
    }
    Check(disk.Read(size, bytes, 1) != NO_ERROR, "a read past the disk");
}

// Across the middle of the disk and at its end, so that a write may meet
// two clusters, and both allocated and new ones. What reads back is not
// compared: in a hostile image two entries may name one cluster.
void WriteAcross(disk::BlockDevice& disk)
{
    constexpr ULONG Length = 1536;
    BYTE bytes[Length];
    for (ULONG i = 0; i < Length; ++i)
        bytes[i] = static_cast<BYTE>(i * 13 + 1);
    for (const Offset at : {(disk.Size() - Length) / 2, disk.Size() - Length}) {
        const USHORT result = disk.Write(at, bytes, Length);
        CheckProblem(result);
        if (result != NO_ERROR)
            return;
        CheckProblem(disk.Read(at, bytes, Length));
    }
    Check(disk.Write(disk.Size(), bytes, 1) != NO_ERROR, "a write past the disk");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!disk::IsQcow2(data, static_cast<ULONG>(size)))
        return 0;
    Record = disk::Problem{};
    fuzz::MemoryFile file(data, size, size + (24U << 20));
    // Twice: the second time over what the first one wrote.
    for (int pass = 0; pass < 2; ++pass) {
        disk::Qcow2 image;
        const USHORT opened = image.Open(file, Record);
        CheckProblem(opened);
        if (opened != NO_ERROR || image.Refusal() != nullptr || image.Size() < 1536)
            return 0;
        ReadAcross(image);
        WriteAcross(image);
    }
    return 0;
}

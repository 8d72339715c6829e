// SPDX-License-Identifier: MIT
// A mutated image file in memory: what it is taken for, the volumes found
// in it, a read of each volume's first sector, and a write through the
// disk that must read back as written. The file may grow a little, enough
// for a block or two; beyond that a write fails, as on a full disk.
#include "disk/disk_image.h"
#include "disk/partitions.h"
#include "disk/slice_device.h"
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
        std::fprintf(stderr, "disk image: %s\n", what);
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

void ReadVolumes(disk::BlockDevice& disk)
{
    disk::VolumePlaces places;
    const USHORT found = places.Find(disk, Record);
    CheckProblem(found);
    if (found != NO_ERROR) {
        return;
    }
    for (unsigned i = 0; i < places.Count(); ++i) {
        const disk::VolumePlace place = places.At(i);
        Check(place.offset <= disk.Size() && place.length <= disk.Size() - place.offset,
              "a volume outside the disk");
        disk::SliceDevice slice(disk, place.offset, place.length);
        BYTE sector[512];
        if (place.length >= sizeof sector) {
            CheckProblem(slice.Read(0, sector, sizeof sector));
        }
        Check(slice.Read(place.length, sector, 1) != NO_ERROR, "a read past a volume");
    }
}

// Across the middle of the disk, so that on a VHD it may meet two blocks.
void WriteAndReadBack(disk::BlockDevice& disk)
{
    BYTE written[1536];
    BYTE read[sizeof written];
    if (disk.Size() < sizeof written) {
        return;
    }
    for (std::size_t i = 0; i < sizeof written; ++i) {
        written[i] = static_cast<BYTE>(i * 13 + 1);
    }
    const Offset at = (disk.Size() - sizeof written) / 2;
    const USHORT result = disk.Write(at, written, sizeof written);
    CheckProblem(result);
    if (result != NO_ERROR) {
        return;
    }
    Check(disk.Read(at, read, sizeof read) == NO_ERROR, "a written range that cannot be read");
    Check(std::memcmp(written, read, sizeof read) == 0, "a written range reads otherwise");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Record = disk::Problem{};
    fuzz::MemoryFile file(data, size, size + (5U << 20));
    disk::DiskImage image;
    const USHORT opened = image.Open(file, Record);
    CheckProblem(opened);
    if (opened != NO_ERROR || image.Kind() != disk::ImageKind::Disk) {
        return 0;
    }
    ReadVolumes(image.Disk());
    WriteAndReadBack(image.Disk());
    return 0;
}

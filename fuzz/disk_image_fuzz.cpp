// A mutated image file in memory: what it is taken for, the volumes found
// in it, a read of each volume's first sector, and a write through the
// disk that must read back as written. The file may grow a little, enough
// for a block or two; beyond that a write fails, as on a full disk.
#include "platform/hosted/volume/disk_image.h"
#include "platform/hosted/volume/partitions.h"
#include "platform/hosted/volume/slice_device.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using volume::Offset;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "disk image: %s\n", what);
        std::abort();
    }
}

class MemoryFile final : public volume::BlockDevice {
  public:
    MemoryFile(const std::uint8_t* data, std::size_t size, std::size_t limit)
        : bytes(data, data + size), limit(limit)
    {
    }
    USHORT Read(Offset offset, void* into, ULONG length) override
    {
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return ERROR_READ_FAULT;
        }
        if (length != 0) {
            std::memcpy(into, bytes.data() + offset, length);
        }
        return NO_ERROR;
    }
    USHORT Write(Offset offset, const void* from, ULONG length) override
    {
        if (offset > limit || length > limit - offset) {
            return ERROR_DISK_FULL;
        }
        if (offset + length > bytes.size()) {
            bytes.resize(offset + length);
        }
        if (length != 0) {
            std::memcpy(bytes.data() + offset, from, length);
        }
        return NO_ERROR;
    }
    USHORT Flush() override
    {
        return NO_ERROR;
    }
    Offset Size() const override
    {
        return bytes.size();
    }

  private:
    std::vector<std::uint8_t> bytes;
    std::size_t limit;
};

void CheckProblem(USHORT result)
{
    if (result == volume::ERROR_IMAGE_DAMAGED) {
        Check(volume::Problem()[0] != '\0', "damage without a problem text");
    }
}

void ReadVolumes(volume::BlockDevice& disk)
{
    volume::VolumePlaces places;
    const USHORT found = places.Find(disk);
    CheckProblem(found);
    if (found != NO_ERROR) {
        return;
    }
    for (unsigned i = 0; i < places.Count(); ++i) {
        const volume::VolumePlace place = places.At(i);
        Check(place.offset <= disk.Size() && place.length <= disk.Size() - place.offset,
              "a volume outside the disk");
        volume::SliceDevice slice(disk, place.offset, place.length);
        BYTE sector[512];
        if (place.length >= sizeof sector) {
            CheckProblem(slice.Read(0, sector, sizeof sector));
        }
        Check(slice.Read(place.length, sector, 1) != NO_ERROR, "a read past a volume");
    }
}

// Across the middle of the disk, so that on a VHD it may meet two blocks.
void WriteAndReadBack(volume::BlockDevice& disk)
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
    volume::SetProblem("");
    MemoryFile file(data, size, size + (5U << 20));
    volume::DiskImage image;
    const USHORT opened = image.Open(file);
    CheckProblem(opened);
    if (opened != NO_ERROR || image.Kind() != volume::ImageKind::Disk) {
        return 0;
    }
    ReadVolumes(image.Disk());
    WriteAndReadBack(image.Disk());
    return 0;
}

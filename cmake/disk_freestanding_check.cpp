// SPDX-License-Identifier: MIT
// Links the disk module with nothing but a device over a static buffer:
// no C library, no C++ runtime, no start files. Never run; the link is the
// check that the module needs nothing beyond its own sources (a device is
// a class with pure virtual functions, which a runtime would otherwise
// serve).
#include "disk/disk_image.h"
#include "disk/fat.h"
#include "disk/named_file.h"
#include "disk/partitions.h"

namespace {

class StaticDevice final : public disk::BlockDevice {
  public:
    USHORT Read(disk::Offset offset, void* into, ULONG length) override
    {
        if (offset + length > sizeof bytes_)
            return ERROR_READ_FAULT;
        for (ULONG i = 0; i < length; ++i)
            static_cast<BYTE*>(into)[i] = bytes_[offset + i];
        return NO_ERROR;
    }
    USHORT Write(disk::Offset offset, const void* from, ULONG length) override
    {
        if (offset + length > sizeof bytes_)
            return ERROR_WRITE_FAULT;
        for (ULONG i = 0; i < length; ++i)
            bytes_[offset + i] = static_cast<const BYTE*>(from)[i];
        return NO_ERROR;
    }
    USHORT Flush() override
    {
        return NO_ERROR;
    }
    disk::Offset Size() const override
    {
        return sizeof bytes_;
    }

  private:
    BYTE bytes_[4096] = {};
};

disk::FatVolume fat;
disk::FatFile file;
disk::Problem problem;
BYTE data[512];

} // namespace

// The compiler clears a large object with memset; every host has one.
extern "C" void* memset(void* target, int value, __SIZE_TYPE__ count) // NOLINT
{
    auto* to = static_cast<unsigned char*>(target);
    while (count-- > 0)
        *to++ = static_cast<unsigned char>(value);
    return target;
}

extern "C" [[noreturn]] void _start()
{
    // Built at run time, as a host builds its device, so that the
    // constructors (and the base's table of virtual functions) are linked.
    StaticDevice device;
    ULONG count = 0;
    if (fat.Mount(device, problem) == NO_ERROR &&
        fat.OpenReplacement("A\\B.TXT", file) == NO_ERROR) {
        fat.Write(file, data, sizeof data, &count);
        fat.Close(file);
    }
    if (fat.Open("A\\B.TXT", disk::FatFileUse::Reading, file) == NO_ERROR)
        fat.Read(file, data, sizeof data, &count);
    static disk::DiskImage image;
    static disk::VolumePlaces places;
    if (image.Open(device, problem) == NO_ERROR && image.Kind() == disk::ImageKind::Disk)
        places.Find(image.Disk(), problem);
    static disk::NamedFile named;
    disk::FindNamedFile(device, &named);
    for (;;) {
    }
}

// Links the volume module with nothing but a device over a static buffer:
// no C library, no C++ runtime, no start files. Never run; the link is the
// check that the module needs nothing beyond its own sources (a device is
// a class with pure virtual functions, which a runtime would otherwise
// serve).
#include "platform/hosted/volume/disk_image.h"
#include "platform/hosted/volume/fat.h"
#include "platform/hosted/volume/image_files.h"
#include "platform/hosted/volume/partitions.h"

namespace {

class StaticDevice final : public volume::BlockDevice {
  public:
    USHORT Read(volume::Offset offset, void* into, ULONG length) override
    {
        if (offset + length > sizeof bytes_)
            return ERROR_READ_FAULT;
        for (ULONG i = 0; i < length; ++i)
            static_cast<BYTE*>(into)[i] = bytes_[offset + i];
        return NO_ERROR;
    }
    USHORT Write(volume::Offset offset, const void* from, ULONG length) override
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
    volume::Offset Size() const override
    {
        return sizeof bytes_;
    }

  private:
    BYTE bytes_[4096] = {};
};

volume::FatVolume fat;
volume::FatFile file;
BYTE data[512];

} // namespace

// The one platform service the module calls: its own lines about an image.
void WriteStandardOutput(const char*, USHORT) {}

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
    if (fat.Mount(device) == NO_ERROR && fat.OpenReplacement("A\\B.TXT", file) == NO_ERROR) {
        fat.Write(file, data, sizeof data, &count);
        fat.Close(file);
    }
    if (fat.Open("A\\B.TXT", volume::FatFileUse::Reading, file) == NO_ERROR)
        fat.Read(file, data, sizeof data, &count);
    static volume::DiskImage image;
    static volume::VolumePlaces places;
    if (image.Open(device) == NO_ERROR && image.Kind() == volume::ImageKind::Disk)
        places.Find(image.Disk());
    static volume::ImageFiles files;
    HFILE handle = 0;
    USHORT action = 0;
    USHORT got = 0;
    if (files.Attach(device, "disk.img", false) == NO_ERROR &&
        files.Open("SYSTEM.INI", 0x0001, 0x0040, 0, 0, &handle, &action) == NO_ERROR) {
        files.Read(handle, data, sizeof data, &got);
        files.Close(handle);
    }
    volume::SetProblem(volume::Problem());
    for (;;) {
    }
}

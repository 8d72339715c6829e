// Links the volume module with nothing but this stub device: no C library,
// no C++ runtime, no start files. Never run; the link is the check.
#include "platform/hosted/volume/disk_image.h"
#include "platform/hosted/volume/partitions.h"

namespace {

class NoDevice final : public volume::BlockDevice {
  public:
    USHORT Read(volume::Offset, void*, ULONG) override
    {
        return ERROR_READ_FAULT;
    }
    USHORT Write(volume::Offset, const void*, ULONG) override
    {
        return ERROR_WRITE_FAULT;
    }
    USHORT Flush() override
    {
        return NO_ERROR;
    }
    volume::Offset Size() const override
    {
        return 0;
    }
};

} // namespace

extern "C" void _start()
{
    static NoDevice file;
    static volume::DiskImage image;
    static volume::VolumePlaces places;
    if (image.Open(file) == NO_ERROR && image.Kind() == volume::ImageKind::Disk) {
        places.Find(image.Disk());
        BYTE byte = 0;
        image.Disk().Write(0, &byte, 1);
    }
    for (;;) {
    }
}

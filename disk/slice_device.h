// SPDX-License-Identifier: MIT
// A range of another device seen as a device of its own: a partition of a
// disk, or the disk inside a fixed VHD. Nothing outside the range is read
// or written through it.
#ifndef ZORVELIN_SLICE_DEVICE_H
#define ZORVELIN_SLICE_DEVICE_H

#include "disk/block_device.h"

namespace disk {

class SliceDevice final : public BlockDevice {
  public:
    SliceDevice() = default;
    // The range must lie inside under; the caller checks that.
    SliceDevice(BlockDevice& device, Offset offset, Offset size)
        : under(&device), start(offset), length(size)
    {
    }

    USHORT Read(Offset offset, void* into, ULONG count) override;
    USHORT Write(Offset offset, const void* from, ULONG count) override;
    USHORT Flush() override;
    Offset Size() const override
    {
        return length;
    }

  private:
    bool Holds(Offset offset, ULONG count) const
    {
        return under != nullptr && offset <= length && count <= length - offset;
    }

    BlockDevice* under = nullptr;
    Offset start = 0;
    Offset length = 0;
};

} // namespace disk

#endif

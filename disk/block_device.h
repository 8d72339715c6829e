// SPDX-License-Identifier: MIT
// The bytes a disk image, or one volume inside it, is made of, as the
// disk module sees them: reads and writes at an offset, a flush that
// orders the steps of a change, and the size.
//
// The POSIX and Windows layers each serve this interface with their own
// calls; everything built on it (image formats, partition tables, FAT) is
// freestanding, like the switcher, so both layers share it as it is.
#ifndef ZORVELIN_BLOCK_DEVICE_H
#define ZORVELIN_BLOCK_DEVICE_H

#include "disk/problem.h"
#include "platform/platform.h"

namespace disk {

typedef unsigned long long Offset; // a byte offset or a size in bytes

// The largest sector of a volume or partition table this program reads.
constexpr ULONG MostSectorBytes = 4096;

class BlockDevice {
  public:
    // Reads exactly length bytes at offset. A range that does not lie
    // wholly inside Size() is ERROR_READ_FAULT, and nothing is read.
    virtual USHORT Read(Offset offset, void* into, ULONG length) = 0;
    // Writes exactly length bytes at offset; a short write is an error.
    // Writing past Size() is allowed only where the device says so (an
    // image file may grow, the bytes it skips reading as zeros); elsewhere
    // ERROR_WRITE_FAULT.
    virtual USHORT Write(Offset offset, const void* from, ULONG length) = 0;
    // Makes every write before it durable before any write after it.
    virtual USHORT Flush() = 0;
    virtual Offset Size() const = 0;
    // Cuts the device back to size bytes, no more than Size(): an image
    // file that grew for a dynamic VHD's block that could not be written.
    // A device that does not grow cannot be cut: ERROR_INVALID_FUNCTION.
    virtual USHORT Truncate(Offset /*size*/)
    {
        return ERROR_INVALID_FUNCTION;
    }

  protected:
    BlockDevice() = default;
    BlockDevice(const BlockDevice&) = default;
    BlockDevice& operator=(const BlockDevice&) = default;
    ~BlockDevice() = default;
};

} // namespace disk

#endif

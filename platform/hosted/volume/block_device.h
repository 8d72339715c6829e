// The bytes a disk image, or one volume inside it, is made of, as the
// volume module sees them: reads and writes at an offset, a flush that
// orders the steps of a change, and the size.
//
// The POSIX and Windows layers each serve this interface with their own
// calls; everything built on it (image formats, partition tables, FAT) is
// freestanding, like the switcher, so both layers share it as it is.
#ifndef ZORVELIN_BLOCK_DEVICE_H
#define ZORVELIN_BLOCK_DEVICE_H

#include "platform/platform.h"

namespace volume {

typedef unsigned long long Offset; // a byte offset or a size in bytes

class BlockDevice {
  public:
    // Reads exactly length bytes at offset. A range that does not lie
    // wholly inside Size() is ERROR_READ_FAULT, and nothing is read.
    virtual USHORT Read(Offset offset, void* into, ULONG length) = 0;
    // Writes exactly length bytes at offset; a short write is an error.
    // Writing past Size() is allowed only where the device says so (an
    // image file may grow at its end); elsewhere ERROR_WRITE_FAULT.
    virtual USHORT Write(Offset offset, const void* from, ULONG length) = 0;
    // Makes every write before it durable before any write after it.
    virtual USHORT Flush() = 0;
    virtual Offset Size() const = 0;

  protected:
    BlockDevice() = default;
    BlockDevice(const BlockDevice&) = default;
    BlockDevice& operator=(const BlockDevice&) = default;
    ~BlockDevice() = default;
};

// A structure inside an image that cannot be trusted: the call that meets
// it returns ERROR_IMAGE_DAMAGED and says what is wrong in Problem(), a
// short text for a message such as "<image>: <problem>".
constexpr USHORT ERROR_IMAGE_DAMAGED = 1392;
const char* Problem();
void SetProblem(const char* text);

} // namespace volume

#endif

// What an image file holds, told by its content alone: a disk (raw, a
// fixed VHD or a dynamic VHD), a format this program does not write into,
// or nothing it knows (the file is a plain file).
#ifndef ZORVELIN_DISK_IMAGE_H
#define ZORVELIN_DISK_IMAGE_H

#include "platform/hosted/volume/block_device.h"
#include "platform/hosted/volume/slice_device.h"
#include "platform/hosted/volume/vhd.h"

namespace volume {

enum class ImageKind {
    NotAnImage, // the path element is a plain file
    Refused,    // a disk format to convert first: RefusedFormat() names it
    Disk,       // Disk() serves the disk's bytes
};

// Recognition that needs only the first sector of a file or a disk.
bool IsFatBootSector(const BYTE* sector);
// 55 AA, every status byte 00 or 80, at least one entry, each starting
// inside a disk of diskSize bytes.
bool IsPartitionTable(const BYTE* sector, Offset diskSize);

class DiskImage {
  public:
    DiskImage() = default;
    // Disk() may point into the object itself.
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    // Looks at the file. NO_ERROR: Kind() says what it holds; a damaged
    // image is ERROR_IMAGE_DAMAGED with Problem(); a failed read passes
    // its error up. The file must outlive this object.
    USHORT Open(BlockDevice& file);

    ImageKind Kind() const
    {
        return kind;
    }
    // For Refused: a short name for the message ("qcow2", "VHDX", ...).
    const char* RefusedFormat() const
    {
        return refused;
    }
    // For Disk: "raw", "fixed VHD" or "dynamic VHD".
    const char* FormatName() const
    {
        return format;
    }
    // For Disk: the disk's bytes, partition table and all. A raw or fixed
    // disk does not grow; a dynamic one grows its file as blocks fill.
    BlockDevice& Disk()
    {
        return *disk;
    }

  private:
    USHORT Refuse(const char* name);
    USHORT OpenVhd(BlockDevice& file, const BYTE* footer, Offset footerAt, bool footerAtEnd);

    ImageKind kind = ImageKind::NotAnImage;
    const char* refused = "";
    const char* format = "";
    BlockDevice* disk = nullptr;
    SliceDevice slice; // a raw or fixed VHD disk: the file, or its start
    DynamicVhd dynamic;
};

} // namespace volume

#endif

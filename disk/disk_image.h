// SPDX-License-Identifier: MIT
// What an image file holds, told by its content alone: a disk (raw, a
// fixed or dynamic VHD, a VDI, a VMDK, qcow2), a format or a feature of
// one this program does not write into, or nothing it knows (the file is a
// plain file).
#ifndef ZORVELIN_DISK_IMAGE_H
#define ZORVELIN_DISK_IMAGE_H

#include "disk/block_device.h"
#include "disk/extent_opener.h"
#include "disk/qcow2.h"
#include "disk/slice_device.h"
#include "disk/vdi.h"
#include "disk/vhd.h"
#include "disk/vmdk.h"

namespace disk {

enum class ImageKind {
    NotAnImage, // the path element is a plain file
    Refused,    // a disk format to convert first: RefusedFormat() names it
    Disk,       // Disk() serves the disk's bytes
};

// Recognition that needs only the first sector of a file or a disk. A boot
// sector of any sector size FAT allows: the volume is refused later, with
// its own line, where the size is too large to mount.
bool IsFatBootSector(const BYTE* sector);
// 55 AA, every status byte 00 or 80, at least one entry, each starting
// inside a disk of diskSize bytes.
bool IsPartitionTable(const BYTE* sector, Offset diskSize);

class DiskImage : ProblemSource {
  public:
    DiskImage() = default;
    // Disk() may point into the object itself.
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    // Looks at the file. NO_ERROR: Kind() says what it holds; a damaged
    // image, or one with something this program refuses to write (a
    // differencing VDI, a child VMDK, ...), is ERROR_IMAGE_DAMAGED with
    // problem filled in, then and at the disk's later reads and writes; a
    // VMDK that VMware holds is ERROR_IMAGE_IN_USE; a failed read passes
    // its error up. extents opens the other files of a VMDK (without it,
    // such a VMDK is refused). The file, problem and extents must outlive
    // this object.
    USHORT Open(BlockDevice& file, Problem& problem, ExtentOpener* extents = nullptr);

    ImageKind Kind() const
    {
        return kind;
    }
    // For Refused: a short name for the message ("qcow2", "VHDX", ...).
    const char* RefusedFormat() const
    {
        return refused;
    }
    // For Refused: what an image of a format this module reads has that
    // keeps it out ("a backing file", "compressed clusters"), or nullptr
    // when the whole format is refused.
    const char* RefusedFeature() const
    {
        return refusedFeature;
    }
    // For Refused: whether another program may serve the image as a plain
    // disk: a format this module lacks, or a feature of one that it merely
    // does not read (not one that must never be followed or written).
    bool OthersMayServe() const
    {
        return othersMayServe;
    }
    // For Disk: "raw", "fixed VHD", "dynamic VHD", "fixed VDI", "dynamic
    // VDI", "VMDK" or "qcow2".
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
    USHORT Refuse(const char* name, const char* feature = nullptr, bool servable = true);
    USHORT OpenQcow2(BlockDevice& file, Problem& problem);
    USHORT OpenVhd(BlockDevice& file, const BYTE* footer, Offset footerAt, bool footerAtEnd,
                   Problem& problem);
    USHORT Serve(BlockDevice& device, const char* name);

    ImageKind kind = ImageKind::NotAnImage;
    const char* refused = "";
    const char* refusedFeature = nullptr;
    bool othersMayServe = false;
    const char* format = "";
    BlockDevice* disk = nullptr;
    SliceDevice slice; // a raw or fixed VHD disk: the file, or its start
    DynamicVhd dynamic;
    Vdi vdi;
    Vmdk vmdk;
    Qcow2 qcow2;
};

} // namespace disk

#endif

// SPDX-License-Identifier: MIT
// Where the FAT volumes of a disk lie: the FAT partitions of its MBR, or the
// whole disk when it holds a bare volume (a floppy), in the order DOS gives
// them drive letters: the first primary FAT partition, the logical
// drives of the extended partition in chain order, the other primary FAT
// partitions. The caller mounts each in turn (a SliceDevice over the disk)
// and takes the first that holds its path.
#ifndef ZORVELIN_PARTITIONS_H
#define ZORVELIN_PARTITIONS_H

#include "disk/block_device.h"

namespace disk {

struct VolumePlace {
    Offset offset; // bytes from the start of the disk
    Offset length;
};

// Longer extended chains are taken for loops.
constexpr unsigned MostLogicalDrives = 64;
constexpr unsigned MostVolumes = 4 + MostLogicalDrives;

class VolumePlaces : ProblemSource {
  public:
    // Reads the disk's table. A FAT or extended partition that leaves the
    // disk or overlaps another, or a chain that loops: ERROR_IMAGE_DAMAGED
    // with problem filled in; so too a disk this program does not reach (a
    // GPT disk, a table or a bare volume of sectors larger than 512 bytes
    // for a table, 4096 for a volume). Entries of other types, the hidden
    // FAT types among them, are not looked at. A disk with neither a boot
    // sector nor a table has no volumes.
    USHORT Find(BlockDevice& disk, Problem& problem);

    unsigned Count() const
    {
        return count;
    }
    VolumePlace At(unsigned index) const
    {
        return places[index];
    }

  private:
    USHORT FindInTable(BlockDevice& disk, const BYTE* mbr);
    USHORT CheckSectorSize(BlockDevice& disk);
    USHORT Add(Offset firstSector, Offset sectors, Offset diskSectors, bool logical);
    USHORT FollowChain(BlockDevice& disk, Offset extendedStart, Offset extendedSectors);
    USHORT CheckOverlaps(Offset extendedStart, Offset extendedSectors) const;

    VolumePlace places[MostVolumes] = {};
    bool logicalDrive[MostVolumes] = {};
    unsigned count = 0;
    Offset records[MostLogicalDrives] = {}; // sectors of the extended boot records
    unsigned recordCount = 0;
};

} // namespace disk

#endif

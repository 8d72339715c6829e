// Where the FAT volumes of a disk lie: the whole disk when it holds a bare
// volume (a floppy), else the FAT partitions of its MBR in the order DOS
// gives them drive letters: the first primary FAT partition, the logical
// drives of the extended partition in chain order, the other primary FAT
// partitions. The caller mounts each in turn (a SliceDevice over the disk)
// and takes the first that holds its path.
#ifndef ZORVELIN_PARTITIONS_H
#define ZORVELIN_PARTITIONS_H

#include "platform/hosted/volume/block_device.h"

namespace volume {

struct VolumePlace {
    Offset offset; // bytes from the start of the disk
    Offset length;
};

// Longer extended chains are taken for loops.
constexpr unsigned MOST_LOGICAL_DRIVES = 64;
constexpr unsigned MOST_VOLUMES = 4 + MOST_LOGICAL_DRIVES;

class VolumePlaces {
  public:
    // Reads the disk's table. A FAT or extended partition that leaves the
    // disk or overlaps another, or a chain that loops: ERROR_IMAGE_DAMAGED
    // with Problem(). Entries of other types are not looked at. A disk with
    // neither a boot sector nor a table has no volumes.
    USHORT Find(BlockDevice& disk);

    unsigned Count() const
    {
        return count;
    }
    VolumePlace At(unsigned index) const
    {
        return places[index];
    }

  private:
    USHORT Add(Offset firstSector, Offset sectors, Offset diskSectors, bool logical);
    USHORT FollowChain(BlockDevice& disk, Offset extendedStart, Offset extendedSectors);
    USHORT CheckOverlaps(Offset extendedStart, Offset extendedSectors) const;

    VolumePlace places[MOST_VOLUMES] = {};
    bool logicalDrive[MOST_VOLUMES] = {};
    unsigned count = 0;
    Offset records[MOST_LOGICAL_DRIVES] = {}; // sectors of the extended boot records
    unsigned recordCount = 0;
};

} // namespace volume

#endif

// SPDX-License-Identifier: MIT
#include "disk/partitions.h"

#include "disk/bytes.h"
#include "disk/disk_image.h"

namespace disk {
namespace {

constexpr ULONG SectorBytes = 512;
constexpr ULONG TableAt = 446;

// The types DOS gives a drive letter. Their hidden forms (0x11, 0x14,
// 0x16, 0x1B, 0x1C, 0x1E: the type plus 0x10, as boot managers set them)
// get none, and are passed over as any other type.
bool IsFatType(BYTE type)
{
    switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
        return true;
    default:
        return false;
    }
}

constexpr BYTE GptProtective = 0xEE;

// A bare volume of sectors larger than DOS reads.
const char* LargeSectors(USHORT bytes)
{
    switch (bytes) {
    case 8192:
        return "a FAT volume of 8192-byte sectors";
    case 16384:
        return "a FAT volume of 16384-byte sectors";
    default:
        return "a FAT volume of 32768-byte sectors";
    }
}

bool IsExtendedType(BYTE type)
{
    return type == 0x05 || type == 0x0F;
}

const BYTE* Entry(const BYTE* sector, ULONG index)
{
    return &sector[TableAt + index * 16];
}

bool IsEmptyTable(const BYTE* sector)
{
    for (ULONG i = 0; i < 4; ++i) {
        if (Entry(sector, i)[4] != 0) {
            return false;
        }
    }
    return true;
}

bool Overlap(VolumePlace a, VolumePlace b)
{
    return a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

} // namespace

USHORT VolumePlaces::Find(BlockDevice& disk, Problem& problem)
{
    RecordProblemsIn(problem);
    count = 0;
    recordCount = 0;
    const Offset size = disk.Size();
    if (size < SectorBytes) {
        return NO_ERROR;
    }
    BYTE mbr[SectorBytes];
    USHORT result = disk.Read(0, mbr, SectorBytes);
    if (result != NO_ERROR) {
        return result;
    }
    // A sector that reads both as a table and as a boot sector (a boot
    // sector with a BPB in front of a table) is the table, as DOS reads a
    // hard disk's first sector, unless the table holds no FAT partition.
    const bool bootSector = IsFatBootSector(mbr);
    if (IsPartitionTable(mbr, size)) {
        result = FindInTable(disk, mbr);
        if (!bootSector || (result == NO_ERROR && count > 0)) {
            return result;
        }
        count = 0;
        recordCount = 0;
    }
    if (bootSector) {
        if (Little16(mbr + 11) > MostSectorBytes) {
            return Damaged(LargeSectors(Little16(mbr + 11)));
        }
        places[count++] = VolumePlace{0, size};
        return NO_ERROR;
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA || IsEmptyTable(mbr)) {
        return NO_ERROR;
    }
    return IsPartitionTable(mbr, size) ? NO_ERROR : Damaged("the partition table is damaged");
}

USHORT VolumePlaces::FindInTable(BlockDevice& disk, const BYTE* mbr)
{
    const Offset diskSectors = disk.Size() / SectorBytes;
    Offset extendedStart = 0;
    Offset extendedSectors = 0;
    for (ULONG i = 0; i < 4; ++i) {
        const BYTE* entry = Entry(mbr, i);
        if (entry[4] == GptProtective) {
            return Damaged("a GPT disk");
        }
        if (IsExtendedType(entry[4]) && extendedSectors == 0) {
            extendedStart = Little32(entry + 8);
            extendedSectors = Little32(entry + 12);
            if (extendedStart == 0 || extendedSectors == 0 ||
                extendedStart + extendedSectors > diskSectors) {
                return Damaged("the extended partition lies outside the disk");
            }
        }
    }
    // DOS letters: the first primary FAT partition, the logical drives, then
    // the other primaries.
    ULONG firstPrimary = 4;
    for (ULONG i = 0; i < 4 && firstPrimary == 4; ++i) {
        const BYTE* entry = Entry(mbr, i);
        if (IsFatType(entry[4]) && Little32(entry + 12) != 0) {
            firstPrimary = i;
            const USHORT result =
                Add(Little32(entry + 8), Little32(entry + 12), diskSectors, false);
            if (result != NO_ERROR) {
                return result;
            }
        }
    }
    if (extendedSectors != 0) {
        const USHORT result = FollowChain(disk, extendedStart, extendedSectors);
        if (result != NO_ERROR) {
            return result;
        }
    }
    for (ULONG i = firstPrimary + 1; i < 4; ++i) {
        const BYTE* entry = Entry(mbr, i);
        if (IsFatType(entry[4]) && Little32(entry + 12) != 0) {
            const USHORT result =
                Add(Little32(entry + 8), Little32(entry + 12), diskSectors, false);
            if (result != NO_ERROR) {
                return result;
            }
        }
    }
    const USHORT result = CheckOverlaps(extendedStart, extendedSectors);
    return result == NO_ERROR ? CheckSectorSize(disk) : result;
}

// A table written for a disk of 4096-byte sectors counts in those: the
// first FAT partition's boot sector is then found eight times further in.
USHORT VolumePlaces::CheckSectorSize(BlockDevice& disk)
{
    if (count == 0) {
        return NO_ERROR;
    }
    BYTE sector[SectorBytes];
    USHORT result = disk.Read(places[0].offset, sector, SectorBytes);
    if (result != NO_ERROR || IsFatBootSector(sector)) {
        return result;
    }
    const Offset wide = places[0].offset * 8;
    if (wide > disk.Size() - SectorBytes) {
        return NO_ERROR;
    }
    result = disk.Read(wide, sector, SectorBytes);
    if (result == NO_ERROR && IsFatBootSector(sector) && Little16(sector + 11) == 4096) {
        return Damaged("a partition table of 4096-byte sectors");
    }
    return result;
}

USHORT VolumePlaces::Add(Offset firstSector, Offset sectors, Offset diskSectors, bool logical)
{
    if (firstSector == 0 || firstSector + sectors > diskSectors) {
        return Damaged("a FAT partition lies past the end of the disk");
    }
    if (count == MostVolumes) {
        return Damaged("the partition table holds too many partitions");
    }
    logicalDrive[count] = logical;
    places[count++] = VolumePlace{firstSector * SectorBytes, sectors * SectorBytes};
    return NO_ERROR;
}

// Each extended record: entry 1 a logical drive relative to the record,
// entry 2 the next record relative to the extended partition's start.
USHORT VolumePlaces::FollowChain(BlockDevice& disk, Offset extendedStart, Offset extendedSectors)
{
    const Offset extendedEnd = extendedStart + extendedSectors;
    Offset record = extendedStart;
    for (unsigned step = 0;; ++step) {
        if (step == MostLogicalDrives) {
            return Damaged("the extended partition's chain loops or is too long");
        }
        records[recordCount++] = record;
        BYTE ebr[SectorBytes];
        USHORT result = disk.Read(record * SectorBytes, ebr, SectorBytes);
        if (result != NO_ERROR) {
            return result;
        }
        if (ebr[510] != 0x55 || ebr[511] != 0xAA) {
            return Damaged("an extended boot record is damaged");
        }
        const BYTE* logical = Entry(ebr, 0);
        const Offset first = Little32(logical + 8);
        const Offset sectors = Little32(logical + 12);
        if (IsFatType(logical[4]) && sectors != 0) {
            if (first == 0 || record + first + sectors > extendedEnd) {
                return Damaged("a logical drive lies outside the extended partition");
            }
            result = Add(record + first, sectors, extendedEnd, true);
            if (result != NO_ERROR) {
                return result;
            }
        }
        const BYTE* next = Entry(ebr, 1);
        if (!IsExtendedType(next[4])) {
            return NO_ERROR;
        }
        const Offset nextRecord = extendedStart + Little32(next + 8);
        if (nextRecord <= extendedStart || nextRecord >= extendedEnd) {
            return Damaged("an extended boot record lies outside the extended partition");
        }
        record = nextRecord;
    }
}

// Volumes that share sectors, with each other, with the extended
// partition or with its records, would let a write to one change another.
USHORT VolumePlaces::CheckOverlaps(Offset extendedStart, Offset extendedSectors) const
{
    const VolumePlace extended{extendedStart * SectorBytes, extendedSectors * SectorBytes};
    for (unsigned i = 0; i < count; ++i) {
        if (!logicalDrive[i] && Overlap(places[i], extended)) {
            return Damaged("a FAT partition overlaps the extended partition");
        }
        for (unsigned j = i + 1; j < count; ++j) {
            if (Overlap(places[i], places[j])) {
                return Damaged("two FAT partitions overlap");
            }
        }
        for (unsigned r = 0; r < recordCount; ++r) {
            if (Overlap(places[i], VolumePlace{records[r] * SectorBytes, SectorBytes})) {
                return Damaged("a logical drive overlaps an extended boot record");
            }
        }
    }
    return NO_ERROR;
}

} // namespace disk

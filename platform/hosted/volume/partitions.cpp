/*
 * Reads sector 0 and turns what it finds into checked byte ranges. Find resets the lists, settles
 * the bare-volume and no-table cases, then has Add append the primaries and FollowChain the
 * logical drives. FollowChain also keeps the sector of each extended record it visits, because
 * CheckOverlaps needs the full lists and so runs last. Positions are counted in sectors until Add
 * stores them as bytes. After an error the lists may be partly filled, so they count only with
 * NO_ERROR.
 */
#include "platform/hosted/volume/partitions.h"

#include "platform/hosted/volume/bytes.h"
#include "platform/hosted/volume/disk_image.h"

namespace volume {
namespace {

constexpr ULONG SECTOR = 512;
constexpr ULONG TABLE_AT = 446;

// SetProblem keeps the pointer and not a copy, so pass text that outlives the call, such as a
// literal.
USHORT Damaged(const char* problem)
{
    SetProblem(problem);
    return ERROR_IMAGE_DAMAGED;
}

// The last six types are the first six plus 0x10, so 0x06 and 0x16 are treated alike.
bool IsFatType(BYTE type)
{
    switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x11:
    case 0x14:
    case 0x16:
    case 0x1B:
    case 0x1C:
    case 0x1E:
        return true;
    default:
        return false;
    }
}

bool IsExtendedType(BYTE type)
{
    return type == 0x05 || type == 0x0F;
}

// Entry 3 starts at 446 + 48 = 494 and ends at 510, where the signature begins. In an entry, byte
// 4 is the type, bytes 8 to 11 the first sector, bytes 12 to 15 the sector count.
const BYTE* Entry(const BYTE* sector, ULONG index)
{
    return &sector[TABLE_AT + index * 16];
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
    // Ends are exclusive, so neighbours may touch: 512..1024 and 1024..1536 do not overlap.
    return a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

} // namespace

USHORT VolumePlaces::Find(BlockDevice& disk)
{
    count = 0;
    recordCount = 0;
    const Offset size = disk.Size();
    if (size < SECTOR) {
        return NO_ERROR;
    }
    BYTE mbr[SECTOR];
    USHORT result = disk.Read(0, mbr, SECTOR);
    if (result != NO_ERROR) {
        return result;
    }
    // Tested before the signature, which a FAT boot sector can carry too; its boot code would
    // otherwise be read as partition entries.
    if (IsFatBootSector(mbr)) {
        places[count++] = VolumePlace{0, size};
        return NO_ERROR;
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return NO_ERROR;
    }
    if (!IsPartitionTable(mbr, size)) {
        return IsEmptyTable(mbr) ? NO_ERROR : Damaged("the partition table is damaged");
    }
    const Offset diskSectors = size / SECTOR;
    Offset extendedStart = 0;
    Offset extendedSectors = 0;
    for (ULONG i = 0; i < 4; ++i) {
        const BYTE* entry = Entry(mbr, i);
        // Only the first extended entry counts; a later one is passed over.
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
            result = Add(Little32(entry + 8), Little32(entry + 12), diskSectors, false);
            if (result != NO_ERROR) {
                return result;
            }
        }
    }
    if (extendedSectors != 0) {
        result = FollowChain(disk, extendedStart, extendedSectors);
        if (result != NO_ERROR) {
            return result;
        }
    }
    for (ULONG i = firstPrimary + 1; i < 4; ++i) {
        const BYTE* entry = Entry(mbr, i);
        if (IsFatType(entry[4]) && Little32(entry + 12) != 0) {
            result = Add(Little32(entry + 8), Little32(entry + 12), diskSectors, false);
            if (result != NO_ERROR) {
                return result;
            }
        }
    }
    return CheckOverlaps(extendedStart, extendedSectors);
}

USHORT VolumePlaces::Add(Offset firstSector, Offset sectors, Offset diskSectors, bool logical)
{
    // Sector 0 holds the table, so no volume may start there. On a disk of 1063 sectors, 1000
    // sectors from 63 just fit.
    if (firstSector == 0 || firstSector + sectors > diskSectors) {
        return Damaged("a FAT partition lies past the end of the disk");
    }
    if (count == MOST_VOLUMES) {
        return Damaged("the partition table holds too many partitions");
    }
    logicalDrive[count] = logical;
    places[count++] = VolumePlace{firstSector * SECTOR, sectors * SECTOR};
    return NO_ERROR;
}

// Each extended record: entry 1 a logical drive relative to the record,
// entry 2 the next record relative to the extended partition's start.
USHORT VolumePlaces::FollowChain(BlockDevice& disk, Offset extendedStart, Offset extendedSectors)
{
    const Offset extendedEnd = extendedStart + extendedSectors;
    Offset record = extendedStart;
    for (unsigned step = 0;; ++step) {
        // Also keeps recordCount within the records array, since each step stores one.
        if (step == MOST_LOGICAL_DRIVES) {
            return Damaged("the extended partition's chain loops or is too long");
        }
        records[recordCount++] = record;
        BYTE ebr[SECTOR];
        USHORT result = disk.Read(record * SECTOR, ebr, SECTOR);
        if (result != NO_ERROR) {
            return result;
        }
        if (ebr[510] != 0x55 || ebr[511] != 0xAA) {
            return Damaged("an extended boot record is damaged");
        }
        const BYTE* logical = Entry(ebr, 0);
        const Offset first = Little32(logical + 8);
        const Offset sectors = Little32(logical + 12);
        // A record without a usable FAT entry adds no drive, but its link is still followed.
        if (IsFatType(logical[4]) && sectors != 0) {
            if (first == 0 || record + first + sectors > extendedEnd) {
                return Damaged("a logical drive lies outside the extended partition");
            }
            // Find has checked that extendedEnd is within the disk, so it serves as the limit
            // here.
            result = Add(record + first, sectors, extendedEnd, true);
            if (result != NO_ERROR) {
                return result;
            }
        }
        const BYTE* next = Entry(ebr, 1);
        if (!IsExtendedType(next[4])) {
            return NO_ERROR;
        }
        // With the extended partition at 1000, a link of 500 means sector 1500, whichever record
        // holds it. A link of 0 would lead back to the first record and is refused below.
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
    const VolumePlace extended{extendedStart * SECTOR, extendedSectors * SECTOR};
    for (unsigned i = 0; i < count; ++i) {
        // Logical drives belong inside the extended partition and are exempt. Without one, the
        // range is empty at 0 and overlaps nothing.
        if (!logicalDrive[i] && Overlap(places[i], extended)) {
            return Damaged("a FAT partition overlaps the extended partition");
        }
        for (unsigned j = i + 1; j < count; ++j) {
            if (Overlap(places[i], places[j])) {
                return Damaged("two FAT partitions overlap");
            }
        }
        // A drive can run into a later record: 1000 sectors from 1063 would cover a record at
        // 2000.
        for (unsigned r = 0; r < recordCount; ++r) {
            if (Overlap(places[i], VolumePlace{records[r] * SECTOR, SECTOR})) {
                return Damaged("a logical drive overlaps an extended boot record");
            }
        }
    }
    return NO_ERROR;
}

} // namespace volume

// SPDX-License-Identifier: MIT
// The file allocation table of a FAT volume: the volume's geometry that
// the three parts of FAT share, one codec per FAT width (where a cluster's
// entry lies and how its bits are read and written), and the table read
// and written through a cache of two sectors: an entry, a chain walked a
// cluster at a time, a chain linked, ended and freed.
//
// The table is read from the active copy; a changed sector goes to every
// copy that is kept before another sector is changed. While a changed
// sector waits in the cache, other sectors are read beside it, so that a
// chain written while free clusters are looked up writes each sector once;
// a sector given up clean stays beside, so that a source's chain and the
// free clusters looked up for its copy are each read once.
//
// A run that writes mends its copies as it goes: while Mend is on, a
// sector read into the cache is compared with its other copies (once: a
// sector found alike stays so while every write succeeds), and one that
// differs (a run stopped between two copies' writes) is written to every
// copy from the active one.
#ifndef ZORVELIN_FAT_TABLE_H
#define ZORVELIN_FAT_TABLE_H

#include "disk/block_device.h"

namespace disk {

enum class FatType : BYTE { Fat12, Fat16, Fat32 };

// Where a FAT volume keeps its parts, in sectors from its start, as its
// boot sector gives them.
struct FatGeometry {
    BlockDevice* device;
    FatType type;
    ULONG sectorBytes;
    ULONG clusterSectors;
    ULONG clusterBytes;
    ULONG fatStart;   // first sector of the first FAT
    ULONG fatSectors; // sectors of one FAT
    ULONG fatCount;
    ULONG activeFat;   // the FAT read from
    bool mirrored;     // every FAT copy written, or only the active one
    ULONG rootStart;   // FAT12/16: the fixed root's first sector
    ULONG rootSectors; // FAT12/16: its sectors
    ULONG rootCluster; // FAT32: the root's first cluster; 0: the root is fixed
    ULONG dataStart;
    ULONG clusterCount;
    ULONG fsInfoSector; // 0: none
    Problem* problem;   // the record Mount was given, for the three parts' checks

    // A structure that cannot be trusted: says what in the record and gives
    // ERROR_IMAGE_DAMAGED.
    USHORT Damaged(const char* what) const
    {
        return RecordDamage(problem, what);
    }

    bool InRange(ULONG cluster) const
    {
        return cluster >= 2 && cluster - 2 < clusterCount;
    }
    Offset ClusterSector(ULONG cluster) const
    {
        return static_cast<Offset>(dataStart) + static_cast<Offset>(cluster - 2) * clusterSectors;
    }
    Offset ClusterOffset(ULONG cluster) const
    {
        return ClusterSector(cluster) * sectorBytes;
    }
    USHORT ReadSector(Offset sector, BYTE* into) const
    {
        return device->Read(sector * sectorBytes, into, sectorBytes);
    }
    USHORT WriteSector(Offset sector, const BYTE* from) const
    {
        return device->Write(sector * sectorBytes, from, sectorBytes);
    }
};

// One FAT width's entries, as the volume's type chooses them.
struct FatCodec {
    ULONG entryBits;                // what one entry takes in the table
    ULONG entryBytes;               // the bytes read to reach one entry
    ULONG endOfChain;               // written at a chain's end
    ULONG firstEnd;                 // this value and those above it end a chain
    bool highWord;                  // folder entries keep the first cluster's high 16 bits
    ULONG (*offset)(ULONG cluster); // of its bytes in the table
    ULONG (*decode)(ULONG bytes, ULONG cluster);             // the entry in its bytes
    ULONG (*encode)(ULONG bytes, ULONG cluster, ULONG next); // the bytes with the entry set
};

const FatCodec& CodecFor(FatType type);

class FatTable {
  public:
    void Start(const FatGeometry& geometry);

    bool IsEnd(ULONG value) const
    {
        return value >= codec_->firstEnd;
    }
    bool HighWord() const
    {
        return codec_->highWord;
    }

    // A cluster's entry as it is (masked to 28 bits on FAT32).
    USHORT Entry(ULONG cluster, ULONG* value);
    // Sets it; FAT12's neighbouring half byte and FAT32's top four bits
    // stay as they are. The change is in the cache until WriteBack.
    USHORT SetEntry(ULONG cluster, ULONG value);
    // The cluster after this one in its chain, 0 at the end of the chain.
    USHORT Step(ULONG cluster, ULONG* next);
    USHORT Link(ULONG cluster, ULONG next)
    {
        return SetEntry(cluster, next);
    }
    USHORT EndChain(ULONG cluster)
    {
        return SetEntry(cluster, codec_->endOfChain);
    }
    // Frees at most clusters clusters of the chain from first, and writes
    // the table back.
    USHORT FreeChain(ULONG first, ULONG clusters);

    // Writes a changed cached sector to every copy that is kept.
    USHORT WriteBack();
    // Drops the cache: what it holds may never have reached the device.
    void Forget();
    // On only while a replacement may write: a read-only image is never
    // mended. Turned on, the sectors read before are read again.
    void Mend(bool on);

  private:
    USHORT Load(ULONG sector);
    USHORT LoadBeside(ULONG sector);
    USHORT Byte(ULONG offset, BYTE* value);
    USHORT SetByte(ULONG offset, BYTE value);
    Offset CopySector(ULONG copy, ULONG sector) const;
    USHORT CompareCopies(ULONG sector, bool* differ);

    const FatGeometry* geometry_ = nullptr;
    const FatCodec* codec_ = nullptr;
    ULONG cached_ = 0;     // sector of the table in buffer_, +1; 0: none
    bool dirty_ = false;   // buffer_ is to be written to every copy
    bool changed_ = false; // and holds entries changed, not only mended
    BYTE buffer_[MostSectorBytes] = {};
    ULONG besideCached_ = 0; // sector in beside_, +1; never the one in buffer_
    BYTE beside_[MostSectorBytes] = {};
    bool mending_ = false;
    BYTE other_[MostSectorBytes] = {}; // another copy's sector, compared
    // The sectors found alike in every copy while mending: the run's own
    // writes keep them so, and a failed write forgets them all. Sectors past
    // these are compared at every read.
    static constexpr ULONG MostComparedSectors = 32768;
    BYTE compared_[MostComparedSectors / 8] = {};
    bool Compared(ULONG sector) const;
    void MarkCompared(ULONG sector);
    void ForgetCompared();
};

} // namespace disk

#endif

// SPDX-License-Identifier: MIT
// The file allocation table: the three widths' codecs, the one-sector
// cache over the table's copies, and the chain operations over them.
//
// Sections: the codecs; the cache; entries and chains.
#include "disk/fat_table.h"

#include "disk/bytes.h"

namespace disk {

// --- The codecs ----------------------------------------------------------------

namespace {

// FAT12: two entries in three bytes; an odd cluster's entry is the high
// 12 bits of the 16 read at its offset, an even one's the low 12.
ULONG Offset12(ULONG cluster)
{
    // An entry takes a byte and a half, so cluster 4 starts at byte 6 and cluster 5 at byte 7:
    // byte 7 holds the high bits of the first and the low bits of the second.
    return cluster + cluster / 2;
}
ULONG Decode12(ULONG bytes, ULONG cluster)
{
    return (cluster & 1) != 0 ? bytes >> 4 : bytes & 0x0FFF;
}
ULONG Encode12(ULONG bytes, ULONG cluster, ULONG next)
{
    // The four bits outside the entry are the neighbouring cluster's and are carried over: with
    // bytes 0xABCD and next 0x123, an odd cluster gives 0x123D and an even one 0xA123.
    return (cluster & 1) != 0 ? (bytes & 0x000F) | ((next << 4) & 0xFFF0)
                              : (bytes & 0xF000) | (next & 0x0FFF);
}

ULONG Offset16(ULONG cluster)
{
    return cluster * 2;
}
ULONG Decode16(ULONG bytes, ULONG /*cluster*/)
{
    return bytes;
}
ULONG Encode16(ULONG /*bytes*/, ULONG /*cluster*/, ULONG next)
{
    return next & 0xFFFF;
}

// FAT32: 28 bits of an entry's 32; the top four are not the entry's.
ULONG Offset32(ULONG cluster)
{
    return cluster * 4;
}
ULONG Decode32(ULONG bytes, ULONG /*cluster*/)
{
    return bytes & 0x0FFFFFFF;
}
ULONG Encode32(ULONG bytes, ULONG /*cluster*/, ULONG next)
{
    return (bytes & 0xF0000000) | (next & 0x0FFFFFFF);
}

// CodecFor indexes this table with the FatType value, so the rows must stay in the order Fat12,
// Fat16, Fat32.
constexpr FatCodec Codecs[] = {
    {12, 2, 0x0FFF, 0x0FF8, false, Offset12, Decode12, Encode12},
    {16, 2, 0xFFFF, 0xFFF8, false, Offset16, Decode16, Encode16},
    {32, 4, 0x0FFFFFFF, 0x0FFFFFF8, true, Offset32, Decode32, Encode32},
};

} // namespace

const FatCodec& CodecFor(FatType type)
{
    return Codecs[static_cast<BYTE>(type)];
}

// --- The cache -----------------------------------------------------------------

void FatTable::Start(const FatGeometry& geometry)
{
    // A pointer is kept, not a copy, so the geometry has to outlive the table. Entries and chains
    // use codec_ unchecked, so Start comes before them.
    geometry_ = &geometry;
    codec_ = &CodecFor(geometry.type);
    cached_ = 0;
    dirty_ = false;
    changed_ = false;
    besideCached_ = 0;
    mending_ = false;
    ForgetCompared();
}

void FatTable::Forget()
{
    // With dirty_ cleared, the next Load has nothing to write back, so changes still waiting in
    // buffer_ are given up. mending_ stays as it was.
    dirty_ = false;
    changed_ = false;
    cached_ = 0;
    besideCached_ = 0;
    ForgetCompared();
}

void FatTable::Mend(bool on)
{
    // Clean sectors are dropped because Load returns early for a cached one and would skip its
    // comparison. A dirty buffer_ is kept: it may hold the only copy of a change, and its
    // write-back reaches every kept copy anyway.
    if (on && !mending_ && !dirty_) {
        cached_ = 0;
        besideCached_ = 0;
    }
    mending_ = on;
}

bool FatTable::Compared(ULONG sector) const
{
    // One bit per sector: sector 13 is bit 5 of byte 1. A sector past the map answers false, which
    // costs a repeated comparison and nothing else.
    return sector < MostComparedSectors && (compared_[sector / 8] & (1U << (sector % 8))) != 0;
}

void FatTable::MarkCompared(ULONG sector)
{
    if (sector < MostComparedSectors)
        compared_[sector / 8] = static_cast<BYTE>(compared_[sector / 8] | (1U << (sector % 8)));
}

void FatTable::ForgetCompared()
{
    ZeroBytes(compared_, sizeof compared_);
}

Offset FatTable::CopySector(ULONG copy, ULONG sector) const
{
    return static_cast<Offset>(geometry_->fatStart) +
           static_cast<Offset>(copy) * geometry_->fatSectors + sector;
}

USHORT FatTable::Load(ULONG sector)
{
    // cached_ and besideCached_ hold the sector number plus one, so that table sector 0 can be
    // told from an empty buffer.
    if (cached_ == sector + 1)
        return NO_ERROR;
    USHORT code = WriteBack();
    if (code != NO_ERROR)
        return code;
    // The sector given up stays beside, as clean as the device holds it: a
    // copy reads its source's chain and looks for free clusters in turn.
    const ULONG given = cached_;
    // No sector is claimed until the end of Load, so a failed read or comparison can't leave
    // buffer_ passing for a loaded one.
    cached_ = 0;
    if (besideCached_ == sector + 1) {
        // The wanted sector is already beside, so the two buffers trade places without a device
        // read. If nothing was cached, given is 0 and beside_ ends up marked empty.
        for (ULONG i = 0; i < geometry_->sectorBytes; ++i) {
            const BYTE kept = buffer_[i];
            buffer_[i] = beside_[i];
            beside_[i] = kept;
        }
        besideCached_ = given;
    } else {
        if (given != 0) {
            CopyBytes(beside_, buffer_, geometry_->sectorBytes);
            besideCached_ = given;
        }
        code = geometry_->ReadSector(CopySector(geometry_->activeFat, sector), buffer_);
    }
    bool differ = false;
    // A sector that differs stays unmarked and becomes dirty below while changed_ stays false, so
    // the next WriteBack puts the active copy's bytes in every copy even if no entry is set.
    if (code == NO_ERROR && mending_ && !Compared(sector)) {
        code = CompareCopies(sector, &differ);
        if (code == NO_ERROR && !differ)
            MarkCompared(sector);
    }
    if (code == NO_ERROR) {
        cached_ = sector + 1;
        dirty_ = differ;
    }
    return code;
}

// Whether another kept copy of the cached sector differs from it.
USHORT FatTable::CompareCopies(ULONG sector, bool* differ)
{
    *differ = false;
    if (!geometry_->mirrored)
        return NO_ERROR;
    const ULONG bytes = geometry_->sectorBytes;
    for (ULONG copy = 0; copy < geometry_->fatCount && !*differ; ++copy) {
        if (copy == geometry_->activeFat)
            continue;
        const USHORT code = geometry_->ReadSector(CopySector(copy, sector), other_);
        if (code != NO_ERROR)
            return code;
        for (ULONG i = 0; i < bytes && !*differ; ++i)
            *differ = other_[i] != buffer_[i];
    }
    return NO_ERROR;
}

// A sector read while the cache holds a changed one.
USHORT FatTable::LoadBeside(ULONG sector)
{
    if (besideCached_ == sector + 1)
        return NO_ERROR;
    besideCached_ = 0;
    const USHORT code = geometry_->ReadSector(CopySector(geometry_->activeFat, sector), beside_);
    if (code == NO_ERROR)
        besideCached_ = sector + 1;
    return code;
}

USHORT FatTable::WriteBack()
{
    if (!dirty_)
        return NO_ERROR;
    // The flags drop before the writes, so a sector that fails is not tried again: its cache claim
    // is dropped below, and the returned code is the only sign that the change did not fully land.
    dirty_ = false;
    changed_ = false;
    const ULONG sector = cached_ - 1;
    for (ULONG copy = 0; copy < geometry_->fatCount; ++copy) {
        if (!geometry_->mirrored && copy != geometry_->activeFat)
            continue;
        const USHORT code = geometry_->WriteSector(CopySector(copy, sector), buffer_);
        if (code != NO_ERROR) {
            cached_ = 0;
            ForgetCompared(); // some copies may hold the new bytes, some the old
            return code;
        }
    }
    return NO_ERROR;
}

USHORT FatTable::Byte(ULONG offset, BYTE* value)
{
    const ULONG sector = offset / geometry_->sectorBytes;
    const ULONG at = offset % geometry_->sectorBytes;
    // Looking up another sector must not push out one that is still being changed. A buffer that
    // is dirty from mending alone takes the Load path and is written back there.
    if (changed_ && cached_ != sector + 1) {
        const USHORT code = LoadBeside(sector);
        if (code == NO_ERROR)
            *value = beside_[at];
        return code;
    }
    const USHORT code = Load(sector);
    if (code == NO_ERROR)
        *value = buffer_[at];
    return code;
}

USHORT FatTable::SetByte(ULONG offset, BYTE value)
{
    const USHORT code = Load(offset / geometry_->sectorBytes);
    if (code != NO_ERROR)
        return code;
    buffer_[offset % geometry_->sectorBytes] = value;
    dirty_ = true;
    changed_ = true;
    return NO_ERROR;
}

// --- Entries and chains ------------------------------------------------------------

USHORT FatTable::Entry(ULONG cluster, ULONG* value)
{
    const ULONG offset = codec_->offset(cluster);
    ULONG bytes = 0;
    // Bytes are gathered one by one, lowest first, since a FAT12 entry can straddle two sectors:
    // with 512-byte sectors, cluster 341 lies at bytes 511 and 512.
    for (ULONG i = 0; i < codec_->entryBytes; ++i) {
        BYTE b = 0;
        const USHORT code = Byte(offset + i, &b);
        if (code != NO_ERROR)
            return code;
        bytes |= static_cast<ULONG>(b) << (8 * i);
    }
    *value = codec_->decode(bytes, cluster);
    return NO_ERROR;
}

USHORT FatTable::SetEntry(ULONG cluster, ULONG value)
{
    const ULONG offset = codec_->offset(cluster);
    ULONG bytes = 0;
    USHORT code = NO_ERROR;
    for (ULONG i = 0; i < codec_->entryBytes && code == NO_ERROR; ++i) {
        BYTE b = 0;
        code = Byte(offset + i, &b);
        bytes |= static_cast<ULONG>(b) << (8 * i);
    }
    // The old bytes must all be in hand by now, because encode keeps the bits that are not this
    // entry's. After a failed read the result is unused, as the loop below doesn't run.
    bytes = codec_->encode(bytes, cluster, value);
    for (ULONG i = 0; i < codec_->entryBytes && code == NO_ERROR; ++i)
        code = SetByte(offset + i, static_cast<BYTE>(bytes >> (8 * i)));
    return code;
}

USHORT FatTable::Step(ULONG cluster, ULONG* next)
{
    ULONG value = 0;
    const USHORT code = Entry(cluster, &value);
    if (code != NO_ERROR)
        return code;
    // The end test comes first because end values lie outside the volume's clusters as well and
    // would be taken for damage. A free entry, 0, does fail InRange and is reported.
    if (IsEnd(value)) {
        *next = 0;
        return NO_ERROR;
    }
    if (!geometry_->InRange(value))
        return geometry_->Damaged("a cluster chain leaves the volume's clusters");
    *next = value;
    return NO_ERROR;
}

USHORT FatTable::FreeChain(ULONG first, ULONG clusters)
{
    ULONG cluster = first;
    for (ULONG i = 0; i < clusters; ++i) {
        ULONG next = 0;
        // The link is read before the entry is zeroed, as nothing else leads to the rest of the
        // chain. With 5, 6, 9 chained and clusters 2, entries 5 and 6 are freed and 9 keeps its
        // value.
        USHORT code = Entry(cluster, &next);
        if (code == NO_ERROR)
            code = SetEntry(cluster, 0);
        if (code != NO_ERROR)
            return code;
        if (IsEnd(next))
            break;
        if (!geometry_->InRange(next))
            return geometry_->Damaged("a cluster chain leaves the volume's clusters");
        cluster = next;
    }
    return WriteBack();
}

} // namespace disk

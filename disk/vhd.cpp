// SPDX-License-Identifier: MIT
// The dynamic VHD block device.
//
// Sections: opening, and the check that no two blocks share a sector;
// finding a block through the table; reading and writing; growing the
// file by a block (footer first, then bitmap and block, then the entry).
#include "disk/vhd.h"

#include "disk/bytes.h"

namespace disk {
namespace {

constexpr ULONG SectorBytes = 512;
constexpr ULONG HeaderSize = 1024;
constexpr ULONG Unallocated = 0xFFFFFFFFUL;
// A bigger block would make the bitmap of one block too big to reason
// about; the tools that make these files use 2 MiB.
constexpr ULONG LargestBlock = 1UL << 28;

Offset RoundUp(Offset value, Offset unit)
{
    return (value + unit - 1) / unit * unit;
}

// One's complement of the byte sum, the checksum field itself left out.
ULONG Checksum(const BYTE* at, ULONG length, ULONG fieldAt)
{
    ULONG sum = 0;
    for (ULONG i = 0; i < length; ++i) {
        if (i < fieldAt || i >= fieldAt + 4) {
            sum += at[i];
        }
    }
    return ~sum;
}

bool Overlap(Offset aStart, Offset aEnd, Offset bStart, Offset bEnd)
{
    return aStart < bEnd && bStart < aEnd;
}

// Whether a block that starts at sector (Unallocated for none) and one
// that starts at byte start, both span bytes long, share no byte.
bool FarFrom(ULONG sector, Offset start, Offset span)
{
    if (sector == Unallocated) {
        return true;
    }
    const Offset at = static_cast<Offset>(sector) * SectorBytes;
    return at < start ? start - at >= span : at - start >= span;
}

const BYTE Zeros[4096] = {};

} // namespace

bool IsVhdFooter(const BYTE* footer)
{
    return SameBytes(footer, "conectix", 8) &&
           Checksum(footer, VhdFooterSize, 64) == Big32(footer + 64);
}

// --- Opening ---------------------------------------------------------------------

USHORT DynamicVhd::Open(BlockDevice& image, const BYTE* checkedFooter, Offset footerAt,
                        bool footerAtEnd, Problem& problem)
{
    RecordProblemsIn(problem);
    file = nullptr;
    known = false;
    for (ULONG i = 0; i < VhdFooterSize; ++i) {
        footer[i] = checkedFooter[i];
    }
    // Blocks lie below the footer; without a footer at the end (a torn
    // one), below the file's last whole sector, where a new block goes
    // with no gap before it.
    dataEnd = footerAtEnd ? footerAt : image.Size() / SectorBytes * SectorBytes;
    diskSize = Big64(footer + 48);
    headerAt = Big64(footer + 16);
    if (headerAt < VhdFooterSize || headerAt > dataEnd || dataEnd - headerAt < HeaderSize) {
        return Damaged("the VHD's dynamic header lies outside the file");
    }
    BYTE header[HeaderSize];
    USHORT result = image.Read(headerAt, header, HeaderSize);
    if (result != NO_ERROR) {
        return result;
    }
    if (!SameBytes(header, "cxsparse", 8) ||
        Checksum(header, HeaderSize, 36) != Big32(header + 36)) {
        return Damaged("the VHD's dynamic header is damaged");
    }
    tableAt = Big64(header + 16);
    tableEntries = Big32(header + 28);
    blockSize = Big32(header + 32);
    if (!IsPowerOfTwo(blockSize) || blockSize < SectorBytes || blockSize > LargestBlock) {
        return Damaged("the VHD's block size is impossible");
    }
    const ULONG sectorsPerBlock = blockSize / SectorBytes;
    bitmapSize = static_cast<ULONG>(RoundUp((sectorsPerBlock + 7) / 8, SectorBytes));
    if (static_cast<Offset>(tableEntries) * blockSize < diskSize) {
        return Damaged("the VHD's block table is too short for its disk");
    }
    const Offset tableEnd = tableAt + RoundUp(static_cast<Offset>(tableEntries) * 4, SectorBytes);
    if (tableAt < VhdFooterSize || tableAt > dataEnd || tableEnd > dataEnd ||
        Overlap(tableAt, tableEnd, headerAt, headerAt + HeaderSize)) {
        return Damaged("the VHD's block table lies outside the file");
    }
    file = &image;
    result = CheckBlocksApart();
    if (result != NO_ERROR) {
        file = nullptr;
    }
    return result;
}

// Two table entries whose blocks share a sector would make a write
// through one change the other's bytes. Blocks of one length (bitmap and
// data) share a sector when they start less than that length apart. Cut
// the data area into stretches of that length: two blocks in one stretch
// overlap, and so may two in neighbouring ones; blocks further apart never
// do. So each pass keeps the start of the block seen in each of its
// stretches and compares each new one with the starts beside it. An entry
// whose block does not fit in the data is left to BlockSector, which
// refuses it when used.
USHORT DynamicVhd::CheckBlocksApart()
{
    const Offset span = static_cast<Offset>(bitmapSize) + blockSize;
    for (Offset first = 0; first < dataEnd / span; first += PassStretches) {
        const USHORT result = CheckBlocksApartFrom(first);
        if (result != NO_ERROR) {
            return result;
        }
    }
    return NO_ERROR;
}

// One pass: the blocks that start in stretches first to first +
// PassStretches, that last one shared with the next pass.
USHORT DynamicVhd::CheckBlocksApartFrom(Offset first)
{
    const Offset span = static_cast<Offset>(bitmapSize) + blockSize;
    for (ULONG& start : startIn) {
        start = Unallocated;
    }
    for (ULONG done = 0; done < tableEntries;) {
        BYTE chunk[SectorBytes];
        const ULONG count =
            tableEntries - done < SectorBytes / 4 ? tableEntries - done : SectorBytes / 4;
        const USHORT result = file->Read(tableAt + static_cast<Offset>(done) * 4, chunk, count * 4);
        if (result != NO_ERROR) {
            return result;
        }
        for (ULONG at = 0; at < count * 4; at += 4) {
            const ULONG sector = Big32(chunk + at);
            const Offset start = static_cast<Offset>(sector) * SectorBytes;
            const Offset stretch = start / span;
            if (sector == Unallocated || start + span > dataEnd || stretch < first ||
                stretch - first > PassStretches) {
                continue;
            }
            const ULONG slot = static_cast<ULONG>(stretch - first);
            const bool apart = FarFrom(startIn[slot], start, span) &&
                               (slot == 0 || FarFrom(startIn[slot - 1], start, span)) &&
                               (slot == PassStretches || FarFrom(startIn[slot + 1], start, span));
            if (!apart) {
                return Damaged("two VHD blocks share a sector");
            }
            startIn[slot] = sector;
        }
        done += count;
    }
    return NO_ERROR;
}

// --- Finding a block -------------------------------------------------------------

// The sector where the block's bitmap starts, or Unallocated; an entry
// that points outside the data area is damage.
USHORT DynamicVhd::BlockSector(ULONG block, ULONG* sector)
{
    if (known && block == knownBlock) {
        *sector = knownSector;
        return NO_ERROR;
    }
    BYTE entry[4];
    USHORT result = file->Read(tableAt + static_cast<Offset>(block) * 4, entry, 4);
    if (result != NO_ERROR) {
        return result;
    }
    *sector = Big32(entry);
    if (*sector == Unallocated) {
        return NO_ERROR;
    }
    const Offset start = static_cast<Offset>(*sector) * SectorBytes;
    const Offset end = start + bitmapSize + blockSize;
    const Offset tableEnd = tableAt + RoundUp(static_cast<Offset>(tableEntries) * 4, SectorBytes);
    if (start < VhdFooterSize || end > dataEnd || Overlap(start, end, tableAt, tableEnd) ||
        Overlap(start, end, headerAt, headerAt + HeaderSize)) {
        return Damaged("a VHD block table entry points outside the data");
    }
    known = true;
    knownBlock = block;
    knownSector = *sector;
    return NO_ERROR;
}

// --- Reading and writing ---------------------------------------------------------

USHORT DynamicVhd::Read(Offset offset, void* into, ULONG length)
{
    if (file == nullptr || offset > diskSize || length > diskSize - offset) {
        return ERROR_READ_FAULT;
    }
    BYTE* to = static_cast<BYTE*>(into);
    while (length > 0) {
        const ULONG block = static_cast<ULONG>(offset / blockSize);
        const ULONG within = static_cast<ULONG>(offset % blockSize);
        const ULONG count = length < blockSize - within ? length : blockSize - within;
        ULONG sector = 0;
        USHORT result = BlockSector(block, &sector);
        if (result != NO_ERROR) {
            return result;
        }
        if (sector == Unallocated) {
            ZeroBytes(to, count);
        } else {
            result = file->Read(static_cast<Offset>(sector) * SectorBytes + bitmapSize + within, to,
                                count);
            if (result != NO_ERROR) {
                return result;
            }
        }
        offset += count;
        to += count;
        length -= count;
    }
    return NO_ERROR;
}

USHORT DynamicVhd::Write(Offset offset, const void* from, ULONG length)
{
    if (file == nullptr || offset > diskSize || length > diskSize - offset) {
        return ERROR_WRITE_FAULT;
    }
    const BYTE* data = static_cast<const BYTE*>(from);
    while (length > 0) {
        const ULONG block = static_cast<ULONG>(offset / blockSize);
        const ULONG within = static_cast<ULONG>(offset % blockSize);
        const ULONG count = length < blockSize - within ? length : blockSize - within;
        ULONG sector = 0;
        USHORT result = BlockSector(block, &sector);
        if (result == NO_ERROR) {
            result = sector == Unallocated ? Allocate(block, within, data, count)
                                           : WriteInBlock(sector, within, data, count);
        }
        if (result != NO_ERROR) {
            return result;
        }
        offset += count;
        data += count;
        length -= count;
    }
    return NO_ERROR;
}

USHORT DynamicVhd::Flush()
{
    return file == nullptr ? ERROR_WRITE_FAULT : file->Flush();
}

// The data first, then the bitmap bits that say it was written; sectors
// written before need neither the bits nor the flush between.
USHORT DynamicVhd::WriteInBlock(ULONG sector, ULONG within, const BYTE* from, ULONG length)
{
    const Offset bitmapAt = static_cast<Offset>(sector) * SectorBytes;
    const ULONG first = within / SectorBytes;
    const ULONG last = (within + length - 1) / SectorBytes;
    bool marked = false;
    USHORT result = MarkWritten(bitmapAt, first, last, false, &marked);
    if (result == NO_ERROR) {
        result = file->Write(bitmapAt + bitmapSize + within, from, length);
    }
    if (result == NO_ERROR && !marked) {
        result = file->Flush();
        if (result == NO_ERROR) {
            result = MarkWritten(bitmapAt, first, last, true, &marked);
        }
    }
    return result;
}

// Whether the bits of sectors first..last (the first sector is the top bit
// of the first byte) are all set; with set, sets them, writing only the
// bytes that change.
USHORT DynamicVhd::MarkWritten(Offset bitmapAt, ULONG firstSector, ULONG lastSector, bool set,
                               bool* marked)
{
    *marked = true;
    ULONG byte = firstSector / 8;
    const ULONG lastByte = lastSector / 8;
    while (byte <= lastByte) {
        BYTE chunk[SectorBytes];
        const ULONG count = lastByte - byte + 1 < SectorBytes ? lastByte - byte + 1 : SectorBytes;
        USHORT result = file->Read(bitmapAt + byte, chunk, count);
        if (result != NO_ERROR) {
            return result;
        }
        bool changed = false;
        for (ULONG i = 0; i < count; ++i) {
            for (ULONG bit = 0; bit < 8; ++bit) {
                const ULONG s = (byte + i) * 8 + bit;
                const BYTE mask = static_cast<BYTE>(0x80U >> bit);
                if (s >= firstSector && s <= lastSector && (chunk[i] & mask) == 0) {
                    chunk[i] = static_cast<BYTE>(chunk[i] | mask);
                    changed = true;
                    *marked = false;
                }
            }
        }
        if (changed && set) {
            result = file->Write(bitmapAt + byte, chunk, count);
            if (result != NO_ERROR) {
                return result;
            }
        }
        byte += count;
    }
    return NO_ERROR;
}

// --- Growing the file by a block -------------------------------------------------

// The steps of growth: the footer written past the new block, where the
// file's end will be, and made durable; then the bitmap (every sector
// marked written: the block is filled whole, its zeros too, so no later
// write in it needs the bitmap or a flush), the block, over the footer
// that was the end, and the table entry, which the caller's next flush
// makes durable with them. Stopped at any point, the file ends with a
// footer; an entry that lands before its block reads as zeros (the
// file's room past the old end holds nothing else), as the block did
// before. A step that fails puts the footer back at the old end and cuts
// the file there.
USHORT DynamicVhd::Allocate(ULONG block, ULONG within, const BYTE* from, ULONG length)
{
    const Offset bitmapAt = RoundUp(dataEnd, SectorBytes);
    const Offset blockAt = bitmapAt + bitmapSize;
    const Offset end = blockAt + blockSize;
    if (bitmapAt / SectorBytes >= Unallocated) {
        return ERROR_DISK_FULL;
    }
    USHORT result = file->Write(end, footer, VhdFooterSize);
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    if (result == NO_ERROR) {
        result = WriteBitmap(bitmapAt);
    }
    if (result == NO_ERROR) {
        result = WriteZeros(blockAt, within);
    }
    if (result == NO_ERROR) {
        result = file->Write(blockAt + within, from, length);
    }
    if (result == NO_ERROR) {
        result = WriteZeros(blockAt + within + length, blockSize - within - length);
    }
    if (result != NO_ERROR) {
        PutFooterBack();
        return result;
    }
    // The footer is at the new end from here on, whatever follows.
    dataEnd = end;
    BYTE entry[4];
    PutBig32(entry, static_cast<ULONG>(bitmapAt / SectorBytes));
    // Whether or not the entry's write lands, the entry is read afresh.
    known = false;
    return file->Write(tableAt + static_cast<Offset>(block) * 4, entry, 4);
}

// After a failed growth: the footer where the file ended before, and the
// file cut after it. Written before the cut, so that the file ends with a
// footer between the two as well. Nothing better can be done if these
// fail too: the copy at offset 0 still stands in for the footer.
void DynamicVhd::PutFooterBack()
{
    if (file->Write(dataEnd, footer, VhdFooterSize) == NO_ERROR &&
        file->Truncate(dataEnd + VhdFooterSize) == NO_ERROR) {
        file->Flush();
    }
}

USHORT DynamicVhd::WriteZeros(Offset at, Offset length)
{
    while (length > 0) {
        const ULONG count = length < sizeof Zeros ? static_cast<ULONG>(length) : sizeof Zeros;
        USHORT result = file->Write(at, Zeros, count);
        if (result != NO_ERROR) {
            return result;
        }
        at += count;
        length -= count;
    }
    return NO_ERROR;
}

USHORT DynamicVhd::WriteBitmap(Offset at)
{
    BYTE chunk[SectorBytes];
    for (ULONG i = 0; i < SectorBytes; ++i) {
        chunk[i] = 0xFF;
    }
    for (ULONG done = 0; done < bitmapSize; done += SectorBytes) {
        USHORT result = file->Write(at + done, chunk, SectorBytes);
        if (result != NO_ERROR) {
            return result;
        }
    }
    return NO_ERROR;
}

} // namespace disk

#include "platform/hosted/volume/vhd.h"

#include "platform/hosted/volume/bytes.h"

namespace volume {
namespace {

constexpr ULONG SECTOR = 512;
constexpr ULONG HEADER_SIZE = 1024;
constexpr ULONG UNALLOCATED = 0xFFFFFFFFUL;
// A bigger block would make the bitmap of one block too big to reason
// about; the tools that make these files use 2 MiB.
constexpr ULONG LARGEST_BLOCK = 1UL << 28;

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

USHORT Damaged(const char* problem)
{
    SetProblem(problem);
    return ERROR_IMAGE_DAMAGED;
}

const BYTE zeros[4096] = {};

} // namespace

bool IsVhdFooter(const BYTE* footer)
{
    return SameBytes(footer, "conectix", 8) &&
           Checksum(footer, VHD_FOOTER_SIZE, 64) == Big32(footer + 64);
}

USHORT DynamicVhd::Open(BlockDevice& image, const BYTE* checkedFooter, Offset footerAt,
                        bool footerAtEnd)
{
    file = nullptr;
    known = false;
    for (ULONG i = 0; i < VHD_FOOTER_SIZE; ++i) {
        footer[i] = checkedFooter[i];
    }
    // Blocks lie below the footer; without a footer at the end (a stopped
    // allocation), below the file's last whole sector, where a new block
    // goes with no gap before it.
    dataEnd = footerAtEnd ? footerAt : image.Size() / SECTOR * SECTOR;
    diskSize = Big64(footer + 48);
    headerAt = Big64(footer + 16);
    if (headerAt < VHD_FOOTER_SIZE || headerAt > dataEnd || dataEnd - headerAt < HEADER_SIZE) {
        return Damaged("the VHD's dynamic header lies outside the file");
    }
    BYTE header[HEADER_SIZE];
    USHORT result = image.Read(headerAt, header, HEADER_SIZE);
    if (result != NO_ERROR) {
        return result;
    }
    if (!SameBytes(header, "cxsparse", 8) ||
        Checksum(header, HEADER_SIZE, 36) != Big32(header + 36)) {
        return Damaged("the VHD's dynamic header is damaged");
    }
    tableAt = Big64(header + 16);
    tableEntries = Big32(header + 28);
    blockSize = Big32(header + 32);
    if (!IsPowerOfTwo(blockSize) || blockSize < SECTOR || blockSize > LARGEST_BLOCK) {
        return Damaged("the VHD's block size is impossible");
    }
    const ULONG sectorsPerBlock = blockSize / SECTOR;
    bitmapSize = static_cast<ULONG>(RoundUp((sectorsPerBlock + 7) / 8, SECTOR));
    if (static_cast<Offset>(tableEntries) * blockSize < diskSize) {
        return Damaged("the VHD's block table is too short for its disk");
    }
    const Offset tableEnd = tableAt + RoundUp(static_cast<Offset>(tableEntries) * 4, SECTOR);
    if (tableAt < VHD_FOOTER_SIZE || tableAt > dataEnd || tableEnd > dataEnd ||
        Overlap(tableAt, tableEnd, headerAt, headerAt + HEADER_SIZE)) {
        return Damaged("the VHD's block table lies outside the file");
    }
    file = &image;
    return NO_ERROR;
}

// The sector where the block's bitmap starts, or UNALLOCATED; an entry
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
    if (*sector == UNALLOCATED) {
        return NO_ERROR;
    }
    const Offset start = static_cast<Offset>(*sector) * SECTOR;
    const Offset end = start + bitmapSize + blockSize;
    const Offset tableEnd = tableAt + RoundUp(static_cast<Offset>(tableEntries) * 4, SECTOR);
    if (start < VHD_FOOTER_SIZE || end > dataEnd || Overlap(start, end, tableAt, tableEnd) ||
        Overlap(start, end, headerAt, headerAt + HEADER_SIZE)) {
        return Damaged("a VHD block table entry points outside the data");
    }
    known = true;
    knownBlock = block;
    knownSector = *sector;
    return NO_ERROR;
}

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
        if (sector == UNALLOCATED) {
            for (ULONG i = 0; i < count; ++i) {
                to[i] = 0;
            }
        } else {
            result =
                file->Read(static_cast<Offset>(sector) * SECTOR + bitmapSize + within, to, count);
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
            result = sector == UNALLOCATED ? Allocate(block, within, data, count)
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
    const Offset bitmapAt = static_cast<Offset>(sector) * SECTOR;
    const ULONG first = within / SECTOR;
    const ULONG last = (within + length - 1) / SECTOR;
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
        BYTE chunk[SECTOR];
        const ULONG count = lastByte - byte + 1 < SECTOR ? lastByte - byte + 1 : SECTOR;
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

// Bitmap and block go where the footer was, the footer after them; only
// once both are durable does the table point at the block. Stopped before
// that, the image reads as it did: the footer's copy at offset 0 stands in
// for a footer overwritten at the end.
USHORT DynamicVhd::Allocate(ULONG block, ULONG within, const BYTE* from, ULONG length)
{
    const Offset bitmapAt = RoundUp(dataEnd, SECTOR);
    const Offset blockAt = bitmapAt + bitmapSize;
    const Offset end = blockAt + blockSize;
    if (bitmapAt / SECTOR >= UNALLOCATED) {
        return ERROR_DISK_FULL;
    }
    USHORT result = WriteBitmap(bitmapAt, within / SECTOR, (within + length - 1) / SECTOR);
    if (result == NO_ERROR) {
        result = WriteZeros(blockAt, within);
    }
    if (result == NO_ERROR) {
        result = file->Write(blockAt + within, from, length);
    }
    if (result == NO_ERROR) {
        result = WriteZeros(blockAt + within + length, blockSize - within - length);
    }
    if (result == NO_ERROR) {
        result = file->Write(end, footer, VHD_FOOTER_SIZE);
    }
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    if (result != NO_ERROR) {
        return result;
    }
    // The footer is at the new end from here on, whatever follows.
    dataEnd = end;
    BYTE entry[4];
    PutBig32(entry, static_cast<ULONG>(bitmapAt / SECTOR));
    // Whether or not the entry's write lands, the entry is read afresh.
    known = false;
    result = file->Write(tableAt + static_cast<Offset>(block) * 4, entry, 4);
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    return result;
}

USHORT DynamicVhd::WriteZeros(Offset at, Offset length)
{
    while (length > 0) {
        const ULONG count = length < sizeof zeros ? static_cast<ULONG>(length) : sizeof zeros;
        USHORT result = file->Write(at, zeros, count);
        if (result != NO_ERROR) {
            return result;
        }
        at += count;
        length -= count;
    }
    return NO_ERROR;
}

USHORT DynamicVhd::WriteBitmap(Offset at, ULONG firstSector, ULONG lastSector)
{
    for (ULONG done = 0; done < bitmapSize; done += SECTOR) {
        BYTE chunk[SECTOR];
        for (ULONG i = 0; i < SECTOR; ++i) {
            BYTE value = 0;
            for (ULONG bit = 0; bit < 8; ++bit) {
                const ULONG s = (done + i) * 8 + bit;
                if (s >= firstSector && s <= lastSector) {
                    value = static_cast<BYTE>(value | 0x80U >> bit);
                }
            }
            chunk[i] = value;
        }
        USHORT result = file->Write(at + done, chunk, SECTOR);
        if (result != NO_ERROR) {
            return result;
        }
    }
    return NO_ERROR;
}

} // namespace volume

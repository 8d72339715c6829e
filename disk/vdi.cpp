// SPDX-License-Identifier: MIT
// The VDI block device.
//
// Sections: the header's checks; the map's checks; reading and writing
// through the map, the first write giving the image a new modification
// UUID; allocating a block.
//
// A new block takes the index the header's count of allocated blocks
// gives. Its data is made durable first, then the raised count, then the
// map entry: stopped anywhere, the image reads as before, and the worst
// left is the last block counted but not in the map, which the next
// allocation takes again. Raising the count after the entry would let the
// next allocation hand out a block the map already uses.
#include "disk/vdi.h"

#include "disk/bytes.h"

namespace disk {
namespace {

constexpr ULONG SectorBytes = 512;
constexpr ULONG Signature = 0xBEDA107FUL;
constexpr ULONG Version1Dot0 = 0x00010000UL;
constexpr ULONG Version1Dot1 = 0x00010001UL;
constexpr ULONG SmallestHeader = 0x180; // counted from 0x48
constexpr ULONG HeaderEnd = 0x48 + SmallestHeader;
constexpr ULONG AllocatedField = 0x184;
constexpr ULONG ModificationField = 0x198;
constexpr ULONG NormalImage = 1;
constexpr ULONG FixedImage = 2;
constexpr ULONG UndoImage = 3;
constexpr ULONG DifferencingImage = 4;
constexpr ULONG FreeBlock = 0xFFFFFFFFUL;
constexpr ULONG ZeroBlock = 0xFFFFFFFEUL;
constexpr ULONG SmallestBlock = 1UL << 17;
constexpr ULONG LargestBlock = 1UL << 27;

bool IsZero(const BYTE* at, ULONG length)
{
    for (ULONG i = 0; i < length; ++i) {
        if (at[i] != 0) {
            return false;
        }
    }
    return true;
}

bool InFile(ULONG entry)
{
    return entry != FreeBlock && entry != ZeroBlock;
}

const BYTE Zeros[4096] = {};

} // namespace

bool IsVdiHeader(const BYTE* head, ULONG length)
{
    return length >= 0x48 && Little32(head + 0x40) == Signature;
}

// --- The header --------------------------------------------------------------

USHORT Vdi::Open(BlockDevice& image, Problem& problem)
{
    RecordProblemsIn(problem);
    file = nullptr;
    known = false;
    written = false;
    if (image.Size() < HeaderEnd) {
        return Damaged("the VDI's header is cut short");
    }
    BYTE header[HeaderEnd];
    USHORT result = image.Read(0, header, HeaderEnd);
    if (result != NO_ERROR) {
        return result;
    }
    result = CheckHeader(header, image.Size());
    if (result != NO_ERROR) {
        return result;
    }
    file = &image;
    result = CheckMap();
    if (result != NO_ERROR) {
        file = nullptr;
    }
    return result;
}

USHORT Vdi::CheckHeader(const BYTE* header, Offset fileSize)
{
    const ULONG version = Little32(header + 0x44);
    if (!IsVdiHeader(header, HeaderEnd) || (version != Version1Dot1 && version != Version1Dot0)) {
        return Damaged("the VDI's version is not one this program reads");
    }
    const ULONG type = Little32(header + 0x4C);
    if (type == DifferencingImage || !IsZero(header + 0x1A8, 16)) {
        return Damaged("a differencing VDI, whose parent this program does not read");
    }
    if (type == UndoImage) {
        return Damaged("an undo VDI, which this program does not write");
    }
    if (type != NormalImage && type != FixedImage) {
        return Damaged("the VDI's image type is unknown");
    }
    fixed = type == FixedImage;
    mapAt = Little32(header + 0x154);
    dataAt = Little32(header + 0x158);
    diskSize = Little64(header + 0x170) / SectorBytes * SectorBytes;
    blockSize = Little32(header + 0x178);
    blockExtra = Little32(header + 0x17C);
    blocks = Little32(header + 0x180);
    allocated = Little32(header + AllocatedField);
    if (Little32(header + 0x48) < SmallestHeader || mapAt < HeaderEnd) {
        return Damaged("the VDI's header is cut short");
    }
    if (!IsPowerOfTwo(blockSize) || blockSize < SmallestBlock || blockSize > LargestBlock ||
        (blockExtra != 0 && (!IsPowerOfTwo(blockExtra) || blockExtra > LargestBlock))) {
        return Damaged("the VDI's block size is impossible");
    }
    if (blocks == 0 || blocks >= ZeroBlock || diskSize == 0 ||
        static_cast<Offset>(blocks) * blockSize < diskSize ||
        static_cast<Offset>(blocks - 1) * blockSize >= diskSize) {
        return Damaged("the VDI's count of blocks does not fit its disk");
    }
    if (allocated > blocks) {
        return Damaged("the VDI has more blocks allocated than its disk has");
    }
    if (allocated > MostAllocated) {
        return Damaged("the VDI has more blocks allocated than this program checks");
    }
    if (dataAt < mapAt + static_cast<Offset>(blocks) * 4 || BlocksEnd(allocated) > fileSize) {
        return Damaged("the VDI's blocks lie outside the file");
    }
    return NO_ERROR;
}

// --- The map -------------------------------------------------------------------

// Every entry, once: a block the map places twice would take the writes
// of two parts of the disk.
USHORT Vdi::CheckMap()
{
    for (ULONG i = 0; i < sizeof used; ++i) {
        used[i] = 0;
    }
    for (ULONG first = 0; first < blocks; first += SectorBytes / 4) {
        BYTE chunk[SectorBytes];
        const ULONG count = blocks - first < SectorBytes / 4 ? blocks - first : SectorBytes / 4;
        USHORT result = file->Read(mapAt + static_cast<Offset>(first) * 4, chunk, count * 4);
        if (result != NO_ERROR) {
            return result;
        }
        for (ULONG at = 0; at < count * 4; at += 4) {
            const ULONG entry = Little32(&chunk[at]);
            if (!InFile(entry)) {
                continue;
            }
            if (entry >= allocated) {
                return Damaged("a VDI block map entry points past the allocated blocks");
            }
            const BYTE bit = static_cast<BYTE>(1U << (entry % 8));
            if ((used[entry / 8] & bit) != 0) {
                return Damaged("two VDI block map entries point at one block");
            }
            used[entry / 8] = static_cast<BYTE>(used[entry / 8] | bit);
        }
    }
    lastUnused = allocated > 0 && !Used(allocated - 1);
    return NO_ERROR;
}

bool Vdi::Used(ULONG index) const
{
    return (used[index / 8] & 1U << (index % 8)) != 0;
}

// --- Reading and writing ----------------------------------------------------------

// Where the first count blocks end, and where the data of a block starts.
Offset Vdi::BlocksEnd(ULONG count) const
{
    return dataAt + static_cast<Offset>(count) * (static_cast<Offset>(blockSize) + blockExtra);
}

Offset Vdi::BlockAt(ULONG index) const
{
    return BlocksEnd(index) + blockExtra;
}

// The block's index in the file, or FreeBlock for one that reads as
// zeros. Open checked every entry; an entry changed since is checked
// again.
USHORT Vdi::BlockIndex(ULONG block, ULONG* index)
{
    if (known && block == knownBlock) {
        *index = knownIndex;
        return NO_ERROR;
    }
    BYTE entry[4];
    USHORT result = file->Read(mapAt + static_cast<Offset>(block) * 4, entry, 4);
    if (result != NO_ERROR) {
        return result;
    }
    *index = InFile(Little32(entry)) ? Little32(entry) : FreeBlock;
    if (*index != FreeBlock && *index >= allocated) {
        return Damaged("a VDI block map entry points past the allocated blocks");
    }
    known = true;
    knownBlock = block;
    knownIndex = *index;
    return NO_ERROR;
}

USHORT Vdi::Read(Offset offset, void* into, ULONG length)
{
    if (file == nullptr || offset > diskSize || length > diskSize - offset) {
        return ERROR_READ_FAULT;
    }
    BYTE* to = static_cast<BYTE*>(into);
    while (length > 0) {
        const ULONG block = static_cast<ULONG>(offset / blockSize);
        const ULONG within = static_cast<ULONG>(offset % blockSize);
        const ULONG count = length < blockSize - within ? length : blockSize - within;
        ULONG index = 0;
        USHORT result = BlockIndex(block, &index);
        if (result != NO_ERROR) {
            return result;
        }
        if (index == FreeBlock) {
            ZeroBytes(to, count);
        } else {
            result = file->Read(BlockAt(index) + within, to, count);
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

USHORT Vdi::Write(Offset offset, const void* from, ULONG length)
{
    if (file == nullptr || offset > diskSize || length > diskSize - offset) {
        return ERROR_WRITE_FAULT;
    }
    if (!written) {
        const USHORT result = ChangeModificationId();
        if (result != NO_ERROR) {
            return result;
        }
        written = true;
    }
    const BYTE* data = static_cast<const BYTE*>(from);
    while (length > 0) {
        const ULONG block = static_cast<ULONG>(offset / blockSize);
        const ULONG within = static_cast<ULONG>(offset % blockSize);
        const ULONG count = length < blockSize - within ? length : blockSize - within;
        ULONG index = 0;
        USHORT result = BlockIndex(block, &index);
        if (result == NO_ERROR) {
            result = index == FreeBlock ? Allocate(block, within, data, count)
                                        : file->Write(BlockAt(index) + within, data, count);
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

USHORT Vdi::Flush()
{
    return file == nullptr ? ERROR_WRITE_FAULT : file->Flush();
}

// A differencing image made from this one keeps the modification UUID it
// saw: a new one before the first change, durable before it, tells that
// this image changed under it. One more, as a 128-bit number, never zero.
USHORT Vdi::ChangeModificationId()
{
    BYTE id[16];
    USHORT result = file->Read(ModificationField, id, sizeof id);
    if (result != NO_ERROR) {
        return result;
    }
    for (ULONG i = sizeof id; i-- > 0;) {
        const bool carried = id[i] == 0xFF;
        id[i] = static_cast<BYTE>(id[i] + 1);
        if (!carried) {
            break;
        }
    }
    if (IsZero(id, sizeof id)) {
        id[15] = 1;
    }
    result = file->Write(ModificationField, id, sizeof id);
    return result == NO_ERROR ? file->Flush() : result;
}

// --- Allocating ---------------------------------------------------------------------

USHORT Vdi::Allocate(ULONG block, ULONG within, const BYTE* from, ULONG length)
{
    if (!lastUnused && (allocated >= blocks || allocated >= MostAllocated)) {
        return Damaged("the VDI has no block left to allocate");
    }
    const ULONG index = lastUnused ? allocated - 1 : allocated;
    const Offset at = BlockAt(index);
    USHORT result = WriteZeros(at - blockExtra, blockExtra + static_cast<Offset>(within));
    if (result == NO_ERROR) {
        result = file->Write(at + within, from, length);
    }
    if (result == NO_ERROR) {
        result = WriteZeros(at + within + length, blockSize - within - length);
    }
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    BYTE field[4];
    PutLittle32(field, index + 1);
    if (result == NO_ERROR && index == allocated) {
        result = file->Write(AllocatedField, field, 4);
        if (result == NO_ERROR) {
            result = file->Flush();
        }
    }
    if (result != NO_ERROR) {
        return result;
    }
    // The count is raised from here on, and the block is taken, whether
    // or not the entry lands.
    allocated = index + 1;
    lastUnused = false;
    known = false;
    // The entry needs no flush of its own: the next step's flush makes it
    // durable, and lost, it leaves the counted block unused.
    PutLittle32(field, index);
    return file->Write(mapAt + static_cast<Offset>(block) * 4, field, 4);
}

USHORT Vdi::WriteZeros(Offset at, Offset length)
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

} // namespace disk

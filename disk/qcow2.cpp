// SPDX-License-Identifier: MIT
// The qcow2 driver. Sections: the header and what is refused; one use for
// each cluster; the file's bytes (reads past its end give zeros, writes
// past it fill the gap); table entries; finding a guest cluster;
// refcounts; reading; writing into a cluster; allocating clusters, L2
// tables, refcount blocks and a larger refcount table.
#include "disk/qcow2.h"

#include "disk/bytes.h"

namespace disk {
namespace {

constexpr unsigned long long Copied = 1ULL << 63;
constexpr unsigned long long Compressed = 1ULL << 62;
constexpr unsigned long long ReadsAsZeros = 1ULL;
constexpr unsigned long long OffsetMask = 0x00FFFFFFFFFFFE00ULL;
constexpr unsigned long long L1Reserved = 0x7F000000000001FFULL;
constexpr unsigned long long L2Reserved = 0x3F000000000001FEULL;
constexpr unsigned long long RefcountReserved = 0x1FFULL;

constexpr unsigned long long Dirty = 1ULL << 0;
constexpr unsigned long long Corrupt = 1ULL << 1;
constexpr unsigned long long DataFile = 1ULL << 2;
constexpr unsigned long long ExtendedL2 = 1ULL << 4;
constexpr unsigned long long KnownIncompatible = (1ULL << 5) - 1;

constexpr ULONG Version2Header = 72;
constexpr ULONG Version3Header = 104;
constexpr unsigned SmallestClusterBits = 9;
constexpr unsigned LargestClusterBits = 21;
// QEMU's own limits on the tables it makes.
constexpr Offset LargestL1 = 32ULL << 20;
constexpr Offset LargestRefcountTable = 8ULL << 20;
constexpr Offset LargestDisk = 1ULL << 55;
// Clusters past the end of the file counted in use (left by stopped
// allocations) that a new cluster may step over; more is damage, not a
// reason to grow the file by gigabytes.
constexpr ULONG MostSkipped = 64;

constexpr ULONG PieceBytes = 512;

const BYTE Zeros[65536] = {};

Offset RoundUp(Offset value, Offset unit)
{
    return (value + unit - 1) / unit * unit;
}

bool Overlap(Offset aStart, Offset aLength, Offset bStart, Offset bLength)
{
    return aLength != 0 && bLength != 0 && aStart < bStart + bLength && bStart < aStart + aLength;
}

} // namespace

bool IsQcow2(const BYTE* head, ULONG length)
{
    return length >= 4 && SameBytes(head, "QFI\xFB", 4);
}

// --- The header and what is refused ------------------------------------------

USHORT Qcow2::Open(BlockDevice& image, Problem& problem)
{
    RecordProblemsIn(problem);
    file = nullptr;
    refusal = nullptr;
    othersMayServe = false;
    autoclear = 0;
    l1Piece.at = 0;
    l2Piece.at = 0;
    refTablePiece.at = 0;
    countPiece.at = 0;
    for (Offset& known : writable) {
        known = 0;
    }
    BYTE header[Version3Header];
    const Offset size = image.Size();
    if (size < Version2Header) {
        return Damaged("the qcow2 header is cut short");
    }
    const ULONG length = size < Version3Header ? static_cast<ULONG>(size) : Version3Header;
    USHORT result = image.Read(0, header, length);
    if (result != NO_ERROR) {
        return result;
    }
    file = &image;
    result = CheckHeader(header, length);
    if (result == NO_ERROR && refusal == nullptr) {
        result = CheckClusters();
    }
    if (result != NO_ERROR || refusal != nullptr) {
        file = nullptr;
    }
    return result;
}

USHORT Qcow2::Refuse(const char* what, bool servable)
{
    refusal = what;
    othersMayServe = servable;
    return NO_ERROR;
}

USHORT Qcow2::CheckHeader(const BYTE* header, ULONG length)
{
    const ULONG version = Big32(header + 4);
    if (version != 2 && version != 3) {
        return Refuse("a version other than 2 or 3", false);
    }
    if (version == 3 && length < Version3Header) {
        return Damaged("the qcow2 header is cut short");
    }
    clusterBits = Big32(header + 20);
    if (clusterBits < SmallestClusterBits || clusterBits > LargestClusterBits) {
        return Damaged("the qcow2 cluster size is impossible");
    }
    clusterSize = static_cast<ULONG>(1) << clusterBits;
    const unsigned long long incompatible = version == 3 ? Big64(header + 72) : 0;
    autoclear = version == 3 ? Big64(header + 88) : 0;
    const ULONG refcountOrder = version == 3 ? Big32(header + 96) : 4;
    const ULONG headerLength = version == 3 ? Big32(header + 100) : Version2Header;
    if (version == 3 &&
        (headerLength < Version3Header || headerLength % 8 != 0 || headerLength > clusterSize)) {
        return Damaged("the qcow2 header's length is impossible");
    }
    // The refusals first, the worst first: nothing more of such an image
    // is read.
    if ((incompatible & ~KnownIncompatible) != 0) {
        return Refuse("unknown incompatible features", false);
    }
    if ((incompatible & Corrupt) != 0) {
        return Refuse("the corrupt bit set", false);
    }
    if ((incompatible & Dirty) != 0) {
        return Refuse("the dirty bit set", false);
    }
    if ((incompatible & DataFile) != 0) {
        return Refuse("an external data file", false);
    }
    if (Big32(header + 32) != 0) {
        return Refuse("encryption", false);
    }
    if (Big64(header + 8) != 0) {
        return Refuse("a backing file", false);
    }
    if ((incompatible & ExtendedL2) != 0) {
        return Refuse("extended L2 entries", false);
    }
    if (refcountOrder != 4) {
        return Refuse("refcounts other than 16 bits", false);
    }
    if (Big32(header + 60) != 0) {
        return Refuse("an internal snapshot", true);
    }

    diskSize = Big64(header + 24);
    l2Entries = clusterSize / 8;
    refBlockEntries = clusterSize / 2;
    l1Entries = Big32(header + 36);
    l1At = Big64(header + 40);
    refTableAt = Big64(header + 48);
    refTableClusters = Big32(header + 56);
    refTableEntries = static_cast<Offset>(refTableClusters) * clusterSize / 8;
    const Offset fileSize = file->Size();
    if (diskSize > LargestDisk) {
        return Damaged("the qcow2 disk is impossibly large");
    }
    const Offset clusters = RoundUp(diskSize, clusterSize) / clusterSize;
    if (l1Entries < RoundUp(clusters, l2Entries) / l2Entries || l1Entries * 8 > LargestL1) {
        return Damaged("the qcow2 L1 table does not fit its disk");
    }
    if (l1At % clusterSize != 0 || l1At == 0 || l1At > fileSize) {
        return Damaged("the qcow2 L1 table lies outside the file");
    }
    const Offset refTableLength = static_cast<Offset>(refTableClusters) * clusterSize;
    if (refTableAt % clusterSize != 0 || refTableAt == 0 || refTableAt > fileSize ||
        refTableClusters == 0 || refTableLength > LargestRefcountTable) {
        return Damaged("the qcow2 refcount table lies outside the file");
    }
    if (Overlap(l1At, l1Entries * 8, refTableAt, refTableLength)) {
        return Damaged("the qcow2 L1 and refcount tables overlap");
    }
    return NO_ERROR;
}

// --- One use for each cluster ------------------------------------------------

// A cluster is the header's, part of the L1 or refcount table, a refcount
// block, an L2 table or one guest cluster's data: one with two uses would
// take the writes of both. One bit for each cluster of the file, in passes
// of as many clusters as the bits hold: the tables alone, then the data
// clusters alone, then the tables over the data. The first pass also
// finds compressed clusters; an entry this driver refuses when it is used
// is left to that.
USHORT Qcow2::CheckClusters()
{
    const Offset clusters = RoundUp(file->Size(), clusterSize) / clusterSize;
    Offset first = 0;
    do {
        seen.Start(first);
        USHORT result = MarkTables("two qcow2 tables share a cluster");
        seen.Start(first);
        if (result == NO_ERROR) {
            result = MarkDataClusters();
        }
        if (result == NO_ERROR && refusal == nullptr) {
            result = MarkTables("a qcow2 data cluster is also one of its tables");
        }
        if (result != NO_ERROR || refusal != nullptr) {
            return result;
        }
        first += PassBits::Length;
    } while (first < clusters);
    return NO_ERROR;
}

// The header's cluster, the L1 and refcount tables, every refcount block
// and every L2 table.
USHORT Qcow2::MarkTables(const char* shared)
{
    bool apart = seen.Mark(0);
    const Offset l1Clusters = RoundUp(l1Entries * 8, clusterSize) / clusterSize;
    for (Offset i = 0; i < l1Clusters; ++i) {
        apart = apart && seen.Mark(l1At / clusterSize + i);
    }
    for (Offset i = 0; i < refTableClusters; ++i) {
        apart = apart && seen.Mark(refTableAt / clusterSize + i);
    }
    const Offset fileSize = file->Size();
    const Offset refTableLength = refTableEntries * 8;
    for (Offset done = 0; apart && done < refTableLength; done += sizeof scratch) {
        const ULONG count = refTableLength - done < sizeof scratch
                                ? static_cast<ULONG>(refTableLength - done)
                                : sizeof scratch;
        const USHORT result = Get(refTableAt + done, scratch, count);
        if (result != NO_ERROR) {
            return result;
        }
        for (ULONG at = 0; at < count; at += 8) {
            const unsigned long long entry = Big64(scratch + at);
            if (entry != 0 && (entry & RefcountReserved) == 0 && entry % clusterSize == 0 &&
                entry < fileSize) {
                apart = apart && seen.Mark(entry / clusterSize);
            }
        }
    }
    const Offset tables =
        RoundUp(RoundUp(diskSize, clusterSize) / clusterSize, l2Entries) / l2Entries;
    for (Offset i = 0; apart && i < tables; ++i) {
        Offset l2At = 0;
        bool copied = false;
        const USHORT result = L2Table(i * l2Entries, &l2At, &copied);
        if (result != NO_ERROR) {
            return result;
        }
        apart = l2At == 0 || seen.Mark(l2At / clusterSize);
    }
    return apart ? NO_ERROR : Damaged(shared);
}

// The clusters the L2 entries name. Any compressed cluster refuses the
// image: rewriting one would need its host clusters, which others share,
// freed with care.
USHORT Qcow2::MarkDataClusters()
{
    const Offset clusters = RoundUp(diskSize, clusterSize) / clusterSize;
    const Offset tables = RoundUp(clusters, l2Entries) / l2Entries;
    const Offset fileSize = file->Size();
    const ULONG chunk = clusterSize < sizeof scratch ? clusterSize : sizeof scratch;
    for (Offset i = 0; i < tables; ++i) {
        Offset l2At = 0;
        bool copied = false;
        USHORT result = L2Table(i * l2Entries, &l2At, &copied);
        if (result != NO_ERROR) {
            return result;
        }
        for (Offset done = 0; l2At != 0 && done < clusterSize; done += chunk) {
            result = Get(l2At + done, scratch, chunk);
            if (result != NO_ERROR) {
                return result;
            }
            for (ULONG at = 0; at < chunk; at += 8) {
                const unsigned long long entry = Big64(scratch + at);
                const Offset host = entry & OffsetMask;
                if ((entry & Compressed) != 0) {
                    return Refuse("compressed clusters", true);
                }
                if (host != 0 && host % clusterSize == 0 && host < fileSize &&
                    !seen.Mark(host / clusterSize)) {
                    return Damaged("two qcow2 L2 entries point at one cluster");
                }
            }
        }
    }
    return NO_ERROR;
}

// Whether a range meets the header's cluster, the L1 table or the refcount
// table: no data cluster, L2 table or refcount block may.
bool Qcow2::InFixedTables(Offset at, Offset length) const
{
    return Overlap(at, length, 0, clusterSize) || Overlap(at, length, l1At, l1Entries * 8) ||
           Overlap(at, length, refTableAt, static_cast<Offset>(refTableClusters) * clusterSize);
}

// --- The file's bytes ------------------------------------------------------------

// QEMU leaves the last cluster of a file short: what lies past the end
// reads as zeros.
USHORT Qcow2::Get(Offset at, void* into, ULONG length)
{
    BYTE* to = static_cast<BYTE*>(into);
    const Offset size = file->Size();
    ULONG inside = 0;
    if (at < size) {
        inside = size - at < length ? static_cast<ULONG>(size - at) : length;
        const USHORT result = file->Read(at, to, inside);
        if (result != NO_ERROR) {
            return result;
        }
    }
    for (ULONG i = inside; i < length; ++i) {
        to[i] = 0;
    }
    return NO_ERROR;
}

// The file grows only at its end: a write past it fills the gap first.
USHORT Qcow2::Put(Offset at, const void* from, ULONG length)
{
    const Offset size = file->Size();
    if (at > size) {
        const USHORT result = PutZeros(size, at - size);
        if (result != NO_ERROR) {
            return result;
        }
    }
    return file->Write(at, from, length);
}

USHORT Qcow2::PutZeros(Offset at, Offset length)
{
    const Offset size = file->Size();
    if (at > size) {
        length += at - size;
        at = size;
    }
    while (length > 0) {
        const ULONG count = length < sizeof Zeros ? static_cast<ULONG>(length) : sizeof Zeros;
        const USHORT result = file->Write(at, Zeros, count);
        if (result != NO_ERROR) {
            return result;
        }
        at += count;
        length -= count;
    }
    return NO_ERROR;
}

// --- Table entries ---------------------------------------------------------------

USHORT Qcow2::Entry(Piece& piece, Offset tableAt, Offset index, unsigned long long* value)
{
    const Offset at = tableAt + index * 8;
    const Offset pieceAt = at / PieceBytes * PieceBytes;
    if (piece.at != pieceAt) {
        BYTE bytes[PieceBytes];
        piece.at = 0;
        const USHORT result = Get(pieceAt, bytes, PieceBytes);
        if (result != NO_ERROR) {
            return result;
        }
        for (ULONG byte = 0; byte < PieceBytes; byte += 8) {
            piece.entries[byte / 8] = Big64(bytes + byte);
        }
        piece.at = pieceAt;
    }
    *value = piece.entries[(at - pieceAt) / 8];
    return NO_ERROR;
}

USHORT Qcow2::PutEntry(Piece& piece, Offset tableAt, Offset index, unsigned long long value)
{
    const Offset at = tableAt + index * 8;
    BYTE bytes[8];
    PutBig64(bytes, value);
    const bool held = piece.at == at / PieceBytes * PieceBytes;
    const USHORT result = Put(at, bytes, 8);
    if (held && result == NO_ERROR) {
        piece.entries[(at - piece.at) / 8] = value;
    } else if (held) {
        piece.at = 0; // read afresh, whether or not the write landed
    }
    return result;
}

// --- Finding a guest cluster -------------------------------------------------------

// The L2 table that maps a guest cluster (0: none), and whether the L1
// entry says its refcount is 1.
USHORT Qcow2::L2Table(Offset guestCluster, Offset* l2At, bool* copied)
{
    unsigned long long entry = 0;
    const USHORT result = Entry(l1Piece, l1At, guestCluster / l2Entries, &entry);
    if (result != NO_ERROR) {
        return result;
    }
    *l2At = entry & OffsetMask;
    *copied = (entry & Copied) != 0;
    if ((entry & L1Reserved) != 0 || *l2At % clusterSize != 0 ||
        (*l2At != 0 && (InFixedTables(*l2At, clusterSize) || *l2At >= file->Size()))) {
        return Damaged("a qcow2 L1 entry is damaged");
    }
    return NO_ERROR;
}

USHORT Qcow2::DataEntry(Offset guestCluster, Offset* l2At, unsigned long long* entry)
{
    bool copied = false;
    USHORT result = L2Table(guestCluster, l2At, &copied);
    *entry = 0;
    if (result == NO_ERROR && *l2At != 0) {
        result = Entry(l2Piece, *l2At, guestCluster % l2Entries, entry);
    }
    return result == NO_ERROR ? CheckDataEntry(*entry) : result;
}

// Every table and cluster an entry points at starts inside the file: a
// write there never grows the file by more than a cluster.
USHORT Qcow2::CheckDataEntry(unsigned long long entry) const
{
    if ((entry & Compressed) != 0) {
        return Damaged("a qcow2 cluster is compressed");
    }
    const Offset host = entry & OffsetMask;
    if ((entry & L2Reserved) != 0 || host % clusterSize != 0 ||
        (host != 0 && (InFixedTables(host, clusterSize) || host >= file->Size()))) {
        return Damaged("a qcow2 L2 entry is damaged");
    }
    return NO_ERROR;
}

// --- Refcounts -----------------------------------------------------------------------

// A cluster's refcount, and the block that holds it (0: none, every
// refcount in its range is 0).
USHORT Qcow2::Refcount(Offset cluster, Offset* blockAt, USHORT* count)
{
    *blockAt = 0;
    *count = 0;
    const Offset tableIndex = cluster / refBlockEntries;
    if (tableIndex >= refTableEntries) {
        return NO_ERROR;
    }
    unsigned long long entry = 0;
    USHORT result = Entry(refTablePiece, refTableAt, tableIndex, &entry);
    if (result != NO_ERROR) {
        return result;
    }
    const Offset at = entry & ~RefcountReserved;
    if ((entry & RefcountReserved) != 0 || at % clusterSize != 0 ||
        (at != 0 && (InFixedTables(at, clusterSize) || at >= file->Size()))) {
        return Damaged("a qcow2 refcount table entry is damaged");
    }
    *blockAt = at;
    if (at == 0) {
        return NO_ERROR;
    }
    const Offset countAt = at + cluster % refBlockEntries * 2;
    const Offset pieceAt = countAt / PieceBytes * PieceBytes;
    if (countPiece.at != pieceAt) {
        countPiece.at = 0;
        result = Get(pieceAt, countPiece.bytes, PieceBytes);
        if (result != NO_ERROR) {
            return result;
        }
        countPiece.at = pieceAt;
    }
    *count = Big16(countPiece.bytes + (countAt - pieceAt));
    return NO_ERROR;
}

// The cluster's block must exist.
USHORT Qcow2::SetRefcount(Offset cluster, USHORT count)
{
    Offset blockAt = 0;
    USHORT old = 0;
    USHORT result = Refcount(cluster, &blockAt, &old);
    if (result != NO_ERROR) {
        return result;
    }
    if (blockAt == 0) {
        return Damaged("a qcow2 cluster has no refcount block");
    }
    const Offset countAt = blockAt + cluster % refBlockEntries * 2;
    BYTE bytes[2];
    PutBig16(bytes, count);
    result = Put(countAt, bytes, 2);
    if (countPiece.at == countAt / PieceBytes * PieceBytes) {
        if (result == NO_ERROR) {
            PutBig16(countPiece.bytes + (countAt - countPiece.at), count);
        } else {
            countPiece.at = 0; // read afresh, whether or not the write landed
        }
    }
    return result;
}

// A cluster may be written in place only when nothing else uses it.
USHORT Qcow2::CheckWritable(Offset hostAt)
{
    for (const Offset known : writable) {
        if (known == hostAt) {
            return NO_ERROR;
        }
    }
    Offset blockAt = 0;
    USHORT count = 0;
    const USHORT result = Refcount(hostAt / clusterSize, &blockAt, &count);
    if (result != NO_ERROR) {
        return result;
    }
    if (count != 1) {
        return Damaged("a qcow2 cluster's refcount is not 1 where its entry says so");
    }
    RememberWritable(hostAt);
    return NO_ERROR;
}

void Qcow2::RememberWritable(Offset hostAt)
{
    writable[nextWritable] = hostAt;
    nextWritable = (nextWritable + 1) % (sizeof writable / sizeof writable[0]);
}

// --- Reading -------------------------------------------------------------------------

USHORT Qcow2::Read(Offset offset, void* into, ULONG length)
{
    if (file == nullptr || offset > diskSize || length > diskSize - offset) {
        return ERROR_READ_FAULT;
    }
    BYTE* to = static_cast<BYTE*>(into);
    while (length > 0) {
        const Offset guestCluster = offset >> clusterBits;
        const ULONG within = static_cast<ULONG>(offset & (clusterSize - 1));
        const ULONG count = length < clusterSize - within ? length : clusterSize - within;
        Offset l2At = 0;
        unsigned long long entry = 0;
        USHORT result = DataEntry(guestCluster, &l2At, &entry);
        if (result != NO_ERROR) {
            return result;
        }
        const Offset host = entry & OffsetMask;
        if (host == 0 || (entry & ReadsAsZeros) != 0) {
            ZeroBytes(to, count);
        } else {
            result = Get(host + within, to, count);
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

// --- Writing into a cluster -----------------------------------------------------------

USHORT Qcow2::Write(Offset offset, const void* from, ULONG length)
{
    if (file == nullptr || offset > diskSize || length > diskSize - offset) {
        return ERROR_WRITE_FAULT;
    }
    USHORT result = ClearAutoclear();
    const BYTE* data = static_cast<const BYTE*>(from);
    while (result == NO_ERROR && length > 0) {
        const Offset guestCluster = offset >> clusterBits;
        const ULONG within = static_cast<ULONG>(offset & (clusterSize - 1));
        const ULONG count = length < clusterSize - within ? length : clusterSize - within;
        result = WriteInCluster(guestCluster, within, data, count);
        offset += count;
        data += count;
        length -= count;
    }
    return result;
}

USHORT Qcow2::Flush()
{
    return file == nullptr ? ERROR_WRITE_FAULT : file->Flush();
}

// Features this driver does not keep up (bitmaps) are marked stale before
// the first change, as the format asks of such a writer.
USHORT Qcow2::ClearAutoclear()
{
    if (autoclear == 0) {
        return NO_ERROR;
    }
    const BYTE none[8] = {};
    USHORT result = Put(88, none, sizeof none);
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    if (result == NO_ERROR) {
        autoclear = 0;
    }
    return result;
}

USHORT Qcow2::WriteInCluster(Offset guestCluster, ULONG within, const BYTE* from, ULONG length)
{
    Offset l2At = 0;
    bool copied = false;
    USHORT result = L2Table(guestCluster, &l2At, &copied);
    if (result != NO_ERROR) {
        return result;
    }
    if (l2At == 0) {
        result = NewL2Table(guestCluster / l2Entries, &l2At);
    } else if (!copied) {
        result = Damaged("a qcow2 L2 table is shared");
    } else {
        result = CheckWritable(l2At);
    }
    const Offset l2Index = guestCluster % l2Entries;
    unsigned long long entry = 0;
    if (result == NO_ERROR) {
        result = Entry(l2Piece, l2At, l2Index, &entry);
    }
    if (result == NO_ERROR) {
        result = CheckDataEntry(entry);
    }
    if (result != NO_ERROR) {
        return result;
    }
    const Offset host = entry & OffsetMask;
    if (host == 0) {
        return WriteNewCluster(l2At, l2Index, 0, within, from, length);
    }
    if ((entry & Copied) == 0) {
        return Damaged("a qcow2 cluster is shared");
    }
    result = CheckWritable(host);
    if (result != NO_ERROR) {
        return result;
    }
    // A cluster that reads as zeros holds anything: written whole before
    // its entry stops saying so.
    if ((entry & ReadsAsZeros) != 0) {
        return WriteNewCluster(l2At, l2Index, host, within, from, length);
    }
    return Put(host + within, from, length);
}

// The cluster (a new one, or reuse, one of this image that reads as zeros)
// written whole and durable, then the L2 entry that points at it, which
// the caller's next flush makes durable: lost, it leaves the cluster
// counted but unused, a leak.
USHORT Qcow2::WriteNewCluster(Offset l2At, Offset l2Index, Offset reuse, ULONG within,
                              const BYTE* from, ULONG length)
{
    Offset at = reuse;
    USHORT result = reuse == 0 ? Allocate(&at) : NO_ERROR;
    if (result == NO_ERROR) {
        result = PutZeros(at, within);
    }
    if (result == NO_ERROR) {
        result = Put(at + within, from, length);
    }
    if (result == NO_ERROR) {
        result = PutZeros(at + within + length, clusterSize - within - length);
    }
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    if (result == NO_ERROR) {
        result = PutEntry(l2Piece, l2At, l2Index, at | Copied);
    }
    return result;
}

// --- Allocating ----------------------------------------------------------------------

// A cluster of refcount 0 past the end of the file, its refcount raised to
// 1 (not yet flushed: the caller flushes before it points at it).
USHORT Qcow2::Allocate(Offset* at)
{
    Offset cluster = RoundUp(file->Size(), clusterSize) / clusterSize;
    ULONG skipped = 0;
    for (;;) {
        const Offset tableIndex = cluster / refBlockEntries;
        if (tableIndex >= refTableEntries) {
            const USHORT result = GrowRefcountTable();
            if (result != NO_ERROR) {
                return result;
            }
            const Offset end = RoundUp(file->Size(), clusterSize) / clusterSize;
            cluster = cluster > end ? cluster : end;
            continue;
        }
        if (InFixedTables(cluster * clusterSize, clusterSize)) {
            ++cluster;
            continue;
        }
        Offset blockAt = 0;
        USHORT count = 0;
        USHORT result = Refcount(cluster, &blockAt, &count);
        if (result != NO_ERROR) {
            return result;
        }
        if (blockAt == 0) {
            // The new block takes this cluster and counts itself.
            result = NewRefcountBlock(cluster, tableIndex);
            if (result != NO_ERROR) {
                return result;
            }
            ++cluster;
            continue;
        }
        if (count != 0) {
            if (++skipped > MostSkipped) {
                return Damaged("too many qcow2 clusters past the file's end are counted in use");
            }
            ++cluster;
            continue;
        }
        *at = cluster * clusterSize;
        return SetRefcount(cluster, 1);
    }
}

// A block for the range that holds cluster, placed at cluster itself: it
// is durable before the table points at it.
USHORT Qcow2::NewRefcountBlock(Offset cluster, Offset tableIndex)
{
    const Offset at = cluster * clusterSize;
    countPiece.at = 0;
    BYTE one[2];
    PutBig16(one, 1);
    USHORT result = PutZeros(at, clusterSize);
    if (result == NO_ERROR) {
        result = Put(at + cluster % refBlockEntries * 2, one, 2);
    }
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    if (result == NO_ERROR) {
        result = PutEntry(refTablePiece, refTableAt, tableIndex, at);
    }
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    return result;
}

// The refcount table is full: a table twice its size, and one block that
// counts both itself and that table, go past every cluster the old table
// covers. The header points at the new table in one write once both are
// durable; only then are the old table's clusters freed.
USHORT Qcow2::GrowRefcountTable()
{
    const ULONG newClusters = refTableClusters * 2;
    const Offset newLength = static_cast<Offset>(newClusters) * clusterSize;
    const Offset oldLength = static_cast<Offset>(refTableClusters) * clusterSize;
    const Offset newEntries = newLength / 8;
    const Offset end = RoundUp(file->Size(), clusterSize) / clusterSize;
    const Offset covered = refTableEntries * refBlockEntries;
    const Offset start = covered > end ? covered : end;
    const Offset blockIndex = start / refBlockEntries;
    if (newLength > LargestRefcountTable || blockIndex >= newEntries ||
        start % refBlockEntries + 1 + newClusters > refBlockEntries) {
        return ERROR_DISK_FULL;
    }
    const Offset blockAt = start * clusterSize;
    const Offset tableAt = blockAt + clusterSize;
    countPiece.at = 0;
    USHORT result = PutZeros(blockAt, clusterSize);
    // The block's own refcount and the new table's, one after the other.
    for (ULONG i = 0; result == NO_ERROR && i <= newClusters; ++i) {
        BYTE one[2];
        PutBig16(one, 1);
        result = Put(blockAt + (start + i) % refBlockEntries * 2, one, 2);
    }
    const ULONG chunk = sizeof scratch;
    for (Offset done = 0; result == NO_ERROR && done < oldLength; done += chunk) {
        const ULONG count = oldLength - done < chunk ? static_cast<ULONG>(oldLength - done) : chunk;
        result = Get(refTableAt + done, scratch, count);
        if (result == NO_ERROR) {
            result = Put(tableAt + done, scratch, count);
        }
    }
    if (result == NO_ERROR) {
        result = PutZeros(tableAt + oldLength, newLength - oldLength);
    }
    BYTE entry[8];
    PutBig64(entry, blockAt);
    if (result == NO_ERROR) {
        result = Put(tableAt + blockIndex * 8, entry, 8);
    }
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    BYTE fields[12];
    PutBig64(fields, tableAt);
    PutBig32(fields + 8, newClusters);
    if (result == NO_ERROR) {
        result = Put(48, fields, sizeof fields);
    }
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    if (result != NO_ERROR) {
        return result;
    }
    const Offset oldCluster = refTableAt / clusterSize;
    const ULONG oldClusters = refTableClusters;
    refTableAt = tableAt;
    refTableClusters = newClusters;
    refTableEntries = newEntries;
    refTablePiece.at = 0;
    for (ULONG i = 0; result == NO_ERROR && i < oldClusters; ++i) {
        result = SetRefcount(oldCluster + i, 0);
    }
    return result == NO_ERROR ? file->Flush() : result;
}

// A zeroed table, durable, before the L1 entry points at it.
USHORT Qcow2::NewL2Table(Offset l1Index, Offset* l2At)
{
    Offset at = 0;
    USHORT result = Allocate(&at);
    if (result == NO_ERROR) {
        result = PutZeros(at, clusterSize);
    }
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    if (result == NO_ERROR) {
        result = PutEntry(l1Piece, l1At, l1Index, at | Copied);
    }
    if (result == NO_ERROR) {
        result = file->Flush();
    }
    if (result == NO_ERROR) {
        *l2At = at;
        RememberWritable(at);
    }
    return result;
}

} // namespace disk

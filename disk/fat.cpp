// SPDX-License-Identifier: MIT
// The FAT volume: its boot sector, files opened and read and written, the
// free clusters a replacement takes, and the replacement's commit with
// FSInfo.
//
// Sections: the boot sector; opening; free clusters; reading and writing;
// stamps and status; the commit; FSInfo; closing.
#include "disk/fat.h"

#include "disk/bytes.h"

namespace disk {

using namespace fat_layout;

// --- The boot sector -------------------------------------------------------------

USHORT FatVolume::Mount(BlockDevice& device, Problem& problem)
{
    geometry_.device = nullptr;
    geometry_.problem = &problem;
    replacement_.open = false;
    const USHORT code = ReadGeometry(device, geometry_);
    if (code != NO_ERROR)
        return code;
    table_.Start(geometry_);
    folders_.Start(geometry_, table_);
    geometry_.device = &device;
    return NO_ERROR;
}

// Checks the boot sector and fills geometry from it, all but the device.
USHORT FatVolume::ReadGeometry(BlockDevice& device, FatGeometry& geometry)
{
    if (device.Size() < BootSectorBytes)
        return geometry.Damaged("bad boot sector: the volume is smaller than one sector");
    BYTE* boot = sectorBuffer_;
    USHORT code = device.Read(0, boot, BootSectorBytes);
    if (code != NO_ERROR)
        return code;
    const ULONG sectorBytes = Little16(boot + BootBytesPerSector);
    if (sectorBytes < 512 || sectorBytes > MostSectorBytes || !IsPowerOfTwo(sectorBytes))
        return geometry.Damaged("bad boot sector: bytes per sector");
    const ULONG clusterSectors = boot[BootClusterSectors];
    if (!IsPowerOfTwo(clusterSectors))
        return geometry.Damaged("bad boot sector: sectors per cluster");
    const ULONG reserved = Little16(boot + BootReservedSectors);
    if (reserved == 0)
        return geometry.Damaged("bad boot sector: reserved sectors");
    const ULONG fatCount = boot[BootFatCount];
    if (fatCount == 0 || fatCount > 4)
        return geometry.Damaged("bad boot sector: number of FATs");
    const ULONG rootEntries = Little16(boot + BootRootEntries);
    const ULONG total = Little16(boot + BootTotalSectors16) != 0
                            ? Little16(boot + BootTotalSectors16)
                            : Little32(boot + BootTotalSectors32);
    if (total == 0)
        return geometry.Damaged("bad boot sector: total sectors");
    const bool fat32Layout = Little16(boot + BootFatSectors16) == 0;
    const ULONG fatSectors =
        fat32Layout ? Little32(boot + BootFatSectors32) : Little16(boot + BootFatSectors16);
    if (fatSectors == 0)
        return geometry.Damaged("bad boot sector: FAT size");
    if (static_cast<Offset>(total) * sectorBytes > device.Size())
        return geometry.Damaged("bad boot sector: the volume is larger than its image");

    const ULONG rootSectors = (rootEntries * EntryBytes + sectorBytes - 1) / sectorBytes;
    const Offset dataStart =
        static_cast<Offset>(reserved) + static_cast<Offset>(fatCount) * fatSectors + rootSectors;
    if (dataStart >= total)
        return geometry.Damaged("bad boot sector: no room for data");
    const auto clusterCount = static_cast<ULONG>((total - dataStart) / clusterSectors);
    if (clusterCount == 0)
        return geometry.Damaged("bad boot sector: no clusters");
    // The type is the cluster count's, whatever the boot sector says.
    const FatType type = clusterCount < 4085    ? FatType::Fat12
                         : clusterCount < 65525 ? FatType::Fat16
                                                : FatType::Fat32;
    const bool fat32 = type == FatType::Fat32;
    if (fat32 != fat32Layout)
        return geometry.Damaged("bad boot sector: FAT size field does not fit the cluster count");
    if (fat32 != (rootEntries == 0))
        return geometry.Damaged("bad boot sector: root entries");
    if (clusterCount > 0x0FFFFFF5)
        return geometry.Damaged("bad boot sector: too many clusters");
    if ((static_cast<Offset>(clusterCount) + 2) * CodecFor(type).entryBits >
        static_cast<Offset>(fatSectors) * sectorBytes * 8)
        return geometry.Damaged("bad boot sector: the FAT is too small for the clusters");

    geometry.activeFat = 0;
    geometry.mirrored = true;
    geometry.rootCluster = 0;
    geometry.fsInfoSector = 0;
    if (fat32) {
        const USHORT flags = Little16(boot + BootFat32Flags);
        if ((flags & Fat32NotMirrored) != 0) {
            geometry.mirrored = false;
            geometry.activeFat = flags & Fat32ActiveFatMask;
            if (geometry.activeFat >= fatCount)
                return geometry.Damaged("bad boot sector: active FAT");
        }
        geometry.rootCluster = Little32(boot + BootRootCluster);
        if (geometry.rootCluster < 2 || geometry.rootCluster >= clusterCount + 2)
            return geometry.Damaged("bad boot sector: root cluster");
        const ULONG fsInfo = Little16(boot + BootFsInfoSector);
        if (fsInfo != 0 && fsInfo != 0xFFFF) {
            if (fsInfo >= reserved)
                return geometry.Damaged("bad boot sector: FSInfo sector");
            geometry.fsInfoSector = fsInfo;
        }
    }
    geometry.type = type;
    geometry.sectorBytes = sectorBytes;
    geometry.clusterSectors = clusterSectors;
    geometry.clusterBytes = sectorBytes * clusterSectors;
    geometry.fatStart = reserved;
    geometry.fatSectors = fatSectors;
    geometry.fatCount = fatCount;
    geometry.rootStart = reserved + fatCount * fatSectors;
    geometry.rootSectors = rootSectors;
    geometry.dataStart = static_cast<ULONG>(dataStart);
    geometry.clusterCount = clusterCount;
    return NO_ERROR;
}

// --- Opening ---------------------------------------------------------------------

// Checks that the entry's chain holds exactly the clusters its size needs,
// and gives their count and the last of them.
USHORT FatVolume::CheckChain(const BYTE* entry, ULONG* clusters, ULONG* last)
{
    const ULONG size = Little32(entry + EntrySize);
    const ULONG first = folders_.FirstCluster(entry);
    const ULONG clusterBytes = geometry_.clusterBytes;
    const Offset needed = (static_cast<Offset>(size) + clusterBytes - 1) / clusterBytes;
    *clusters = 0;
    *last = 0;
    if (needed > geometry_.clusterCount)
        return geometry_.Damaged("a file's size is past its cluster chain");
    if (first == 0)
        return needed == 0 ? NO_ERROR
                           : geometry_.Damaged("a file's size is past its cluster chain");
    if (!geometry_.InRange(first))
        return geometry_.Damaged("a file's first cluster is outside the volume");
    if (needed == 0)
        return geometry_.Damaged("an empty file has clusters");
    ULONG cluster = first;
    ULONG count = 1;
    for (;;) {
        ULONG next = 0;
        const USHORT code = table_.Step(cluster, &next);
        if (code != NO_ERROR)
            return code;
        if (next == 0)
            break;
        if (++count > needed)
            return geometry_.Damaged("a file's cluster chain is longer than its size");
        cluster = next;
    }
    if (count < needed)
        return geometry_.Damaged("a file's size is past its cluster chain");
    *clusters = count;
    *last = cluster;
    return NO_ERROR;
}

void FatVolume::StartFile(FatFile& file, FatFileUse use, Offset place, const BYTE* entry)
{
    file.use = use;
    file.failed = false;
    file.stampsSet = false;
    file.entryPlace = place;
    CopyBytes(file.entry, entry, EntryBytes);
    file.position = 0;
    file.cluster = 0;
    file.lastCluster = 0;
}

USHORT FatVolume::Open(const char* path, FatFileUse use, FatFile& file)
{
    file.use = FatFileUse::Closed;
    if (geometry_.device == nullptr ||
        (use != FatFileUse::Reading && use != FatFileUse::Overwriting))
        return ERROR_INVALID_FUNCTION;
    const bool overwriting = use == FatFileUse::Overwriting;
    if (overwriting && replacement_.open)
        return ERROR_TOO_MANY_OPEN_FILES;
    FoundEntry found;
    USHORT code = folders_.FindPath(path, found);
    if (code != NO_ERROR)
        return code;
    const BYTE attributes = found.entry[EntryAttributes];
    if ((attributes & AttributeFolder) != 0)
        return ERROR_ACCESS_DENIED;
    if (overwriting && (attributes & AttributeReadOnly) != 0)
        return ERROR_ACCESS_DENIED;
    ULONG clusters = 0;
    ULONG last = 0;
    code = CheckChain(found.entry, &clusters, &last);
    if (code != NO_ERROR)
        return code;
    if (overwriting) {
        StartReplacement();
        replacement_.oldFirst = folders_.FirstCluster(found.entry);
        replacement_.oldClusters = clusters;
        code = TakeFsInfoHint();
        if (code == NO_ERROR)
            code = CheckFreeClusters(clusters);
        if (code != NO_ERROR)
            return code;
        replacement_.open = true;
        table_.Mend(true);
    }
    StartFile(file, use, found.place, found.entry);
    file.lastCluster = last;
    return NO_ERROR;
}

void FatVolume::StartReplacement()
{
    replacement_ = Replacement{};
    replacement_.searchStart = 2;
    replacement_.search = FreeSearch{2, false};
}

// A missing file's entry: in a free slot of its folder, or in a cluster
// that extends the folder.
USHORT FatVolume::StartNewEntry(const FoundEntry& found, FatFile& file)
{
    BYTE entry[EntryBytes];
    ZeroBytes(entry, EntryBytes);
    CopyBytes(entry + EntryName, found.name, EntryNameBytes);
    entry[EntryAttributes] = AttributeArchive;
    if (found.slotFree) {
        StartFile(file, FatFileUse::Replacing, found.freePlace, entry);
        return NO_ERROR;
    }
    if (found.folderFixed)
        return ERROR_DISK_FULL; // the fixed root has no free entry
    StartFile(file, FatFileUse::Replacing, 0, entry);
    replacement_.folderLast = found.folderLast;
    const USHORT code = TakeFreeCluster(replacement_.search, &replacement_.folderExtension);
    if (code != NO_ERROR) {
        file.use = FatFileUse::Closed;
        return code;
    }
    file.entryPlace = geometry_.ClusterOffset(replacement_.folderExtension);
    return NO_ERROR;
}

// Starts the search where the volume says free clusters begin, if it says so.
USHORT FatVolume::TakeFsInfoHint()
{
    if (geometry_.fsInfoSector == 0)
        return NO_ERROR;
    const USHORT code = geometry_.ReadSector(geometry_.fsInfoSector, sectorBuffer_);
    if (code != NO_ERROR)
        return code;
    const ULONG hint = Little32(sectorBuffer_ + FsInfoNextFree);
    if (Little32(sectorBuffer_ + FsInfoLeadSignature) == FsInfoLeadValue &&
        geometry_.InRange(hint) && hint > replacement_.search.from &&
        replacement_.folderExtension == 0) {
        replacement_.search.from = hint;
        replacement_.searchStart = hint;
    }
    return NO_ERROR;
}

USHORT FatVolume::OpenReplacement(const char* path, FatFile& file)
{
    file.use = FatFileUse::Closed;
    if (geometry_.device == nullptr)
        return ERROR_INVALID_FUNCTION;
    if (replacement_.open)
        return ERROR_TOO_MANY_OPEN_FILES;
    StartReplacement();
    FoundEntry found;
    USHORT code = folders_.FindPath(path, found);
    if (code == NO_ERROR) {
        const BYTE attributes = found.entry[EntryAttributes];
        if ((attributes & AttributeFolder) != 0 || (attributes & AttributeReadOnly) != 0)
            return ERROR_ACCESS_DENIED;
        ULONG clusters = 0;
        ULONG last = 0;
        code = CheckChain(found.entry, &clusters, &last);
        if (code != NO_ERROR)
            return code;
        StartFile(file, FatFileUse::Replacing, found.place, found.entry);
        file.lastCluster = last;
        replacement_.oldFirst = folders_.FirstCluster(found.entry);
        replacement_.oldClusters = clusters;
    } else if (code == ERROR_FILE_NOT_FOUND && found.lastMissing) {
        code = StartNewEntry(found, file);
        if (code != NO_ERROR)
            return code;
    } else {
        return code;
    }
    code = TakeFsInfoHint();
    if (code != NO_ERROR) {
        file.use = FatFileUse::Closed;
        return code;
    }
    replacement_.open = true;
    table_.Mend(true);
    return NO_ERROR;
}

USHORT FatVolume::CheckApart(const FatFile& one, const FatFile& other)
{
    if (one.lastCluster == 0 || one.lastCluster != other.lastCluster ||
        one.entryPlace == other.entryPlace)
        return NO_ERROR;
    return geometry_.Damaged("a file's cluster chain is cross-linked with another file's");
}

// --- Free clusters -----------------------------------------------------------------

// The next free cluster from where the search stands. The FAT is not
// changed until the commit, so the search only moves forward and never
// takes a cluster twice: from where it began to the last cluster, then
// from cluster 2 up to where it began.
USHORT FatVolume::TakeFreeCluster(FreeSearch& search, ULONG* cluster)
{
    const ULONG start = replacement_.searchStart;
    for (;;) {
        const ULONG end = search.wrapped ? start : geometry_.clusterCount + 2;
        for (ULONG candidate = search.from; candidate < end; ++candidate) {
            ULONG value = 0;
            const USHORT code = table_.Entry(candidate, &value);
            if (code != NO_ERROR)
                return code;
            if (value != 0)
                continue;
            *cluster = candidate;
            search.from = candidate + 1;
            return NO_ERROR;
        }
        if (search.wrapped || start <= 2)
            return ERROR_DISK_FULL;
        search.wrapped = true;
        search.from = 2;
    }
}

// Whether count more free clusters are there to take.
USHORT FatVolume::CheckFreeClusters(ULONG count)
{
    FreeSearch search = replacement_.search;
    for (ULONG i = 0; i < count; ++i) {
        ULONG cluster = 0;
        const USHORT code = TakeFreeCluster(search, &cluster);
        if (code != NO_ERROR)
            return code;
    }
    return NO_ERROR;
}

// --- Reading and writing -------------------------------------------------------------

// The piece of the file at its position that lies in one cluster, at most
// want bytes: moves file.cluster along the chain when the position starts
// a cluster, and gives the piece's place on the device.
USHORT FatVolume::PieceAtPosition(FatFile& file, ULONG want, Offset* place, ULONG* piece)
{
    const ULONG size = Little32(file.entry + EntrySize);
    const ULONG clusterBytes = geometry_.clusterBytes;
    const ULONG within = file.position % clusterBytes;
    if (within == 0) {
        ULONG next = folders_.FirstCluster(file.entry);
        if (file.position != 0) {
            const USHORT code = table_.Step(file.cluster, &next);
            if (code != NO_ERROR)
                return code;
        }
        if (!geometry_.InRange(next))
            return geometry_.Damaged("a file's size is past its cluster chain");
        file.cluster = next;
    }
    *piece = clusterBytes - within;
    if (*piece > want)
        *piece = want;
    if (*piece > size - file.position)
        *piece = size - file.position;
    *place = geometry_.ClusterOffset(file.cluster) + within;
    return NO_ERROR;
}

USHORT FatVolume::Read(FatFile& file, void* into, ULONG count, ULONG* got)
{
    *got = 0;
    if (file.use != FatFileUse::Reading)
        return ERROR_INVALID_HANDLE;
    const ULONG size = Little32(file.entry + EntrySize);
    BYTE* to = static_cast<BYTE*>(into);
    while (*got < count && file.position < size) {
        Offset place = 0;
        ULONG piece = 0;
        USHORT code = PieceAtPosition(file, count - *got, &place, &piece);
        if (code == NO_ERROR)
            code = geometry_.device->Read(place, to + *got, piece);
        if (code != NO_ERROR)
            return code;
        *got += piece;
        file.position += piece;
    }
    return NO_ERROR;
}

// Makes sure of every cluster the write needs before writing any of its
// bytes, so that a write that does not fit writes nothing; takes each as
// the position reaches it.
USHORT FatVolume::WriteReplacementData(FatFile& file, const BYTE* from, ULONG count, ULONG* put)
{
    const ULONG clusterBytes = geometry_.clusterBytes;
    const Offset end = static_cast<Offset>(file.position) + count;
    if (end > 0xFFFFFFFFULL)
        return ERROR_DISK_FULL;
    const Offset needed = (end + clusterBytes - 1) / clusterBytes;
    if (needed > replacement_.clusters) {
        const USHORT code = CheckFreeClusters(static_cast<ULONG>(needed - replacement_.clusters));
        if (code != NO_ERROR)
            return code;
    }
    while (*put < count) {
        const ULONG within = file.position % clusterBytes;
        if (within == 0) {
            USHORT code = TakeFreeCluster(replacement_.search, &file.cluster);
            if (code != NO_ERROR)
                return code;
            if (replacement_.clusters++ == 0) {
                replacement_.first = file.cluster;
                replacement_.afterFirst = replacement_.search;
            }
        }
        ULONG piece = clusterBytes - within;
        if (piece > count - *put)
            piece = count - *put;
        const USHORT code = geometry_.device->Write(geometry_.ClusterOffset(file.cluster) + within,
                                                    from + *put, piece);
        if (code != NO_ERROR)
            return code;
        *put += piece;
        file.position += piece;
    }
    return NO_ERROR;
}

// Overwriting: the bytes written over the file go to its new clusters,
// up to its length; *past says whether the write went past it.
USHORT FatVolume::WriteOver(FatFile& file, const BYTE* from, ULONG count, ULONG* put, bool* past)
{
    const ULONG room = Little32(file.entry + EntrySize) - file.position;
    *past = count > room;
    return WriteReplacementData(file, from, *past ? room : count, put);
}

// The old bytes past what was written over, copied after it.
USHORT FatVolume::CopyOldTail(FatFile& file)
{
    const ULONG size = Little32(file.entry + EntrySize);
    const ULONG clusterBytes = geometry_.clusterBytes;
    if (file.position >= size)
        return NO_ERROR;
    // The old cluster holding the position, then each after it.
    ULONG cluster = replacement_.oldFirst;
    for (ULONG i = 0; i < file.position / clusterBytes; ++i) {
        const USHORT code = table_.Step(cluster, &cluster);
        if (code != NO_ERROR)
            return code;
    }
    for (bool first = true; file.position < size; first = false) {
        const ULONG within = file.position % clusterBytes;
        if (within == 0 && !first) {
            const USHORT code = table_.Step(cluster, &cluster);
            if (code != NO_ERROR)
                return code;
        }
        if (!geometry_.InRange(cluster))
            return geometry_.Damaged("a file's size is past its cluster chain");
        ULONG piece = clusterBytes - within;
        if (piece > MostSectorBytes)
            piece = MostSectorBytes;
        if (piece > size - file.position)
            piece = size - file.position;
        USHORT code =
            geometry_.device->Read(geometry_.ClusterOffset(cluster) + within, sectorBuffer_, piece);
        ULONG put = 0;
        if (code == NO_ERROR)
            code = WriteReplacementData(file, sectorBuffer_, piece, &put);
        if (code != NO_ERROR)
            return code;
    }
    return NO_ERROR;
}

USHORT FatVolume::Write(FatFile& file, const void* from, ULONG count, ULONG* put)
{
    *put = 0;
    const BYTE* bytes = static_cast<const BYTE*>(from);
    if (file.use != FatFileUse::Replacing && file.use != FatFileUse::Overwriting)
        return ERROR_INVALID_HANDLE;
    if (file.failed)
        return ERROR_WRITE_FAULT;
    bool past = false;
    const USHORT code = file.use == FatFileUse::Overwriting
                            ? WriteOver(file, bytes, count, put, &past)
                            : WriteReplacementData(file, bytes, count, put);
    if (code != NO_ERROR) {
        file.failed = true;
        return code;
    }
    return past ? ERROR_DISK_FULL : NO_ERROR; // an overwritten file keeps its length
}

// --- Stamps and status ---------------------------------------------------------------

void FatVolume::Status(const FatFile& file, FILESTATUS& status) const
{
    const BYTE* entry = file.entry;
    const ULONG clusterBytes = geometry_.clusterBytes;
    status.fdateCreation = Little16(entry + EntryCreationDate);
    status.ftimeCreation = Little16(entry + EntryCreationTime);
    status.fdateLastAccess = Little16(entry + EntryAccessDate);
    status.ftimeLastAccess = 0;
    status.fdateLastWrite = Little16(entry + EntryWriteDate);
    status.ftimeLastWrite = Little16(entry + EntryWriteTime);
    if (file.use == FatFileUse::Replacing) {
        status.cbFile = file.position;
        status.cbFileAlloc = replacement_.clusters * clusterBytes;
    } else {
        const ULONG size = Little32(entry + EntrySize);
        status.cbFile = size;
        status.cbFileAlloc = static_cast<ULONG>((static_cast<Offset>(size) + clusterBytes - 1) /
                                                clusterBytes * clusterBytes);
    }
    status.attrFile = entry[EntryAttributes];
}

void FatVolume::SetStamps(FatFile& file, const FILESTATUS& status, const FatFile* source)
{
    if (file.use != FatFileUse::Overwriting && file.use != FatFileUse::Replacing)
        return;
    BYTE* entry = file.entry;
    if (status.fdateCreation != 0 || status.ftimeCreation != 0) {
        const auto same = [&status](const BYTE* other) {
            return Little16(other + EntryCreationDate) == status.fdateCreation &&
                   Little16(other + EntryCreationTime) == status.ftimeCreation;
        };
        if (!same(entry)) {
            const bool fromSource = source != nullptr && same(source->entry);
            entry[EntryCreationTenths] = fromSource ? source->entry[EntryCreationTenths] : 0;
        }
        PutLittle16(entry + EntryCreationDate, status.fdateCreation);
        PutLittle16(entry + EntryCreationTime, status.ftimeCreation);
    }
    if (status.fdateLastAccess != 0)
        PutLittle16(entry + EntryAccessDate, status.fdateLastAccess);
    if (status.fdateLastWrite != 0 || status.ftimeLastWrite != 0) {
        PutLittle16(entry + EntryWriteDate, status.fdateLastWrite);
        PutLittle16(entry + EntryWriteTime, status.ftimeLastWrite);
    }
    file.stampsSet = true;
}

// --- The commit ----------------------------------------------------------------------

// Two flushes order the steps: the new clusters' data and their chain (a
// folder's new cluster too) before the entry that points at them, and the
// entry before the old chain is freed; a new file has no old chain, and its
// entry no flush of its own. FSInfo's free count, made unknown first and
// right at the end, needs none: a cut leaves it unknown or wrong.
// Stopped between two writes, the entry points at the old chain or the
// new one, and what it does not point at is lost clusters at worst.
USHORT FatVolume::Commit(FatFile& file)
{
    folders_.SetFirstCluster(file.entry, replacement_.first);
    PutLittle32(file.entry + EntrySize, file.position);
    ULONG freeCount = FsInfoUnknown;
    USHORT code = geometry_.fsInfoSector != 0 ? ForgetFreeCount(&freeCount) : NO_ERROR;
    if (code == NO_ERROR)
        code = CommitChain(file);
    if (code == NO_ERROR)
        code = CommitEntry(file);
    if (code != NO_ERROR)
        return code;
    // The file is replaced: what fails from here leaves lost clusters, or
    // FSInfo's free count unknown, and is not the close's failure. The old
    // chain is freed only once the entry is durable.
    if (replacement_.oldFirst != 0 &&
        (geometry_.device->Flush() != NO_ERROR || CommitFreeOld() != NO_ERROR)) {
        lostClusters_ = replacement_.oldClusters;
        table_.Forget();
        return NO_ERROR;
    }
    CommitFsInfo(freeCount);
    return NO_ERROR;
}

// The new chain, found again by the search that took its clusters, and a
// folder's new cluster with the entry in it; then the flush that makes
// them durable with the data. Cut before it, the chain is lost clusters, and
// the free count unknown, or wrong where its own write was lost.
USHORT FatVolume::CommitChain(const FatFile& file)
{
    const Replacement& r = replacement_;
    if (r.clusters == 0 && r.folderExtension == 0)
        return NO_ERROR;
    USHORT code = NO_ERROR;
    if (r.clusters > 0) {
        FreeSearch search = r.afterFirst;
        ULONG cluster = r.first;
        for (ULONG i = 1; i < r.clusters && code == NO_ERROR; ++i) {
            ULONG next = 0;
            code = TakeFreeCluster(search, &next);
            if (code == NO_ERROR)
                code = table_.Link(cluster, next);
            cluster = next;
        }
        if (code == NO_ERROR)
            code = table_.EndChain(cluster);
    }
    if (code == NO_ERROR && r.folderExtension != 0)
        code = table_.EndChain(r.folderExtension);
    if (code == NO_ERROR)
        code = table_.WriteBack();
    if (code == NO_ERROR && r.folderExtension != 0)
        code = folders_.WriteExtension(r.folderExtension, file.entry);
    return code == NO_ERROR ? geometry_.device->Flush() : code;
}

// The one write that moves the file from its old chain to its new one: the
// entry's sector, or for a folder that grows, the link to its new cluster.
USHORT FatVolume::CommitEntry(const FatFile& file)
{
    const ULONG extension = replacement_.folderExtension;
    if (extension == 0)
        return folders_.WriteEntry(file.entryPlace, file.entry);
    const USHORT code = table_.Link(replacement_.folderLast, extension);
    return code == NO_ERROR ? table_.WriteBack() : code;
}

// The old chain freed needs no flush: lost, it leaves lost clusters (and
// FSInfo's count, written after it, wrong), and the next change's flush
// orders it before anything that reuses them.
USHORT FatVolume::CommitFreeOld()
{
    if (replacement_.oldFirst == 0)
        return NO_ERROR;
    return table_.FreeChain(replacement_.oldFirst, replacement_.oldClusters);
}

USHORT FatVolume::CommitFsInfo(ULONG freeCount)
{
    if (geometry_.fsInfoSector == 0)
        return NO_ERROR;
    const Replacement& r = replacement_;
    const long long taken = static_cast<long long>(r.clusters) + (r.folderExtension != 0 ? 1 : 0);
    return UpdateFsInfo(freeCount, static_cast<long long>(r.oldClusters) - taken, r.search.from);
}

// --- FSInfo ----------------------------------------------------------------------------

bool FatVolume::HasFsInfo() const
{
    return Little32(sectorBuffer_ + FsInfoLeadSignature) == FsInfoLeadValue &&
           Little32(sectorBuffer_ + FsInfoStructSignature) == FsInfoStructValue &&
           Little32(sectorBuffer_ + FsInfoTrailSignature) == FsInfoTrailValue;
}

// Before the FAT changes, FSInfo's free count is marked unknown, so that a
// stop anywhere leaves it unknown rather than wrong. *count: what it was.
USHORT FatVolume::ForgetFreeCount(ULONG* count)
{
    *count = FsInfoUnknown;
    const USHORT code = geometry_.ReadSector(geometry_.fsInfoSector, sectorBuffer_);
    if (code != NO_ERROR || !HasFsInfo())
        return code;
    *count = Little32(sectorBuffer_ + FsInfoFreeCount);
    if (*count == FsInfoUnknown)
        return NO_ERROR;
    PutLittle32(sectorBuffer_ + FsInfoFreeCount, FsInfoUnknown);
    return geometry_.WriteSector(geometry_.fsInfoSector, sectorBuffer_);
}

// After the change: the free count moved by what was freed (unknown if it
// was), and the next-free hint past the clusters taken. A sector without
// FSInfo's signatures is left alone.
USHORT FatVolume::UpdateFsInfo(ULONG oldCount, long long freed, ULONG nextFree)
{
    const USHORT code = geometry_.ReadSector(geometry_.fsInfoSector, sectorBuffer_);
    if (code != NO_ERROR || !HasFsInfo())
        return code;
    ULONG count = FsInfoUnknown;
    if (oldCount != FsInfoUnknown) {
        const long long updated = static_cast<long long>(oldCount) + freed;
        if (updated >= 0 && updated <= static_cast<long long>(geometry_.clusterCount))
            count = static_cast<ULONG>(updated);
    }
    PutLittle32(sectorBuffer_ + FsInfoFreeCount, count);
    PutLittle32(sectorBuffer_ + FsInfoNextFree,
                geometry_.InRange(nextFree) ? nextFree : FsInfoUnknown);
    return geometry_.WriteSector(geometry_.fsInfoSector, sectorBuffer_);
}

// --- Closing -----------------------------------------------------------------------------

USHORT FatVolume::Close(FatFile& file)
{
    const FatFileUse use = file.use;
    file.use = FatFileUse::Closed;
    lostClusters_ = 0;
    if (use == FatFileUse::Closed)
        return ERROR_INVALID_HANDLE;
    if (use == FatFileUse::Reading)
        return NO_ERROR;
    replacement_.open = false;
    if (file.failed || (use == FatFileUse::Overwriting && file.position == 0 && !file.stampsSet)) {
        table_.Mend(false);
        return file.failed ? ERROR_WRITE_FAULT : NO_ERROR;
    }
    USHORT code = use == FatFileUse::Overwriting ? CopyOldTail(file) : NO_ERROR;
    if (code == NO_ERROR)
        code = Commit(file);
    if (code != NO_ERROR)
        table_.Forget();
    table_.Mend(false);
    return code;
}

void FatVolume::Abandon(FatFile& file)
{
    if (file.use == FatFileUse::Replacing || file.use == FatFileUse::Overwriting) {
        replacement_.open = false;
        table_.Mend(false);
    }
    file.use = FatFileUse::Closed;
}

} // namespace disk

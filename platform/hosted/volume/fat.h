// A FAT12, FAT16 or FAT32 volume on a BlockDevice: files found by their
// path from the volume's root, read through their chains, written in place
// within their own clusters, or replaced (and created) so that a stop
// between any two writes leaves the old file or the new one and at worst
// lost clusters.
//
// Freestanding: no allocation, the buffers live in the FatVolume and in the
// caller's FatFile. Every structure read from the device is checked before
// it is used; one that cannot be right gives ERROR_IMAGE_DAMAGED and a
// Problem() text, and nothing is written after it.
//
// Only what a call needs is read: the boot sector, the directories on the
// path, the FAT sectors of the file's chain, and for a replacement the FAT
// sectors searched for free clusters.
#ifndef ZORVELIN_FAT_H
#define ZORVELIN_FAT_H

#include "platform/hosted/volume/block_device.h"

namespace volume {

enum class FatType : BYTE { Fat12, Fat16, Fat32 };

constexpr ULONG MaxSectorBytes = 4096;
// The runs of free clusters one replacement may take; a volume so broken
// up that a file needs more of them is reported as full.
constexpr USHORT MaxReplacementRuns = 128;

struct ClusterRun {
    ULONG first;
    ULONG count;
};

enum class FatFileUse : BYTE { Closed, Reading, InPlace, Replacing };

// An open file. The caller owns it (the host's table of open files); only
// the FatVolume that opened it reads or changes its fields.
struct FatFile {
    FatFileUse use;
    bool failed;       // a replacement whose data could not all be written
    bool stampsSet;    // stamps to write into the entry at the close
    Offset entryPlace; // byte offset of the 32-byte entry on the device: which
                       // file this is, for a host's same-file check
    BYTE entry[32];    // the entry as it is on the device (or will be)
    ULONG position;    // bytes read or written so far
    ULONG cluster;     // the cluster holding position, 0 before the first
    // A replacement: the old chain's first cluster, the new clusters (not
    // yet in the FAT), and, for a new entry past the folder's last
    // cluster, the folder's last cluster and the one that extends it.
    ULONG oldFirst;
    ULONG oldClusters;
    USHORT runCount;
    ClusterRun runs[MaxReplacementRuns];
    ULONG newClusters;
    ULONG searchFrom;   // where the next free cluster is looked for
    ULONG searchStart;  // where the search began
    bool searchWrapped; // it has gone on from cluster 2
    ULONG folderLast;
    ULONG folderExtension;
};

class FatVolume {
  public:
    // Checks the boot sector and takes the volume's layout from it.
    USHORT Mount(BlockDevice& device);

    FatType Type() const
    {
        return type_;
    }
    ULONG ClusterBytes() const
    {
        return clusterBytes_;
    }

    // Opens an existing file (path from the root, elements separated by
    // '\' or '/', 8.3 names in any case) to read it or to write it in place.
    // Missing last element: ERROR_FILE_NOT_FOUND; a missing folder on the
    // way, or a file where a folder is needed: ERROR_PATH_NOT_FOUND; a
    // folder or the volume label as the last element: ERROR_ACCESS_DENIED.
    USHORT Open(const char* path, FatFileUse use, FatFile& file);
    // Opens a file to be replaced by what is written to it, or to be
    // created in its folder when it is missing. Nothing on the volume
    // changes until Close, which commits; Abandon leaves the volume as it
    // was but for data in clusters that stay free. One replacement at a
    // time (its clusters are free in the FAT until the commit): a second
    // is ERROR_TOO_MANY_OPEN_FILES.
    USHORT OpenReplacement(const char* path, FatFile& file);

    // Reads up to count bytes from the position; fewer only at the end.
    USHORT Read(FatFile& file, void* into, ULONG count, ULONG* got);
    // In place: writes over the file's bytes from the position; a write
    // past its length is ERROR_DISK_FULL after the bytes that fit. A
    // replacement: appends, taking free clusters; none left: ERROR_DISK_FULL.
    USHORT Write(FatFile& file, const void* from, ULONG count, ULONG* put);

    // The entry's stamps, size, allocation and attributes. A replacement
    // tells the size written so far.
    void Status(const FatFile& file, FILESTATUS& status) const;
    // Stamps for the entry, written at the close; a date and time both 0
    // leave that stamp as it is; the access time is ignored.
    void SetStamps(FatFile& file, const FILESTATUS& status);

    // In place: writes the entry's sector if stamps were set. A
    // replacement: commits (FAT, entry, old chain, FSInfo, a flush between
    // the steps), or abandons it if a write had failed.
    USHORT Close(FatFile& file);
    void Abandon(FatFile& file);

  private:
    USHORT ReadSector(Offset sector, BYTE* into);
    USHORT LoadFatSector(ULONG sector);
    USHORT FlushFatSector();
    USHORT FatByte(ULONG offset, BYTE* value);
    USHORT SetFatByte(ULONG offset, BYTE value);
    USHORT Next(ULONG cluster, ULONG* next);
    USHORT SetNext(ULONG cluster, ULONG next);
    bool IsEnd(ULONG value) const;
    bool InRange(ULONG cluster) const;
    USHORT Step(ULONG cluster, ULONG* next);
    USHORT PieceAtPosition(FatFile& file, ULONG want, Offset* place, ULONG* piece);
    Offset ClusterOffset(ULONG cluster) const;

    struct FolderCursor;
    struct Found;
    USHORT NextFolderSector(FolderCursor& cursor, Offset* sector, bool* end);
    USHORT FindPath(const char* path, Found& found);
    USHORT SearchFolder(ULONG folder, const BYTE* name, Found& found);
    USHORT CheckChain(const BYTE* entry, ULONG* clusters);
    USHORT TakeFreeCluster(FatFile& file, ULONG* cluster);
    USHORT WriteReplacementData(FatFile& file, const BYTE* from, ULONG count, ULONG* put);
    USHORT WriteChain(const FatFile& file);
    USHORT WriteEntry(const FatFile& file);
    USHORT WriteFolderExtension(const FatFile& file);
    USHORT FreeChain(ULONG first, ULONG clusters);
    bool HasFsInfo();
    USHORT ForgetFreeCount(ULONG* count);
    USHORT UpdateFsInfo(ULONG oldCount, long long freed, ULONG nextFree);
    USHORT Commit(FatFile& file);

    BlockDevice* device_ = nullptr;
    FatType type_ = FatType::Fat12;
    ULONG sectorBytes_ = 0;
    ULONG clusterSectors_ = 0;
    ULONG clusterBytes_ = 0;
    ULONG fatStart_ = 0;   // first sector of the first FAT
    ULONG fatSectors_ = 0; // sectors of one FAT
    ULONG fatCount_ = 0;
    ULONG activeFat_ = 0;   // the FAT read from
    bool mirrored_ = true;  // every FAT copy written, or only the active one
    ULONG rootStart_ = 0;   // FAT12/16: the fixed root's first sector
    ULONG rootSectors_ = 0; // FAT12/16: its sectors
    ULONG rootCluster_ = 0; // FAT32
    ULONG dataStart_ = 0;
    ULONG clusterCount_ = 0;
    ULONG fsInfoSector_ = 0; // 0: none

    bool replacing_ = false; // a replacement is open
    ULONG fatCached_ = 0;    // sector of the active FAT in fatBuffer_, +1; 0: none
    bool fatDirty_ = false;
    BYTE fatBuffer_[MaxSectorBytes] = {};
    BYTE sectorBuffer_[MaxSectorBytes] = {};
};

} // namespace volume

#endif

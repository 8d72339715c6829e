// SPDX-License-Identifier: MIT
// A FAT12, FAT16 or FAT32 volume on a BlockDevice: files found by their
// path from the volume's root, read through their chains, written over
// within their length, or replaced (and created), so that a stop between
// any two writes leaves the old file or the new one and at worst lost
// clusters.
//
// The volume reads its boot sector, takes free clusters, and holds the one
// replacement and its commit, with FSInfo; the table (fat_table.h) and the
// folders (fat_folders.h) are its parts below it.
//
// Freestanding: no allocation, the buffers live in the FatVolume and in the
// caller's FatFile. Every structure read from the device is checked before
// it is used; one that cannot be right gives ERROR_IMAGE_DAMAGED with the
// Problem record given to Mount filled in, and nothing is written after it.
//
// Only what a call needs is read: the boot sector, the directories on the
// path, the FAT sectors of the file's chain, and for a replacement the FAT
// sectors searched for free clusters.
#ifndef ZORVELIN_FAT_H
#define ZORVELIN_FAT_H

#include "disk/fat_folders.h"
#include "disk/fat_table.h"

namespace disk {

// Overwriting and Replacing are both replacements: new clusters, then one
// entry sector at the close. An overwritten file keeps its length and
// every byte not written over.
enum class FatFileUse : BYTE { Closed, Reading, Overwriting, Replacing };

// An open file. The caller owns it (the host's table of open files); only
// the FatVolume that opened it reads or changes its fields.
struct FatFile {
    FatFileUse use;
    bool failed;                        // a replacement whose data could not all be written
    bool stampsSet;                     // stamps to write into the entry at the close
    Offset entryPlace;                  // byte offset of the 32-byte entry on the device: which
                                        // file this is, for a host's same-file check
    BYTE entry[fat_layout::EntryBytes]; // the entry as it is on the device (or will be)
    ULONG position;                     // bytes read or written so far
    ULONG cluster;                      // the cluster holding position (a replacement: the
                                        // last one taken), 0 before the first
    ULONG lastCluster;                  // the last of the chain the entry points at, 0: none
};

class FatVolume {
  public:
    // Checks the boot sector and takes the volume's layout from it.
    USHORT Mount(BlockDevice& device, Problem& problem);

    FatType Type() const
    {
        return geometry_.type;
    }
    ULONG ClusterBytes() const
    {
        return geometry_.clusterBytes;
    }

    // Opens an existing file (path from the root, elements separated by
    // '\' or '/', 8.3 names in any case) to read it or to write over it.
    // Missing last element: ERROR_FILE_NOT_FOUND; a missing folder on the
    // way, or a file where a folder is needed: ERROR_PATH_NOT_FOUND; a
    // folder or the volume label as the last element: ERROR_ACCESS_DENIED.
    // Overwriting is a replacement (one at a time) that starts as a copy
    // of the file: too few free clusters for the copy is ERROR_DISK_FULL.
    USHORT Open(const char* path, FatFileUse use, FatFile& file);
    // Opens a file to be replaced by what is written to it, or to be
    // created in its folder when it is missing. Nothing on the volume
    // changes until Close, which commits; Abandon leaves the volume as it
    // was but for data in clusters that stay free. One replacement at a
    // time (its clusters are free in the FAT until the commit): a second
    // is ERROR_TOO_MANY_OPEN_FILES.
    USHORT OpenReplacement(const char* path, FatFile& file);

    // A file whose entry points into the chain of another: both end on
    // the same cluster. ERROR_IMAGE_DAMAGED when one and other, two
    // entries, do.
    USHORT CheckApart(const FatFile& one, const FatFile& other);

    // Reads up to count bytes from the position; fewer only at the end.
    USHORT Read(FatFile& file, void* into, ULONG count, ULONG* got);
    // Overwriting: writes over the file's bytes from the position; a write
    // past its length is ERROR_DISK_FULL after the bytes that fit. A
    // replacement: appends, taking free clusters; none left: ERROR_DISK_FULL.
    USHORT Write(FatFile& file, const void* from, ULONG count, ULONG* put);

    // The entry's stamps, size, allocation and attributes. A replacement
    // tells the size written so far.
    void Status(const FatFile& file, FILESTATUS& status) const;
    // Stamps for the entry, written at the close; a date and time both 0
    // leave that stamp as it is; the access time is ignored. The record
    // has no creation tenths (entry byte 13): they stay where the creation
    // stamp is the entry's own, are source's where it is source's (the
    // file a copy is made from, when given), and are 0 otherwise.
    void SetStamps(FatFile& file, const FILESTATUS& status, const FatFile* source = nullptr);

    // A replacement: commits (data, FAT, entry, old chain, FSInfo, a flush
    // between the steps), or abandons it if a write had failed; an
    // overwritten file first gets the rest of its old bytes. Once the
    // entry is written the file is replaced whatever fails after it: the
    // old chain that could not be freed is then LostClusters() clusters
    // that fsck.fat reclaims, and the close succeeds.
    USHORT Close(FatFile& file);
    void Abandon(FatFile& file);
    // The clusters the last commit left lost, 0 for none.
    ULONG LostClusters() const
    {
        return lostClusters_;
    }

  private:
    // Where the next free cluster is looked for: from `from` up to the last
    // cluster, then (wrapped) from cluster 2 up to where the search began.
    struct FreeSearch {
        ULONG from;
        bool wrapped;
    };
    // The one replacement open. Its new clusters are not in the FAT until
    // the commit, so they are the free clusters in the search's order, and
    // the chain is found again by searching again from its first cluster.
    struct Replacement {
        bool open;
        ULONG oldFirst; // the chain the entry points at now, 0: none
        ULONG oldClusters;
        ULONG searchStart; // where the search for free clusters began
        FreeSearch search; // past the last cluster taken
        ULONG first;       // the first new cluster of the data, 0: none yet
        FreeSearch afterFirst;
        ULONG clusters; // new clusters of the data
        // A new entry past the folder's last cluster: that cluster and
        // the one that extends the folder.
        ULONG folderLast;
        ULONG folderExtension;
    };

    // The boot sector.
    USHORT ReadGeometry(BlockDevice& device, FatGeometry& geometry);

    // Opening.
    USHORT CheckChain(const BYTE* entry, ULONG* clusters, ULONG* last);
    void StartFile(FatFile& file, FatFileUse use, Offset place, const BYTE* entry);
    void StartReplacement();
    USHORT StartNewEntry(const FoundEntry& found, FatFile& file);
    USHORT TakeFsInfoHint();

    // Reading and writing.
    USHORT PieceAtPosition(FatFile& file, ULONG want, Offset* place, ULONG* piece);
    USHORT TakeFreeCluster(FreeSearch& search, ULONG* cluster);
    USHORT CheckFreeClusters(ULONG count);
    USHORT WriteReplacementData(FatFile& file, const BYTE* from, ULONG count, ULONG* put);
    USHORT WriteOver(FatFile& file, const BYTE* from, ULONG count, ULONG* put, bool* past);
    USHORT CopyOldTail(FatFile& file);

    // The commit, one function for each step of its order.
    USHORT Commit(FatFile& file);
    USHORT CommitChain(const FatFile& file);
    USHORT CommitEntry(const FatFile& file);
    USHORT CommitFreeOld();
    USHORT CommitFsInfo(ULONG freeCount);

    // FSInfo.
    bool HasFsInfo() const;
    USHORT ForgetFreeCount(ULONG* count);
    USHORT UpdateFsInfo(ULONG oldCount, long long freed, ULONG nextFree);

    FatGeometry geometry_{};
    FatTable table_;
    FatFolders folders_;
    Replacement replacement_{};
    ULONG lostClusters_ = 0;
    BYTE sectorBuffer_[MostSectorBytes] = {};
};

} // namespace disk

#endif

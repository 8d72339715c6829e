// SPDX-License-Identifier: MIT
// The folders of a FAT volume: 8.3 names, a folder read sector by sector,
// a path walked from the root to its entry, and the writes that put one
// entry on the device (over its slot, or in a new cluster that extends
// its folder).
//
// A path's elements are separated by '\' or '/' and are 8.3 names in any
// case; long-name entries, deleted ones, the label and the dot entries
// are never matched.
#ifndef ZORVELIN_FAT_FOLDERS_H
#define ZORVELIN_FAT_FOLDERS_H

#include "disk/fat_layout.h"
#include "disk/fat_table.h"

namespace disk {

// Where a path led: its entry if it exists, else a free slot in its folder.
struct FoundEntry {
    BYTE entry[fat_layout::EntryBytes];
    Offset place;
    bool exists;
    bool lastMissing; // only the last element is missing
    bool slotFree;    // freePlace is a free slot in the folder
    Offset freePlace;
    bool folderFixed;                      // the folder is the FAT12/16 root
    ULONG folderLast;                      // the folder's last cluster
    BYTE name[fat_layout::EntryNameBytes]; // the last element as a short name
};

class FatFolders {
  public:
    void Start(const FatGeometry& geometry, FatTable& table);

    // Missing last element: ERROR_FILE_NOT_FOUND; a missing folder on the
    // way, or a file where a folder is needed: ERROR_PATH_NOT_FOUND.
    USHORT FindPath(const char* path, FoundEntry& found);

    // The first cluster an entry names (the high word on FAT32 only).
    ULONG FirstCluster(const BYTE* entry) const;
    void SetFirstCluster(BYTE* entry, ULONG cluster) const;

    // The one sector holding the entry at place, every other byte in it
    // as it is.
    USHORT WriteEntry(Offset place, const BYTE* entry);
    // A new folder cluster: the entry, then nothing but ends of the folder.
    USHORT WriteExtension(ULONG cluster, const BYTE* entry);

  private:
    struct Cursor;
    USHORT NextSector(Cursor& cursor, Offset* sector, bool* end);
    USHORT Search(ULONG folder, const BYTE* name, FoundEntry& found);

    const FatGeometry* geometry_ = nullptr;
    FatTable* table_ = nullptr;
    BYTE sector_[MostSectorBytes] = {};
};

} // namespace disk

#endif

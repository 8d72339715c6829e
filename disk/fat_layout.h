// SPDX-License-Identifier: MIT
// Where FAT keeps things on the disk: the byte offsets inside the boot
// sector, a 32-byte folder entry and the FSInfo sector, and the values
// found there. Every reader of a FAT structure (the disk module, the files
// inside an image) takes its offsets from here.
//
// Sections: the boot sector; folder entries; FSInfo.
#ifndef ZORVELIN_FAT_LAYOUT_H
#define ZORVELIN_FAT_LAYOUT_H

#include "platform/platform.h"

namespace disk::fat_layout {

// --- The boot sector (the BIOS parameter block) ----------------------------

constexpr ULONG BootSectorBytes = 512;    // what is read before the sector size is known
constexpr ULONG BootBytesPerSector = 11;  // 16 bits
constexpr ULONG BootClusterSectors = 13;  // 8 bits
constexpr ULONG BootReservedSectors = 14; // 16 bits
constexpr ULONG BootFatCount = 16;        // 8 bits
constexpr ULONG BootRootEntries = 17;     // 16 bits; 0 on FAT32
constexpr ULONG BootTotalSectors16 = 19;  // 16 bits; 0: the 32-bit count holds it
constexpr ULONG BootFatSectors16 = 22;    // 16 bits; 0 on FAT32
constexpr ULONG BootTotalSectors32 = 32;  // 32 bits
constexpr ULONG BootFatSectors32 = 36;    // 32 bits, FAT32
constexpr ULONG BootFat32Flags = 40;      // 16 bits, FAT32: mirroring and the active FAT
constexpr ULONG BootRootCluster = 44;     // 32 bits, FAT32
constexpr ULONG BootFsInfoSector = 48;    // 16 bits, FAT32
constexpr USHORT Fat32NotMirrored = 0x80; // in BootFat32Flags: only the active FAT is kept
constexpr USHORT Fat32ActiveFatMask = 0x0F;

// --- Folder entries -----------------------------------------------------------

constexpr ULONG EntryBytes = 32;
constexpr ULONG EntryName = 0; // 11 bytes: 8 of name, 3 of extension, blank-padded
constexpr ULONG EntryNameBytes = 11;
constexpr ULONG EntryAttributes = 11;
constexpr ULONG EntryCreationTenths = 13; // hundredths of a second past the 2-second time
constexpr ULONG EntryCreationTime = 14;
constexpr ULONG EntryCreationDate = 16;
constexpr ULONG EntryAccessDate = 18;
constexpr ULONG EntryFirstClusterHigh = 20; // FAT32; FAT12/16 keep other things there
constexpr ULONG EntryWriteTime = 22;
constexpr ULONG EntryWriteDate = 24;
constexpr ULONG EntryFirstCluster = 26;
constexpr ULONG EntrySize = 28;

constexpr BYTE AttributeReadOnly = 0x01;
constexpr BYTE AttributeLabel = 0x08;
constexpr BYTE AttributeFolder = 0x10;
constexpr BYTE AttributeArchive = 0x20;
constexpr BYTE AttributeLongName = 0x0F; // all four low bits: a piece of a long name

constexpr BYTE EndOfFolderMark = 0x00; // the name's first byte: no entry here or after
constexpr BYTE DeletedMark = 0xE5;     // the name's first byte: a free slot
constexpr BYTE KeptE5Mark = 0x05;      // how a name that starts with E5h is kept
constexpr BYTE DotMark = '.';          // "." and ".."

// --- FSInfo (FAT32) -------------------------------------------------------------

constexpr ULONG FsInfoLeadSignature = 0; // 32 bits
constexpr ULONG FsInfoStructSignature = 484;
constexpr ULONG FsInfoFreeCount = 488;
constexpr ULONG FsInfoNextFree = 492;
constexpr ULONG FsInfoTrailSignature = 508;
constexpr ULONG FsInfoLeadValue = 0x41615252;
constexpr ULONG FsInfoStructValue = 0x61417272;
constexpr ULONG FsInfoTrailValue = 0xAA550000;
constexpr ULONG FsInfoUnknown = 0xFFFFFFFF; // a free count or hint not known

} // namespace disk::fat_layout

#endif

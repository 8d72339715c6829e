// SPDX-License-Identifier: MIT
// The folders of a FAT volume.
//
// Sections: 8.3 names; a folder sector by sector; the walk of a path;
// writing an entry.
#include "disk/fat_folders.h"

#include "disk/bytes.h"
#include "platform/common/dos_path.h"

namespace disk {

using namespace fat_layout;

namespace {

// Turns a path into the 32-byte entry it names and writes entries back. FindPath converts one
// element at a time to its padded 11-byte form, and Search compares that with the entries of one
// folder, fetching sectors through a Cursor; the first cluster of a matched folder starts the next
// round. Searches and writes share the one buffer sector_, so a matched entry is copied into the
// FoundEntry before another sector is read. Start must come first, since everything else works
// through the geometry and table it stores.
constexpr USHORT MostDepth = 64;

// --- 8.3 names -----------------------------------------------------------------

BYTE UpperAscii(BYTE c)
{
    return c >= 'a' && c <= 'z' ? static_cast<BYTE>(c - 'a' + 'A') : c;
}

bool IsNameCharacter(BYTE c)
{
    if (c < 0x20)
        return false;
    for (const char* bad = "\"*+,/:;<=>?[\\]|"; *bad != '\0'; ++bad)
        if (c == static_cast<BYTE>(*bad))
            return false;
    return true;
}

// The blank-padded 11 bytes of an 8.3 name, upper case; false for an
// element no short entry can have.
bool ShortName(const char* element, ULONG length, BYTE* name)
{
    // "readme.txt" becomes "README", two blanks, "TXT". Names too long for their part are refused,
    // not cut, so two different paths can't meet in one entry.
    for (ULONG i = 0; i < EntryNameBytes; ++i)
        name[i] = ' ';
    ULONG base = 0;
    ULONG extension = 0;
    bool inExtension = false;
    for (ULONG i = 0; i < length; ++i) {
        const BYTE c = static_cast<BYTE>(element[i]);
        if (c == '.') {
            // Refuses a second dot and a leading one, so "." and ".." are no path elements here. A
            // trailing dot passes: "ABC." gives the same bytes as "ABC".
            if (inExtension || base == 0)
                return false;
            inExtension = true;
            continue;
        }
        if (!IsNameCharacter(c))
            return false;
        if (inExtension) {
            if (extension == 3)
                return false;
            name[8 + extension++] = UpperAscii(c);
        } else {
            if (base == 8)
                return false;
            name[base++] = UpperAscii(c);
        }
    }
    if (base == 0)
        return false;
    // A name that really begins with the deleted mark's byte is stored with a substitute;
    // otherwise Search would take its entry for a free slot.
    if (name[0] == DeletedMark)
        name[0] = KeptE5Mark;
    return true;
}

// Name must already be upper case, as ShortName leaves it; the entry's side is folded here, so
// lower-case bytes on the device still match.
bool SameName(const BYTE* entry, const BYTE* name)
{
    for (ULONG i = 0; i < EntryNameBytes; ++i)
        if (UpperAscii(entry[EntryName + i]) != name[i])
            return false;
    return true;
}

// Entries a lookup never matches.
bool IsSkipped(const BYTE* entry)
{
    return (entry[EntryAttributes] & AttributeLongName) == AttributeLongName ||
           (entry[EntryAttributes] & AttributeLabel) != 0 || entry[EntryName] == DotMark;
}

} // namespace

// Keeps pointers, not copies: both objects must outlive this one and stay where they are.
void FatFolders::Start(const FatGeometry& geometry, FatTable& table)
{
    geometry_ = &geometry;
    table_ = &table;
}

ULONG FatFolders::FirstCluster(const BYTE* entry) const
{
    // With a high word, low half 0x0005 and high half 0x0002 give cluster 0x00020005. Without one,
    // the high bytes are ignored, whatever they hold.
    ULONG cluster = Little16(entry + EntryFirstCluster);
    if (table_->HighWord())
        cluster |= static_cast<ULONG>(Little16(entry + EntryFirstClusterHigh)) << 16;
    return cluster;
}

// Without a high word, just the low 16 bits are stored and the entry's two high bytes stay as they
// were.
void FatFolders::SetFirstCluster(BYTE* entry, ULONG cluster) const
{
    PutLittle16(entry + EntryFirstCluster, static_cast<USHORT>(cluster));
    if (table_->HighWord())
        PutLittle16(entry + EntryFirstClusterHigh, static_cast<USHORT>(cluster >> 16));
}

// --- A folder sector by sector ------------------------------------------------------

// The FAT12/16 root's fixed area, or a cluster chain, walked no further
// than the volume has clusters.
struct FatFolders::Cursor {
    bool fixed;
    ULONG cluster;
    ULONG index; // the next sector in the fixed area or the cluster
    // Links followed so far, the guard against a chain that loops.
    ULONG steps;
};

USHORT FatFolders::NextSector(Cursor& cursor, Offset* sector, bool* end)
{
    *end = false;
    if (cursor.fixed) {
        if (cursor.index == geometry_->rootSectors) {
            *end = true;
            return NO_ERROR;
        }
        *sector = static_cast<Offset>(geometry_->rootStart) + cursor.index++;
        return NO_ERROR;
    }
    // The link is followed when the next sector is asked for, not after the last one is handed
    // out. At the chain's end the cursor therefore still names the last cluster, which Search
    // reports as folderLast.
    if (cursor.index == geometry_->clusterSectors) {
        ULONG next = 0;
        const USHORT code = table_->Step(cursor.cluster, &next);
        if (code != NO_ERROR)
            return code;
        if (next == 0) {
            *end = true;
            return NO_ERROR;
        }
        // A chain of n different clusters has n - 1 links. On a volume of 3 clusters two steps are
        // possible, and a third must have come back to a cluster already seen.
        if (++cursor.steps >= geometry_->clusterCount)
            return geometry_->Damaged("a folder's cluster chain loops");
        cursor.cluster = next;
        cursor.index = 0;
    }
    *sector = geometry_->ClusterSector(cursor.cluster) + cursor.index++;
    return NO_ERROR;
}

// Looks for a short entry named name in the folder starting at cluster
// folder (0: the root); notes the first free slot on the way.
USHORT FatFolders::Search(ULONG folder, const BYTE* name, FoundEntry& found)
{
    Cursor cursor{};
    // Folder 0 means the fixed area only where the geometry has no root cluster; otherwise the
    // root is walked as a chain like other folders.
    cursor.fixed = folder == 0 && geometry_->rootCluster == 0;
    cursor.cluster = folder == 0 ? geometry_->rootCluster : folder;
    found.exists = false;
    found.slotFree = false;
    found.folderFixed = cursor.fixed;
    for (;;) {
        Offset sector = 0;
        bool end = false;
        USHORT code = NextSector(cursor, &sector, &end);
        if (code != NO_ERROR)
            return code;
        if (end)
            break;
        code = geometry_->ReadSector(sector, sector_);
        if (code != NO_ERROR)
            return code;
        for (ULONG at = 0; at < geometry_->sectorBytes; at += EntryBytes) {
            const BYTE* entry = sector_ + at;
            // Sector 100 with 512-byte sectors and at = 64 gives byte 51264; WriteEntry divides it
            // back into the same two parts.
            const Offset place = sector * geometry_->sectorBytes + at;
            if (entry[EntryName] == EndOfFolderMark || entry[EntryName] == DeletedMark) {
                // Only the first free slot is kept. The search goes on after a deleted entry,
                // since the name may still follow it.
                if (!found.slotFree) {
                    found.slotFree = true;
                    found.freePlace = place;
                }
                // No entry is in use past this mark, so the name is missing and the rest of the
                // chain needn't be read.
                if (entry[EntryName] == EndOfFolderMark) {
                    found.folderLast = cursor.cluster;
                    return NO_ERROR;
                }
                continue;
            }
            if (IsSkipped(entry))
                continue;
            if (SameName(entry, name)) {
                CopyBytes(found.entry, entry, EntryBytes);
                found.place = place;
                found.exists = true;
                return NO_ERROR;
            }
        }
    }
    // The folder is full to its last sector with no end mark. If slotFree is still false, a new
    // entry has no room without another cluster after folderLast.
    found.folderLast = cursor.cluster;
    return NO_ERROR;
}

// --- The walk of a path ---------------------------------------------------------------

USHORT FatFolders::FindPath(const char* path, FoundEntry& found)
{
    ULONG ancestors[MostDepth];
    USHORT depth = 0;
    ULONG folder = 0;
    found.exists = false;
    // Stays false for a name no short entry can have, which also returns ERROR_FILE_NOT_FOUND.
    // When true, the folder was searched and found.name, the free slot and folderLast are those
    // for creating the entry.
    found.lastMissing = false;
    for (;;) {
        path = dos_path::SkipSeparators(path);
        const char* end = dos_path::NameEnd(path);
        const auto length = static_cast<ULONG>(end - path);
        const char* rest = dos_path::SkipSeparators(end);
        // Separators after the element are skipped first, so "A\B\" still has B as its last
        // element.
        const bool last = *rest == '\0';
        if (length == 0 || !ShortName(path, length, found.name))
            return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        USHORT code = Search(folder, found.name, found);
        if (code != NO_ERROR)
            return code;
        if (!found.exists) {
            found.lastMissing = last;
            return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        }
        // The last element may be a folder; its attributes are left for the caller to check.
        if (last)
            return NO_ERROR;
        if ((found.entry[EntryAttributes] & AttributeFolder) == 0)
            return ERROR_PATH_NOT_FOUND;
        const ULONG next = FirstCluster(found.entry);
        if (!geometry_->InRange(next))
            return geometry_->Damaged("a folder's first cluster is outside the volume");
        // The root isn't in ancestors, so it is compared separately.
        if (next == geometry_->rootCluster)
            return geometry_->Damaged("a folder contains itself");
        for (USHORT i = 0; i < depth; ++i)
            if (ancestors[i] == next)
                return geometry_->Damaged("a folder contains itself");
        // Bounds the array: 64 folders may lie on the way to the last element, and a 65th ends the
        // walk.
        if (depth == MostDepth)
            return ERROR_PATH_NOT_FOUND;
        ancestors[depth++] = next;
        folder = next;
        path = rest;
    }
}

// --- Writing an entry -------------------------------------------------------------------

USHORT FatFolders::WriteEntry(Offset place, const BYTE* entry)
{
    const Offset sector = place / geometry_->sectorBytes;
    const auto at = static_cast<ULONG>(place % geometry_->sectorBytes);
    // The device is written in whole sectors, so the neighbouring entries are read first and go
    // back unchanged. If the read fails, nothing is written.
    const USHORT code = geometry_->ReadSector(sector, sector_);
    if (code != NO_ERROR)
        return code;
    CopyBytes(sector_ + at, entry, EntryBytes);
    return geometry_->WriteSector(sector, sector_);
}

// Fills a cluster that is to extend a folder, with entry as its first. It doesn't link the cluster
// into the chain; that is left to the caller.
USHORT FatFolders::WriteExtension(ULONG cluster, const BYTE* entry)
{
    const Offset start = geometry_->ClusterSector(cluster);
    for (ULONG i = 0; i < geometry_->clusterSectors; ++i) {
        // Old data in the cluster would otherwise be read as entries. The zeros behind the new
        // entry act as the end-of-folder mark.
        ZeroBytes(sector_, geometry_->sectorBytes);
        if (i == 0)
            CopyBytes(sector_, entry, EntryBytes);
        const USHORT code = geometry_->WriteSector(start + i, sector_);
        if (code != NO_ERROR)
            return code;
    }
    return NO_ERROR;
}

} // namespace disk

/*
 * Reads and changes files on a FAT12, FAT16 or FAT32 volume through a BlockDevice. Mount checks
 * the boot sector and sets the geometry that the rest relies on, so it comes first. A file is read
 * or overwritten at its old length through its existing chain, or replaced: new data goes to
 * clusters the FAT still calls free, and Close commits the chain and the entry in an order that
 * survives a stop. Two buffers are shared by all calls, one for a FAT sector with its changes and
 * one for folder, boot and FSInfo sectors, so what is needed from the second must be copied out
 * before the next read.
 */
#include "platform/hosted/volume/fat.h"

#include "platform/common/dos_path.h"

namespace volume {

namespace {

constexpr ULONG EntryBytes = 32;
constexpr BYTE AttributeReadOnly = 0x01;
constexpr BYTE AttributeLabel = 0x08;
constexpr BYTE AttributeFolder = 0x10;
constexpr BYTE AttributeArchive = 0x20;
// A long-name entry has all four low attribute bits set at once, so it is tested with a mask and a
// comparison and not as a single bit.
constexpr BYTE AttributeLongName = 0x0F;
constexpr BYTE DeletedMark = 0xE5;
// How many folders a path may pass through below the root; FindPath keeps their clusters in an
// array of this size on the stack.
constexpr USHORT MaxDepth = 64;

USHORT Get16(const BYTE* at)
{
    return static_cast<USHORT>(at[0] | (at[1] << 8));
}

ULONG Get32(const BYTE* at)
{
    return static_cast<ULONG>(at[0]) | (static_cast<ULONG>(at[1]) << 8) |
           (static_cast<ULONG>(at[2]) << 16) | (static_cast<ULONG>(at[3]) << 24);
}

void Put16(BYTE* at, USHORT value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
}

void Put32(BYTE* at, ULONG value)
{
    Put16(at, static_cast<USHORT>(value));
    Put16(at + 2, static_cast<USHORT>(value >> 16));
}

void CopyBytes(BYTE* to, const BYTE* from, ULONG count)
{
    for (ULONG i = 0; i < count; ++i)
        to[i] = from[i];
}

void ZeroBytes(BYTE* to, ULONG count)
{
    for (ULONG i = 0; i < count; ++i)
        to[i] = 0;
}

bool IsPowerOfTwo(ULONG value)
{
    // Taking 1 away flips the lowest set bit and all below it, so the AND is 0 only if that bit
    // was the sole one: 8 & 7 is 0, but 12 & 11 is 8. Zero is ruled out first because it would
    // pass.
    return value != 0 && (value & (value - 1)) == 0;
}

USHORT Damaged(const char* problem)
{
    SetProblem(problem);
    return ERROR_IMAGE_DAMAGED;
}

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
    // Name and extension are filled separately into fixed places: "readme.txt" becomes "README
    // TXT". Nothing is cut to fit, so a ninth character in the name or a fourth in the extension
    // makes the element invalid.
    for (ULONG i = 0; i < 11; ++i)
        name[i] = ' ';
    ULONG base = 0;
    ULONG extension = 0;
    bool inExtension = false;
    for (ULONG i = 0; i < length; ++i) {
        const BYTE c = static_cast<BYTE>(element[i]);
        if (c == '.') {
            // Refuses a second dot and a leading one, which also keeps "." and ".." from ever
            // being looked up. A trailing dot passes, so "NAME." is the same as "NAME".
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
    // E5h in the first byte of an entry means deleted, so a real name starting with it would
    // vanish from the folder.
    if (name[0] == DeletedMark)
        name[0] = 0x05; // how a name that starts with E5h is kept
    return true;
}

bool SameName(const BYTE* entry, const BYTE* name)
{
    // Only the entry's side is folded here; name must already be upper case, as ShortName leaves
    // it.
    for (ULONG i = 0; i < 11; ++i)
        if (UpperAscii(entry[i]) != name[i])
            return false;
    return true;
}

} // namespace

// A folder read sector by sector: the FAT12/16 root's fixed area, or a
// cluster chain, walked no further than the volume has clusters.
struct FatVolume::FolderCursor {
    // When set, the walk runs over the root area by index alone, and cluster and steps play no
    // part.
    bool fixed;
    ULONG cluster;
    ULONG index; // the next sector in the fixed area or the cluster
    // Counts moves from one cluster to the next, which is how NextFolderSector notices a chain
    // that runs in a circle.
    ULONG steps;
};

// Where a path led: its entry if it exists, else a free slot in its folder.
struct FatVolume::Found {
    // Filled, like place, only when exists is true. It is a copy because the sector buffer it
    // comes from is soon used again.
    BYTE entry[EntryBytes];
    Offset place;
    bool exists;
    bool lastMissing; // only the last element is missing
    bool slotFree;    // freePlace is a free slot in the folder
    // A byte offset on the device, set only when slotFree is true.
    Offset freePlace;
    bool folderFixed; // the folder is the FAT12/16 root
    // Set when the search ends without a match; a new cluster is linked after this one when the
    // folder has no free slot.
    ULONG folderLast; // the folder's last cluster
    BYTE name[11];    // the last element as a short name
};

USHORT FatVolume::Mount(BlockDevice& device)
{
    // Stays null until every check has passed, so after a failed mount both open calls refuse the
    // volume, even though some other fields may already have changed.
    device_ = nullptr;
    replacing_ = false;
    fatCached_ = 0;
    fatDirty_ = false;
    if (device.Size() < 512)
        return Damaged("bad boot sector: the volume is smaller than one sector");
    BYTE* boot = sectorBuffer_;
    // The sector size is not known yet, and 512 bytes hold all the fields needed. They stay in the
    // shared buffer, so nothing may read another sector until they have been taken.
    USHORT code = device.Read(0, boot, 512);
    if (code != NO_ERROR)
        return code;
    const ULONG sectorBytes = Get16(boot + 11);
    if (sectorBytes < 512 || sectorBytes > MaxSectorBytes || !IsPowerOfTwo(sectorBytes))
        return Damaged("bad boot sector: bytes per sector");
    const ULONG clusterSectors = boot[13];
    if (!IsPowerOfTwo(clusterSectors))
        return Damaged("bad boot sector: sectors per cluster");
    const ULONG reserved = Get16(boot + 14);
    if (reserved == 0)
        return Damaged("bad boot sector: reserved sectors");
    const ULONG fatCount = boot[16];
    if (fatCount == 0 || fatCount > 4)
        return Damaged("bad boot sector: number of FATs");
    const ULONG rootEntries = Get16(boot + 17);
    const ULONG total = Get16(boot + 19) != 0 ? Get16(boot + 19) : Get32(boot + 32);
    if (total == 0)
        return Damaged("bad boot sector: total sectors");
    const bool fat32Layout = Get16(boot + 22) == 0;
    const ULONG fatSectors = fat32Layout ? Get32(boot + 36) : Get16(boot + 22);
    if (fatSectors == 0)
        return Damaged("bad boot sector: FAT size");
    // Ties the volume to the real size of the device, so that offsets worked out later from valid
    // sector numbers lie inside it.
    if (static_cast<Offset>(total) * sectorBytes > device.Size())
        return Damaged("bad boot sector: the volume is larger than its image");

    // Rounds up to whole sectors: 512 entries of 32 bytes make 16384 bytes, or 32 sectors of 512.
    // It is 0 on FAT32, where the root is a cluster chain.
    const ULONG rootSectors = (rootEntries * EntryBytes + sectorBytes - 1) / sectorBytes;
    const Offset dataStart =
        static_cast<Offset>(reserved) + static_cast<Offset>(fatCount) * fatSectors + rootSectors;
    if (dataStart >= total)
        return Damaged("bad boot sector: no room for data");
    const ULONG clusterCount = static_cast<ULONG>((total - dataStart) / clusterSectors);
    if (clusterCount == 0)
        return Damaged("bad boot sector: no clusters");
    // The cluster count alone decides the type; the layout of the boot sector is then held against
    // it, because a wrong type would read every FAT entry at the wrong width.
    const FatType type = clusterCount < 4085    ? FatType::Fat12
                         : clusterCount < 65525 ? FatType::Fat16
                                                : FatType::Fat32;
    if ((type == FatType::Fat32) != fat32Layout)
        return Damaged("bad boot sector: FAT size field does not fit the cluster count");
    if ((type == FatType::Fat32) != (rootEntries == 0))
        return Damaged("bad boot sector: root entries");
    // Cluster numbers start at 2, so the highest is the count plus 1. This limit keeps it at
    // 0x0FFFFFF6 or less, below the end marks that begin at 0x0FFFFFF8.
    if (clusterCount > 0x0FFFFFF5)
        return Damaged("bad boot sector: too many clusters");
    const Offset entryBits = type == FatType::Fat12 ? 12 : type == FatType::Fat16 ? 16 : 32;
    // The first two FAT entries belong to no cluster, hence the 2. With 2847 clusters FAT12 needs
    // 2849 * 12 = 34188 bits, and nine sectors of 512 bytes give 36864. Without this check a
    // lookup for a high cluster would run into whatever follows the FAT.
    if ((static_cast<Offset>(clusterCount) + 2) * entryBits >
        static_cast<Offset>(fatSectors) * sectorBytes * 8)
        return Damaged("bad boot sector: the FAT is too small for the clusters");

    activeFat_ = 0;
    mirrored_ = true;
    rootCluster_ = 0;
    fsInfoSector_ = 0;
    if (type == FatType::Fat32) {
        const USHORT flags = Get16(boot + 40);
        // Bit 7 turns mirroring off, and the low four bits then name the one copy in use.
        // Otherwise copy 0 is read and every copy is written.
        if ((flags & 0x80) != 0) {
            mirrored_ = false;
            activeFat_ = flags & 0x0F;
            if (activeFat_ >= fatCount)
                return Damaged("bad boot sector: active FAT");
        }
        rootCluster_ = Get32(boot + 44);
        if (rootCluster_ < 2 || rootCluster_ >= clusterCount + 2)
            return Damaged("bad boot sector: root cluster");
        const ULONG fsInfo = Get16(boot + 48);
        // 0 and FFFFh both mean that the volume has no FSInfo. Any other number must lie in the
        // reserved area, since the commit writes to that sector and would damage a FAT or data
        // elsewhere.
        if (fsInfo != 0 && fsInfo != 0xFFFF) {
            if (fsInfo >= reserved)
                return Damaged("bad boot sector: FSInfo sector");
            fsInfoSector_ = fsInfo;
        }
    }
    type_ = type;
    sectorBytes_ = sectorBytes;
    clusterSectors_ = clusterSectors;
    clusterBytes_ = sectorBytes * clusterSectors;
    fatStart_ = reserved;
    fatSectors_ = fatSectors;
    fatCount_ = fatCount;
    // Cannot overflow 32 bits: the same sum, with the root's sectors added, was found above to be
    // less than the 32-bit total.
    rootStart_ = reserved + fatCount * fatSectors;
    rootSectors_ = rootSectors;
    dataStart_ = static_cast<ULONG>(dataStart);
    clusterCount_ = clusterCount;
    device_ = &device;
    return NO_ERROR;
}

USHORT FatVolume::ReadSector(Offset sector, BYTE* into)
{
    return device_->Read(sector * sectorBytes_, into, sectorBytes_);
}

Offset FatVolume::ClusterOffset(ULONG cluster) const
{
    // Cluster 2 is the first in the data area. The caller must pass a cluster in range, as 0 or 1
    // would wrap around in the subtraction.
    return (static_cast<Offset>(dataStart_) + static_cast<Offset>(cluster - 2) * clusterSectors_) *
           sectorBytes_;
}

// The FAT is read from the active copy one sector at a time; a changed
// sector goes to every copy that is kept (only the active one when
// mirroring is off) before another is read.
USHORT FatVolume::LoadFatSector(ULONG sector)
{
    // The cache keeps the sector number plus 1, so that 0 can mean that nothing is loaded.
    if (fatCached_ == sector + 1)
        return NO_ERROR;
    USHORT code = FlushFatSector();
    if (code != NO_ERROR)
        return code;
    // Cleared before the read, because a failed read may leave the buffer half filled and it must
    // not pass for the old sector.
    fatCached_ = 0;
    code = ReadSector(static_cast<Offset>(fatStart_) +
                          static_cast<Offset>(activeFat_) * fatSectors_ + sector,
                      fatBuffer_);
    if (code == NO_ERROR)
        fatCached_ = sector + 1;
    return code;
}

USHORT FatVolume::FlushFatSector()
{
    if (!fatDirty_)
        return NO_ERROR;
    fatDirty_ = false;
    const ULONG sector = fatCached_ - 1;
    for (ULONG copy = 0; copy < fatCount_; ++copy) {
        if (!mirrored_ && copy != activeFat_)
            continue;
        const Offset at =
            (static_cast<Offset>(fatStart_) + static_cast<Offset>(copy) * fatSectors_ + sector) *
            sectorBytes_;
        const USHORT code = device_->Write(at, fatBuffer_, sectorBytes_);
        if (code != NO_ERROR) {
            // The copies may now differ and the change is no longer marked dirty, so the buffer is
            // dropped and the next lookup reads from the device again.
            fatCached_ = 0;
            return code;
        }
    }
    return NO_ERROR;
}

USHORT FatVolume::FatByte(ULONG offset, BYTE* value)
{
    const USHORT code = LoadFatSector(offset / sectorBytes_);
    if (code == NO_ERROR)
        *value = fatBuffer_[offset % sectorBytes_];
    return code;
}

USHORT FatVolume::SetFatByte(ULONG offset, BYTE value)
{
    const USHORT code = LoadFatSector(offset / sectorBytes_);
    if (code != NO_ERROR)
        return code;
    fatBuffer_[offset % sectorBytes_] = value;
    fatDirty_ = true;
    return NO_ERROR;
}

// The FAT entry of a cluster as it is (masked to 28 bits on FAT32).
USHORT FatVolume::Next(ULONG cluster, ULONG* next)
{
    const ULONG width = type_ == FatType::Fat12 ? 2 : type_ == FatType::Fat16 ? 2 : 4;
    // FAT12 packs two entries into three bytes, so cluster n starts at n * 1.5 rounded down.
    // Cluster 341 starts at byte 511 and ends at byte 512, in the next 512-byte sector, which is
    // why entries are fetched byte by byte.
    const ULONG offset = type_ == FatType::Fat12   ? cluster + cluster / 2
                         : type_ == FatType::Fat16 ? cluster * 2
                                                   : cluster * 4;
    ULONG value = 0;
    for (ULONG i = 0; i < width; ++i) {
        BYTE b = 0;
        const USHORT code = FatByte(offset + i, &b);
        if (code != NO_ERROR)
            return code;
        value |= static_cast<ULONG>(b) << (8 * i);
    }
    if (type_ == FatType::Fat12)
        value = (cluster & 1) != 0 ? value >> 4 : value & 0x0FFF;
    else if (type_ == FatType::Fat32)
        value &= 0x0FFFFFFF;
    *next = value;
    return NO_ERROR;
}

// Sets a cluster's FAT entry; FAT12's neighbouring half byte and FAT32's
// top four bits stay as they are.
USHORT FatVolume::SetNext(ULONG cluster, ULONG next)
{
    USHORT code = NO_ERROR;
    if (type_ == FatType::Fat12) {
        const ULONG offset = cluster + cluster / 2;
        BYTE low = 0;
        BYTE high = 0;
        // Both bytes are read before either is set, as each entry shares a byte with its
        // neighbour. Setting cluster 3 to ABCh makes the high nibble of byte 4 Ch and byte 5 ABh;
        // Next reads ABCxh there and shifts it down to ABCh.
        code = FatByte(offset, &low);
        if (code == NO_ERROR)
            code = FatByte(offset + 1, &high);
        if (code != NO_ERROR)
            return code;
        if ((cluster & 1) != 0) {
            low = static_cast<BYTE>((low & 0x0F) | ((next << 4) & 0xF0));
            high = static_cast<BYTE>(next >> 4);
        } else {
            low = static_cast<BYTE>(next);
            high = static_cast<BYTE>((high & 0xF0) | ((next >> 8) & 0x0F));
        }
        code = SetFatByte(offset, low);
        return code == NO_ERROR ? SetFatByte(offset + 1, high) : code;
    }
    const ULONG width = type_ == FatType::Fat16 ? 2 : 4;
    const ULONG offset = cluster * width;
    if (type_ == FatType::Fat32) {
        BYTE top = 0;
        code = FatByte(offset + 3, &top);
        if (code != NO_ERROR)
            return code;
        // The top four bits are not part of the cluster number, so they are carried over from the
        // entry on the device.
        next = (next & 0x0FFFFFFF) | (static_cast<ULONG>(top & 0xF0) << 24);
    }
    for (ULONG i = 0; i < width && code == NO_ERROR; ++i)
        code = SetFatByte(offset + i, static_cast<BYTE>(next >> (8 * i)));
    return code;
}

bool FatVolume::IsEnd(ULONG value) const
{
    // A range of values ends a chain, not just the one WriteChain stores. Bad-cluster marks lie
    // below it, and Step then rejects them as out of range.
    return value >= (type_ == FatType::Fat12   ? 0x0FF8UL
                     : type_ == FatType::Fat16 ? 0xFFF8UL
                                               : 0x0FFFFFF8UL);
}

bool FatVolume::InRange(ULONG cluster) const
{
    // Compares after taking 2 away, so values 0 and 1, which are free or reserved entries, have to
    // be ruled out first.
    return cluster >= 2 && cluster - 2 < clusterCount_;
}

// The cluster after this one in its chain, 0 at the end of the chain.
USHORT FatVolume::Step(ULONG cluster, ULONG* next)
{
    ULONG value = 0;
    const USHORT code = Next(cluster, &value);
    if (code != NO_ERROR)
        return code;
    if (IsEnd(value)) {
        *next = 0;
        return NO_ERROR;
    }
    // This also catches a chain that runs into a free entry: its value 0 is no cluster. It must
    // not be stored in *next, where 0 means a proper end.
    if (!InRange(value))
        return Damaged("a cluster chain leaves the volume's clusters");
    *next = value;
    return NO_ERROR;
}

USHORT FatVolume::NextFolderSector(FolderCursor& cursor, Offset* sector, bool* end)
{
    *end = false;
    if (cursor.fixed) {
        if (cursor.index == rootSectors_) {
            *end = true;
            return NO_ERROR;
        }
        *sector = static_cast<Offset>(rootStart_) + cursor.index++;
        return NO_ERROR;
    }
    if (cursor.index == clusterSectors_) {
        ULONG next = 0;
        const USHORT code = Step(cursor.cluster, &next);
        if (code != NO_ERROR)
            return code;
        if (next == 0) {
            *end = true;
            return NO_ERROR;
        }
        // A chain through all clusters of the volume makes one move fewer than there are clusters.
        // Reaching the count therefore proves that some cluster was visited twice.
        if (++cursor.steps >= clusterCount_)
            return Damaged("a folder's cluster chain loops");
        cursor.cluster = next;
        cursor.index = 0;
    }
    *sector = static_cast<Offset>(dataStart_) +
              static_cast<Offset>(cursor.cluster - 2) * clusterSectors_ + cursor.index++;
    return NO_ERROR;
}

// Looks for a short entry named name in the folder starting at cluster
// folder (0: the root), skipping long-name entries, deleted ones, the
// label and the dot entries; notes the first free slot on the way.
USHORT FatVolume::SearchFolder(ULONG folder, const BYTE* name, Found& found)
{
    FolderCursor cursor;
    cursor.index = 0;
    cursor.steps = 0;
    // Folder 0 stands for the root in both layouts: the fixed area on FAT12 and FAT16, the chain
    // from rootCluster_ on FAT32.
    cursor.fixed = folder == 0 && type_ != FatType::Fat32;
    cursor.cluster = folder == 0 ? rootCluster_ : folder;
    found.exists = false;
    found.slotFree = false;
    found.folderFixed = cursor.fixed;
    for (;;) {
        Offset sector = 0;
        bool end = false;
        // Following the chain uses the FAT buffer and not the sector buffer, so the two reads in
        // this loop do not disturb each other.
        USHORT code = NextFolderSector(cursor, &sector, &end);
        if (code != NO_ERROR)
            return code;
        if (end)
            break;
        code = ReadSector(sector, sectorBuffer_);
        if (code != NO_ERROR)
            return code;
        for (ULONG at = 0; at < sectorBytes_; at += EntryBytes) {
            const BYTE* entry = sectorBuffer_ + at;
            const Offset place = sector * sectorBytes_ + at;
            if (entry[0] == 0 || entry[0] == DeletedMark) {
                // Only the first free slot is kept, but the search goes on past deleted entries,
                // because the name may still stand further along.
                if (!found.slotFree) {
                    found.slotFree = true;
                    found.freePlace = place;
                }
                // A first byte of 0 means that nothing after it is in use, so the rest of the
                // folder need not be read, and this slot is itself free to take.
                if (entry[0] == 0) {
                    found.folderLast = cursor.cluster;
                    return NO_ERROR; // the end of the folder
                }
                continue;
            }
            if ((entry[11] & AttributeLongName) == AttributeLongName ||
                (entry[11] & AttributeLabel) != 0 || entry[0] == '.')
                continue;
            if (SameName(entry, name)) {
                CopyBytes(found.entry, entry, EntryBytes);
                found.place = place;
                found.exists = true;
                return NO_ERROR;
            }
        }
    }
    found.folderLast = cursor.cluster;
    return NO_ERROR;
}

static ULONG FirstCluster(const BYTE* entry, FatType type)
{
    ULONG cluster = Get16(entry + 26);
    // Only FAT32 keeps the upper half of the cluster number here; on FAT12 and FAT16 those two
    // bytes are not used as part of it.
    if (type == FatType::Fat32)
        cluster |= static_cast<ULONG>(Get16(entry + 20)) << 16;
    return cluster;
}

// Walks the path one element at a time, each search starting at the folder found before it. On
// return found describes the last folder searched, so its free slot is of use to a caller only if
// lastMissing is set.
USHORT FatVolume::FindPath(const char* path, Found& found)
{
    ULONG ancestors[MaxDepth];
    USHORT depth = 0;
    ULONG folder = 0;
    found.exists = false;
    found.lastMissing = false;
    for (;;) {
        path = dos_path::SkipSeparators(path);
        const char* end = dos_path::NameEnd(path);
        const auto length = static_cast<ULONG>(end - path);
        // Separators at the end are skipped too, so the last element counts as last with or
        // without them.
        const char* rest = dos_path::SkipSeparators(end);
        const bool last = *rest == '\0';
        if (length == 0 || !ShortName(path, length, found.name))
            return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        USHORT code = SearchFolder(folder, found.name, found);
        if (code != NO_ERROR)
            return code;
        if (!found.exists) {
            // Sets a name that is merely absent apart from one that can never be an entry. Both
            // give ERROR_FILE_NOT_FOUND, but OpenReplacement may create only the first.
            found.lastMissing = last;
            return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        }
        if (last)
            return NO_ERROR;
        if ((found.entry[11] & AttributeFolder) == 0)
            return ERROR_PATH_NOT_FOUND;
        const ULONG next = FirstCluster(found.entry, type_);
        if (!InRange(next))
            return Damaged("a folder's first cluster is outside the volume");
        // On FAT32 the root has a cluster number of its own, which is not in the ancestors list.
        // On the other types rootCluster_ is 0 and cannot match a cluster in range.
        if (next == rootCluster_)
            return Damaged("a folder contains itself");
        for (USHORT i = 0; i < depth; ++i)
            if (ancestors[i] == next)
                return Damaged("a folder contains itself");
        if (depth == MaxDepth)
            return ERROR_PATH_NOT_FOUND;
        ancestors[depth++] = next;
        folder = next;
        path = rest;
    }
}

// Checks that the entry's chain holds exactly the clusters its size needs.
USHORT FatVolume::CheckChain(const BYTE* entry, ULONG* clusters)
{
    const ULONG size = Get32(entry + 28);
    const ULONG first = FirstCluster(entry, type_);
    // Rounds up to whole clusters: 5000 bytes in clusters of 2048 need 7047 / 2048 = 3. The sum is
    // made in 64 bits, as a size near 4 GiB would overflow.
    const Offset needed = (static_cast<Offset>(size) + clusterBytes_ - 1) / clusterBytes_;
    *clusters = 0;
    if (needed > clusterCount_)
        return Damaged("a file's size is past its cluster chain");
    if (first == 0)
        return needed == 0 ? NO_ERROR : Damaged("a file's size is past its cluster chain");
    if (!InRange(first))
        return Damaged("a file's first cluster is outside the volume");
    if (needed == 0)
        return Damaged("an empty file has clusters");
    ULONG cluster = first;
    ULONG count = 1;
    for (;;) {
        ULONG next = 0;
        const USHORT code = Step(cluster, &next);
        if (code != NO_ERROR)
            return code;
        if (next == 0)
            break;
        // Besides finding extra clusters, this bounds the walk: a chain that loops has no end and
        // soon exceeds the number needed.
        if (++count > needed)
            return Damaged("a file's cluster chain is longer than its size");
        cluster = next;
    }
    if (count < needed)
        return Damaged("a file's size is past its cluster chain");
    *clusters = count;
    return NO_ERROR;
}

static void StartFile(FatFile& file, FatFileUse use, Offset place, const BYTE* entry)
{
    file.use = use;
    file.failed = false;
    file.stampsSet = false;
    file.entryPlace = place;
    // The open file works on its own copy of the entry; the device's copy is not touched before
    // Close.
    CopyBytes(file.entry, entry, EntryBytes);
    file.position = 0;
    file.cluster = 0;
    file.oldFirst = 0;
    file.oldClusters = 0;
    file.runCount = 0;
    file.newClusters = 0;
    file.searchFrom = 2;
    file.searchStart = 2;
    file.searchWrapped = false;
    file.folderLast = 0;
    file.folderExtension = 0;
}

USHORT FatVolume::Open(const char* path, FatFileUse use, FatFile& file)
{
    file.use = FatFileUse::Closed;
    if (device_ == nullptr || (use != FatFileUse::Reading && use != FatFileUse::InPlace))
        return ERROR_INVALID_FUNCTION;
    Found found;
    USHORT code = FindPath(path, found);
    if (code != NO_ERROR)
        return code;
    if ((found.entry[11] & AttributeFolder) != 0)
        return ERROR_ACCESS_DENIED;
    if (use == FatFileUse::InPlace && (found.entry[11] & AttributeReadOnly) != 0)
        return ERROR_ACCESS_DENIED;
    ULONG clusters = 0;
    // Checked once at opening, so that damage is reported before any data moves. The count itself
    // is not needed here.
    code = CheckChain(found.entry, &clusters);
    if (code != NO_ERROR)
        return code;
    StartFile(file, use, found.place, found.entry);
    return NO_ERROR;
}

USHORT FatVolume::OpenReplacement(const char* path, FatFile& file)
{
    file.use = FatFileUse::Closed;
    if (device_ == nullptr)
        return ERROR_INVALID_FUNCTION;
    // One replacement at a time: its clusters stay marked free in the FAT until the commit, so a
    // second one would choose the same clusters.
    if (replacing_)
        return ERROR_TOO_MANY_OPEN_FILES;
    Found found;
    USHORT code = FindPath(path, found);
    if (code == NO_ERROR) {
        if ((found.entry[11] & AttributeFolder) != 0 || (found.entry[11] & AttributeReadOnly) != 0)
            return ERROR_ACCESS_DENIED;
        ULONG clusters = 0;
        code = CheckChain(found.entry, &clusters);
        if (code != NO_ERROR)
            return code;
        StartFile(file, FatFileUse::Replacing, found.place, found.entry);
        // The old chain is only remembered. It stays whole until the new entry is durable, and
        // Commit then frees it.
        file.oldFirst = FirstCluster(found.entry, type_);
        file.oldClusters = clusters;
    } else if (code == ERROR_FILE_NOT_FOUND && found.lastMissing) {
        BYTE entry[EntryBytes];
        ZeroBytes(entry, EntryBytes);
        CopyBytes(entry, found.name, 11);
        entry[11] = AttributeArchive;
        if (found.slotFree) {
            StartFile(file, FatFileUse::Replacing, found.freePlace, entry);
        } else {
            if (found.folderFixed)
                return ERROR_DISK_FULL; // the fixed root has no free entry
            StartFile(file, FatFileUse::Replacing, 0, entry);
            file.folderLast = found.folderLast;
            // The folder's new cluster is taken before any data, so a full disk is reported at
            // opening. It is not counted in newClusters and gets its own place in the chain
            // writing and the free count.
            code = TakeFreeCluster(file, &file.folderExtension);
            if (code != NO_ERROR) {
                file.use = FatFileUse::Closed;
                return code;
            }
            file.entryPlace = ClusterOffset(file.folderExtension);
        }
    } else {
        return code;
    }
    if (type_ == FatType::Fat32 && fsInfoSector_ != 0) {
        // Start where the volume says free clusters begin, if it says so.
        code = ReadSector(fsInfoSector_, sectorBuffer_);
        if (code != NO_ERROR) {
            file.use = FatFileUse::Closed;
            return code;
        }
        const ULONG hint = Get32(sectorBuffer_ + 492);
        // The hint is used only if it is a real cluster past the start. It is ignored once a
        // folder cluster has been taken, because moving the search's start then would let the
        // second pass offer that cluster again.
        if (Get32(sectorBuffer_) == 0x41615252 && InRange(hint) && hint > file.searchFrom &&
            file.folderExtension == 0) {
            file.searchFrom = hint;
            file.searchStart = hint;
        }
    }
    replacing_ = true;
    return NO_ERROR;
}

// The next free cluster from where the search stands. The FAT is not
// changed until the commit, so the search only moves forward and never
// takes a cluster twice: from where it began to the last cluster, then
// from cluster 2 up to where it began.
USHORT FatVolume::TakeFreeCluster(FatFile& file, ULONG* cluster)
{
    for (;;) {
        const ULONG end = file.searchWrapped ? file.searchStart : clusterCount_ + 2;
        for (ULONG candidate = file.searchFrom; candidate < end; ++candidate) {
            ULONG value = 0;
            const USHORT code = Next(candidate, &value);
            if (code != NO_ERROR)
                return code;
            if (value != 0)
                continue;
            *cluster = candidate;
            file.searchFrom = candidate + 1;
            return NO_ERROR;
        }
        // A search that began at cluster 2 has already seen them all, so there is no second pass
        // to make.
        if (file.searchWrapped || file.searchStart <= 2)
            return ERROR_DISK_FULL;
        file.searchWrapped = true;
        file.searchFrom = 2;
    }
}

// Turns the index of a cluster in the new file into its number. With runs of 3 from cluster 10 and
// 2 from cluster 20, index 4 skips the first run, leaves 1, and gives 21. An index past the runs
// gives 0, which is no cluster.
static ULONG RunCluster(const FatFile& file, ULONG index)
{
    for (USHORT i = 0; i < file.runCount; ++i) {
        if (index < file.runs[i].count)
            return file.runs[i].first + index;
        index -= file.runs[i].count;
    }
    return 0;
}

// Neighbouring clusters share one run, so a file in one stretch needs a single record: 3 from
// cluster 10, then cluster 13, makes 4 from 10. False means the file is in too many pieces for the
// table, and nothing was changed.
static bool AddToRuns(FatFile& file, ULONG cluster)
{
    if (file.runCount > 0) {
        ClusterRun& run = file.runs[file.runCount - 1];
        if (run.first + run.count == cluster) {
            ++run.count;
            return true;
        }
    }
    if (file.runCount == MaxReplacementRuns)
        return false;
    file.runs[file.runCount++] = ClusterRun{cluster, 1};
    return true;
}

// Takes every cluster the write needs before writing any of its bytes, so
// that a write that does not fit writes nothing.
USHORT FatVolume::WriteReplacementData(FatFile& file, const BYTE* from, ULONG count, ULONG* put)
{
    const Offset end = static_cast<Offset>(file.position) + count;
    // An entry holds the file's size in 32 bits, so the position may not pass that limit.
    if (end > 0xFFFFFFFFULL)
        return ERROR_DISK_FULL;
    // Counts clusters for the whole file and not just this write. At position 3000 with 2000 bytes
    // more and clusters of 2048, 3 are needed and 2 are held, so one is taken.
    const Offset needed = (end + clusterBytes_ - 1) / clusterBytes_;
    const USHORT keptRuns = file.runCount;
    // The last run is the only old one that AddToRuns can lengthen, so this copy and the run count
    // are enough to restore the table.
    const ClusterRun keptLast = keptRuns > 0 ? file.runs[keptRuns - 1] : ClusterRun{0, 0};
    const ULONG keptClusters = file.newClusters;
    const ULONG keptSearch = file.searchFrom;
    const bool keptWrapped = file.searchWrapped;
    USHORT code = NO_ERROR;
    while (file.newClusters < needed && code == NO_ERROR) {
        ULONG cluster = 0;
        code = TakeFreeCluster(file, &cluster);
        if (code == NO_ERROR && !AddToRuns(file, cluster))
            code = ERROR_DISK_FULL;
        if (code == NO_ERROR)
            ++file.newClusters;
    }
    if (code != NO_ERROR) {
        file.runCount = keptRuns;
        if (keptRuns > 0)
            file.runs[keptRuns - 1] = keptLast;
        file.newClusters = keptClusters;
        file.searchFrom = keptSearch;
        file.searchWrapped = keptWrapped;
        return code;
    }
    while (*put < count) {
        // From position 3000 with clusters of 2048, the first piece starts 952 into the second
        // cluster and is 1096 bytes long; the other 904 of 2000 bytes go to the start of the
        // third.
        const ULONG within = file.position % clusterBytes_;
        const ULONG cluster = RunCluster(file, file.position / clusterBytes_);
        ULONG piece = clusterBytes_ - within;
        if (piece > count - *put)
            piece = count - *put;
        code = device_->Write(ClusterOffset(cluster) + within, from + *put, piece);
        if (code != NO_ERROR)
            return code;
        *put += piece;
        file.position += piece;
    }
    return NO_ERROR;
}

// The piece of the file at its position that lies in one cluster, at most
// want bytes: moves file.cluster along the chain when the position starts
// a cluster, and gives the piece's place on the device.
USHORT FatVolume::PieceAtPosition(FatFile& file, ULONG want, Offset* place, ULONG* piece)
{
    const ULONG size = Get32(file.entry + 28);
    const ULONG within = file.position % clusterBytes_;
    // Inside a cluster, file.cluster was set by an earlier piece. The position must be below the
    // file's size on entry, or the subtraction below would wrap.
    if (within == 0) {
        ULONG next = FirstCluster(file.entry, type_);
        if (file.position != 0) {
            const USHORT code = Step(file.cluster, &next);
            if (code != NO_ERROR)
                return code;
        }
        if (!InRange(next))
            return Damaged("a file's size is past its cluster chain");
        file.cluster = next;
    }
    *piece = clusterBytes_ - within;
    if (*piece > want)
        *piece = want;
    // Stops at the end of the file and not of the cluster, so the unused bytes after the last one
    // are neither read nor overwritten.
    if (*piece > size - file.position)
        *piece = size - file.position;
    *place = ClusterOffset(file.cluster) + within;
    return NO_ERROR;
}

USHORT FatVolume::Read(FatFile& file, void* into, ULONG count, ULONG* got)
{
    *got = 0;
    if (file.use != FatFileUse::Reading && file.use != FatFileUse::InPlace)
        return ERROR_INVALID_HANDLE;
    const ULONG size = Get32(file.entry + 28);
    BYTE* to = static_cast<BYTE*>(into);
    // Reaching the end of the file is no error: the caller sees it as *got being less than count,
    // or 0.
    while (*got < count && file.position < size) {
        Offset place = 0;
        ULONG piece = 0;
        USHORT code = PieceAtPosition(file, count - *got, &place, &piece);
        if (code == NO_ERROR)
            code = device_->Read(place, to + *got, piece);
        if (code != NO_ERROR)
            return code;
        *got += piece;
        file.position += piece;
    }
    return NO_ERROR;
}

USHORT FatVolume::Write(FatFile& file, const void* from, ULONG count, ULONG* put)
{
    *put = 0;
    const BYTE* bytes = static_cast<const BYTE*>(from);
    if (file.use == FatFileUse::Replacing) {
        // After one failed write the replacement has a gap, so further writes are turned away, and
        // Close gives it up and leaves the old file in place.
        if (file.failed)
            return ERROR_WRITE_FAULT;
        const USHORT code = WriteReplacementData(file, bytes, count, put);
        if (code != NO_ERROR)
            file.failed = true;
        return code;
    }
    if (file.use != FatFileUse::InPlace)
        return ERROR_INVALID_HANDLE;
    const ULONG size = Get32(file.entry + 28);
    while (*put < count) {
        if (file.position >= size)
            return ERROR_DISK_FULL; // the file keeps its length
        Offset place = 0;
        ULONG piece = 0;
        USHORT code = PieceAtPosition(file, count - *put, &place, &piece);
        if (code == NO_ERROR)
            code = device_->Write(place, bytes + *put, piece);
        if (code != NO_ERROR)
            return code;
        *put += piece;
        file.position += piece;
    }
    return NO_ERROR;
}

void FatVolume::Status(const FatFile& file, FILESTATUS& status) const
{
    const BYTE* entry = file.entry;
    status.fdateCreation = Get16(entry + 16);
    status.ftimeCreation = Get16(entry + 14);
    status.fdateLastAccess = Get16(entry + 18);
    status.ftimeLastAccess = 0;
    status.fdateLastWrite = Get16(entry + 24);
    status.ftimeLastWrite = Get16(entry + 22);
    if (file.use == FatFileUse::Replacing) {
        // The entry still holds the old file's size until the commit, so the size so far is the
        // write position.
        status.cbFile = file.position;
        status.cbFileAlloc = file.newClusters * clusterBytes_;
    } else {
        const ULONG size = Get32(entry + 28);
        status.cbFile = size;
        status.cbFileAlloc = static_cast<ULONG>((static_cast<Offset>(size) + clusterBytes_ - 1) /
                                                clusterBytes_ * clusterBytes_);
    }
    status.attrFile = entry[11];
}

void FatVolume::SetStamps(FatFile& file, const FILESTATUS& status)
{
    if (file.use != FatFileUse::InPlace && file.use != FatFileUse::Replacing)
        return;
    BYTE* entry = file.entry;
    // A date and time that are both 0 mean to leave the stamp as it is, so a caller can set one
    // stamp without knowing the others.
    if (status.fdateCreation != 0 || status.ftimeCreation != 0) {
        Put16(entry + 16, status.fdateCreation);
        Put16(entry + 14, status.ftimeCreation);
        entry[13] = 0; // the record has no tenths
    }
    if (status.fdateLastAccess != 0)
        Put16(entry + 18, status.fdateLastAccess);
    if (status.fdateLastWrite != 0 || status.ftimeLastWrite != 0) {
        Put16(entry + 24, status.fdateLastWrite);
        Put16(entry + 22, status.ftimeLastWrite);
    }
    // Matters to Close for a file changed in place, which writes the entry only if this is set. A
    // replacement's entry is written in the commit anyway.
    file.stampsSet = true;
}

// The one sector holding the entry, every other byte in it as it is.
USHORT FatVolume::WriteEntry(const FatFile& file)
{
    const Offset sector = file.entryPlace / sectorBytes_;
    const ULONG at = static_cast<ULONG>(file.entryPlace % sectorBytes_);
    // A 512-byte sector holds 16 entries, and the device may have changed since the path was
    // searched, so the sector is read afresh and only 32 bytes of it are replaced.
    USHORT code = ReadSector(sector, sectorBuffer_);
    if (code != NO_ERROR)
        return code;
    CopyBytes(sectorBuffer_ + at, file.entry, EntryBytes);
    return device_->Write(sector * sectorBytes_, sectorBuffer_, sectorBytes_);
}

// A new folder cluster: the entry, then nothing but ends of the folder.
USHORT FatVolume::WriteFolderExtension(const FatFile& file)
{
    const Offset start = ClusterOffset(file.folderExtension);
    for (ULONG i = 0; i < clusterSectors_; ++i) {
        // Old bytes in a cluster taken from the free ones would be read as entries. Clearing every
        // sector puts the end mark right after the new entry.
        ZeroBytes(sectorBuffer_, sectorBytes_);
        if (i == 0)
            CopyBytes(sectorBuffer_, file.entry, EntryBytes);
        const USHORT code = device_->Write(start + static_cast<Offset>(i) * sectorBytes_,
                                           sectorBuffer_, sectorBytes_);
        if (code != NO_ERROR)
            return code;
    }
    return NO_ERROR;
}

USHORT FatVolume::WriteChain(const FatFile& file)
{
    const ULONG end = type_ == FatType::Fat12   ? 0x0FFF
                      : type_ == FatType::Fat16 ? 0xFFFF
                                                : 0x0FFFFFFF;
    USHORT code = NO_ERROR;
    for (ULONG i = 0; i < file.newClusters && code == NO_ERROR; ++i) {
        // Runs of 3 from cluster 10 and 2 from cluster 20 are linked 10, 11, 12, 20, 21, and the
        // last gets the end mark. Nothing in a folder points at this chain yet.
        const ULONG next = i + 1 < file.newClusters ? RunCluster(file, i + 1) : end;
        code = SetNext(RunCluster(file, i), next);
    }
    if (code == NO_ERROR && file.folderExtension != 0)
        code = SetNext(file.folderExtension, end);
    // The last FAT sector changed is still only in the buffer, and the device flush that follows
    // cannot order a write that was not made.
    return code == NO_ERROR ? FlushFatSector() : code;
}

USHORT FatVolume::FreeChain(ULONG first, ULONG clusters)
{
    ULONG cluster = first;
    for (ULONG i = 0; i < clusters; ++i) {
        ULONG next = 0;
        // The link is read before the entry is cleared, since clearing it loses the way to the
        // rest of the chain.
        USHORT code = Next(cluster, &next);
        if (code == NO_ERROR)
            code = SetNext(cluster, 0);
        if (code != NO_ERROR)
            return code;
        if (IsEnd(next))
            break;
        if (!InRange(next))
            return Damaged("a cluster chain leaves the volume's clusters");
        cluster = next;
    }
    return FlushFatSector();
}

bool FatVolume::HasFsInfo()
{
    // Looks at whatever the shared buffer holds, so the FSInfo sector must have been read into it
    // just before.
    return Get32(sectorBuffer_) == 0x41615252 && Get32(sectorBuffer_ + 484) == 0x61417272 &&
           Get32(sectorBuffer_ + 508) == 0xAA550000;
}

// Before the FAT changes, FSInfo's free count is marked unknown, so that a
// stop anywhere leaves it unknown rather than wrong. *count: what it was.
USHORT FatVolume::ForgetFreeCount(ULONG* count)
{
    *count = 0xFFFFFFFF;
    USHORT code = ReadSector(fsInfoSector_, sectorBuffer_);
    if (code != NO_ERROR || !HasFsInfo())
        return code;
    *count = Get32(sectorBuffer_ + 488);
    if (*count == 0xFFFFFFFF)
        return NO_ERROR;
    Put32(sectorBuffer_ + 488, 0xFFFFFFFF);
    return device_->Write(static_cast<Offset>(fsInfoSector_) * sectorBytes_, sectorBuffer_,
                          sectorBytes_);
}

// After the change: the free count moved by what was freed (unknown if it
// was), and the next-free hint past the clusters taken. A sector without
// FSInfo's signatures is left alone.
USHORT FatVolume::UpdateFsInfo(ULONG oldCount, long long freed, ULONG nextFree)
{
    USHORT code = ReadSector(fsInfoSector_, sectorBuffer_);
    if (code != NO_ERROR || !HasFsInfo())
        return code;
    ULONG count = 0xFFFFFFFF;
    if (oldCount != 0xFFFFFFFF) {
        const long long updated = static_cast<long long>(oldCount) + freed;
        // A stored count can be wrong from the start; a result that is negative or above the
        // number of clusters is written as unknown.
        if (updated >= 0 && updated <= static_cast<long long>(clusterCount_))
            count = static_cast<ULONG>(updated);
    }
    Put32(sectorBuffer_ + 488, count);
    // If the search stopped after the last cluster, its position is out of range and the hint
    // becomes unknown.
    Put32(sectorBuffer_ + 492, InRange(nextFree) ? nextFree : 0xFFFFFFFF);
    return device_->Write(static_cast<Offset>(fsInfoSector_) * sectorBytes_, sectorBuffer_,
                          sectorBytes_);
}

// Each step is made durable before the next: the new clusters' data (and
// FSInfo's free count made unknown), their chain, the entry that points at
// it, the old chain freed; then FSInfo's right count.
// Stopped between two writes, the entry points at the old chain or the
// new one, and what it does not point at is lost clusters at worst.
USHORT FatVolume::Commit(FatFile& file)
{
    // A file with no data gets first cluster 0 and size 0, the one form of empty file that
    // CheckChain accepts.
    const ULONG first = file.newClusters > 0 ? RunCluster(file, 0) : 0;
    Put16(file.entry + 26, static_cast<USHORT>(first));
    if (type_ == FatType::Fat32)
        Put16(file.entry + 20, static_cast<USHORT>(first >> 16));
    Put32(file.entry + 28, file.position);
    // The free count is made unknown with the data's flush, before the FAT
    // changes; the right count written at the end needs no flush of its
    // own: lost, it leaves the count unknown, and the next change's flush
    // orders its own unknown count before its FAT writes.
    const bool fsInfo = type_ == FatType::Fat32 && fsInfoSector_ != 0;
    ULONG freeCount = 0xFFFFFFFF;
    USHORT code = fsInfo ? ForgetFreeCount(&freeCount) : NO_ERROR;
    if (code == NO_ERROR)
        code = device_->Flush();
    if (code == NO_ERROR && (file.newClusters > 0 || file.folderExtension != 0)) {
        code = WriteChain(file);
        if (code == NO_ERROR)
            code = device_->Flush();
    }
    if (code != NO_ERROR)
        return code;
    // The new folder cluster is filled and made durable before the folder's last cluster is linked
    // to it. That link is what makes the file appear; set earlier, it could lead into old bytes.
    if (file.folderExtension != 0) {
        code = WriteFolderExtension(file);
        if (code == NO_ERROR)
            code = device_->Flush();
        if (code == NO_ERROR)
            code = SetNext(file.folderLast, file.folderExtension);
        if (code == NO_ERROR)
            code = FlushFatSector();
    } else {
        // Name, first cluster and size share one entry in one sector, so this single write
        // switches from the old file to the new one.
        code = WriteEntry(file);
    }
    if (code == NO_ERROR)
        code = device_->Flush();
    // The old chain freed needs a flush only before FSInfo's count: lost,
    // it leaves lost clusters, and the next change's first flush orders it
    // before anything that reuses them.
    if (code == NO_ERROR && file.oldFirst != 0) {
        code = FreeChain(file.oldFirst, file.oldClusters);
        if (code == NO_ERROR && fsInfo)
            code = device_->Flush();
    }
    if (code == NO_ERROR && fsInfo) {
        // The folder's cluster is taken too, though newClusters leaves it out. Replacing 5
        // clusters by 3 frees 2, so a count of 1000 becomes 1002.
        const long long taken =
            static_cast<long long>(file.newClusters) + (file.folderExtension != 0 ? 1 : 0);
        code = UpdateFsInfo(freeCount, static_cast<long long>(file.oldClusters) - taken,
                            file.searchFrom);
    }
    return code;
}

USHORT FatVolume::Close(FatFile& file)
{
    const FatFileUse use = file.use;
    // Closed before the work starts, so whether or not it succeeds, a second Close gets
    // ERROR_INVALID_HANDLE and cannot commit twice.
    file.use = FatFileUse::Closed;
    if (use == FatFileUse::Replacing) {
        replacing_ = false;
        if (file.failed)
            return ERROR_WRITE_FAULT;
        const USHORT code = Commit(file);
        if (code != NO_ERROR) {
            // What the cache holds may never have reached the device.
            fatDirty_ = false;
            fatCached_ = 0;
        }
        return code;
    }
    if (use == FatFileUse::InPlace && file.stampsSet) {
        // The data is already on its way to the device, so one flush after the entry covers both.
        const USHORT code = WriteEntry(file);
        return code == NO_ERROR ? device_->Flush() : code;
    }
    if (use == FatFileUse::InPlace)
        return device_->Flush();
    return use == FatFileUse::Closed ? ERROR_INVALID_HANDLE : NO_ERROR;
}

void FatVolume::Abandon(FatFile& file)
{
    // Nothing needs undoing: the data written lies in clusters that the FAT still marks free, and
    // neither the FAT nor the folder was changed. Only the claim on the volume is given back, so
    // another replacement can start.
    if (file.use == FatFileUse::Replacing)
        replacing_ = false;
    file.use = FatFileUse::Closed;
}

} // namespace volume

// SPDX-License-Identifier: MIT
#include "tests/support/fat_disk.h"
#include "tests/support/fat_images.h"

#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace images {

namespace {

// Builds a partitioned disk image with one FAT volume, moves that volume in and out of the image,
// and reads and rewrites its folder entries directly. The image work is done by command-line tools
// run through MustRun. EntriesOf has a Reader work out the layout from the boot sector and walk
// the folders from the root, noting where in the image each entry lies. WriteEntry uses that place
// to put changed attributes and stamps back, and the last three functions convert between time_t
// and the packed FAT stamps.
std::uint16_t Get16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

// The low half comes first, as in all FAT fields: bytes 78 56 34 12 read as 0x12345678.
std::uint32_t Get32(const std::uint8_t* at)
{
    return Get16(at) | static_cast<std::uint32_t>(Get16(at + 2)) << 16;
}

void Put16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

// The volume's layout, from its boot sector.
struct Layout {
    std::uint64_t fat;  // offset of the first FAT
    std::uint64_t root; // of the fixed root folder
    std::uint32_t rootEntries;
    std::uint64_t data; // of cluster 2
    std::uint32_t clusterBytes;
    std::uint32_t clusters;
    bool fat12;
};

// Reads one FAT12 or FAT16 volume that starts at offset within image. All places it works with
// count from the start of the image, not of the volume.
class Reader {
  public:
    Reader(const fs::path& image, std::uint64_t offset)
        : name_(image.string()), in_(image, std::ios::binary)
    {
        if (!in_)
            throw std::runtime_error("cannot open " + name_);
        std::vector<std::uint8_t> boot = Bytes(offset, 512);
        const std::uint32_t sectorBytes = Get16(&boot[11]);
        const std::uint32_t clusterSectors = boot[13];
        const std::uint32_t reserved = Get16(&boot[14]);
        const std::uint32_t fats = boot[16];
        const std::uint32_t rootEntries = Get16(&boot[17]);
        // The 16-bit count is zero when the volume is too large for it, and the 32-bit field holds
        // the total instead.
        const std::uint32_t total = Get16(&boot[19]) != 0 ? Get16(&boot[19]) : Get32(&boot[32]);
        const std::uint32_t fatSectors = Get16(&boot[22]);
        // FAT32 leaves the 16-bit FAT size and the root entry count at zero, so it is refused here
        // along with data that is no boot sector. The first two tests also keep the divisions
        // below from dividing by zero.
        if (sectorBytes == 0 || clusterSectors == 0 || fatSectors == 0 || rootEntries == 0)
            throw std::runtime_error(name_ + ": not a FAT12 or FAT16 volume");
        // Rounds up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512. With 1
        // reserved sector and 2 FATs of 100 sectors, the data then starts at sector 233.
        const std::uint32_t rootSectors = (rootEntries * 32 + sectorBytes - 1) / sectorBytes;
        const std::uint32_t dataSector = reserved + fats * fatSectors + rootSectors;
        layout_.fat = offset + std::uint64_t{reserved} * sectorBytes;
        layout_.root = offset + std::uint64_t{reserved + fats * fatSectors} * sectorBytes;
        layout_.rootEntries = rootEntries;
        layout_.data = offset + std::uint64_t{dataSector} * sectorBytes;
        layout_.clusterBytes = clusterSectors * sectorBytes;
        layout_.clusters = (total - dataSector) / clusterSectors;
        // The cluster count alone tells the FAT types apart; a volume of 4084 clusters is FAT12,
        // one of 4085 FAT16.
        layout_.fat12 = layout_.clusters < 4085;
    }

    // The entries of the folder whose first cluster is given (0: the root),
    // with their places; a folder's contents follow it.
    void Walk(std::uint32_t cluster, const std::string& prefix, std::vector<Entry>& entries)
    {
        std::string longName;
        std::uint8_t checksum = 0;
        for (const std::uint64_t place : Places(cluster)) {
            std::vector<std::uint8_t> bytes = Bytes(place, 32);
            const std::uint8_t* e = bytes.data();
            // A zero first byte means that neither this slot nor any after it was used, so the
            // folder ends here.
            if (e[0] == 0x00)
                return;
            // A deleted entry breaks up a long name, so the pieces gathered so far must not pass
            // to the next file.
            if (e[0] == 0xE5) {
                longName.clear();
                continue;
            }
            // The pieces of a long name stand before their short entry, last piece first, so each
            // goes in front of the text so far. The bit 0x40 marks the last piece and so starts a
            // new name.
            if ((e[11] & 0x3F) == 0x0F) {
                if ((e[0] & 0x40) != 0)
                    longName.clear();
                longName.insert(0, LongPiece(e));
                checksum = e[13];
                continue;
            }
            // Passes over the volume label and the "." and ".." entries; following those two would
            // walk the same folders without end.
            if ((e[11] & 0x08) != 0 || e[0] == '.') {
                longName.clear();
                continue;
            }
            Entry entry{};
            // The long name counts only if its checksum fits this short name. Pieces left behind
            // by a tool that knows only short names are ignored that way.
            entry.path =
                prefix + (!longName.empty() && checksum == Checksum(e) ? longName : ShortName(e));
            longName.clear();
            entry.place = place;
            entry.attributes = e[11];
            entry.creationTenths = e[13];
            entry.creationTime = Get16(e + 14);
            entry.creationDate = Get16(e + 16);
            entry.accessDate = Get16(e + 18);
            entry.writeTime = Get16(e + 22);
            entry.writeDate = Get16(e + 24);
            entries.push_back(entry);
            // The folder is already in the list, so it stands before its contents. Its path is
            // read from the local copy, which stays valid when entries grows.
            if (entry.Folder())
                Walk(Get16(e + 26), entry.path + "/", entries);
        }
    }

  private:
    std::vector<std::uint8_t> Bytes(std::uint64_t offset, std::size_t length)
    {
        std::vector<std::uint8_t> bytes(length);
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
        if (!in_)
            throw std::runtime_error(name_ + ": short read at " + std::to_string(offset));
        return bytes;
    }

    std::uint32_t Next(std::uint32_t cluster)
    {
        if (layout_.fat12) {
            // Two FAT12 entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12
            // bits of the pair; cluster 3 starts at byte 4 and takes the high 12.
            std::vector<std::uint8_t> pair = Bytes(layout_.fat + cluster * 3 / 2, 2);
            const std::uint16_t value = Get16(pair.data());
            return (cluster & 1) != 0 ? value >> 4 : value & 0x0FFF;
        }
        return Get16(Bytes(layout_.fat + cluster * 2ULL, 2).data());
    }

    // The places of a folder's entries, in order.
    std::vector<std::uint64_t> Places(std::uint32_t cluster)
    {
        std::vector<std::uint64_t> places;
        // The root folder of FAT12 and FAT16 is a fixed area before the data and has no cluster
        // chain.
        if (cluster == 0) {
            for (std::uint32_t i = 0; i < layout_.rootEntries; ++i)
                places.push_back(layout_.root + i * 32ULL);
            return places;
        }
        const std::uint32_t end = layout_.fat12 ? 0x0FF8 : 0xFFF8;
        for (std::uint32_t steps = 0; cluster < end; ++steps) {
            // Valid clusters run from 2 to clusters + 1, so a free entry in mid-chain stops here
            // too. The step count ends a chain that loops back on itself, which would otherwise
            // fill places without end.
            if (cluster < 2 || cluster >= layout_.clusters + 2 || steps > layout_.clusters)
                throw std::runtime_error(name_ + ": a folder's chain leaves the volume");
            // Cluster numbers start at 2: with clusters of 1024 bytes, cluster 5 lies 3072 bytes
            // into the data and holds 32 entries.
            const std::uint64_t first = layout_.data + (cluster - 2ULL) * layout_.clusterBytes;
            for (std::uint32_t i = 0; i < layout_.clusterBytes / 32; ++i)
                places.push_back(first + i * 32ULL);
            cluster = Next(cluster);
        }
        return places;
    }

    static std::string LongPiece(const std::uint8_t* e)
    {
        // The 13 characters of two bytes each lie in three groups, around the attribute, checksum
        // and cluster fields.
        static const int Offsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        std::string piece;
        for (int at : Offsets) {
            const std::uint16_t c = Get16(e + at);
            // Zero ends the name and 0xFFFF fills the slots after it. A name that fills its last
            // piece exactly has neither.
            if (c == 0x0000 || c == 0xFFFF)
                break;
            piece += c < 0x80 ? static_cast<char>(c) : '?';
        }
        return piece;
    }

    static std::uint8_t Checksum(const std::uint8_t* e)
    {
        std::uint8_t sum = 0;
        // Rotates the sum right by one bit and adds the next of the 11 name bytes, the sum that
        // long-name entries store for their short name.
        for (int i = 0; i < 11; ++i)
            sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
        return sum;
    }

    // The 8.3 name, in the lower case that byte 12 asks for.
    static std::string ShortName(const std::uint8_t* e)
    {
        auto part = [](const std::uint8_t* from, int length, bool lower) {
            std::string text;
            for (int i = 0; i < length && from[i] != ' '; ++i) {
                // A name that really starts with 0xE5 is stored with 0x05, because 0xE5 marks a
                // deleted entry.
                char c = static_cast<char>(i == 0 && from[i] == 0x05 ? 0xE5 : from[i]);
                if (lower && c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
                text += c;
            }
            return text;
        };
        // The name and the extension have a case bit each: README and TXT with only 0x10 set give
        // README.txt.
        const std::string extension = part(e + 8, 3, (e[12] & 0x10) != 0);
        return part(e, 8, (e[12] & 0x08) != 0) + (extension.empty() ? "" : "." + extension);
    }

    std::string name_;
    std::ifstream in_;
    Layout layout_{};
};

} // namespace

void MakeDisk(const fs::path& disk)
{
    MustRun("truncate -s " + std::to_string(DiskSectors * 512) + " " + Quoted(disk.string()));
    MustRun("printf 'label: dos\\nunit: sectors\\nstart=63, type=6\\n' | sfdisk -q --no-reread "
            "--no-tell-kernel --wipe never " +
            Quoted(disk.string()));
    // The offset is in sectors and matches the partition start above, while the size is in blocks
    // of 1024 bytes, hence the halving.
    MustRun("mkfs.fat -F 16 -s 2 -h 63 -g 16/63 --offset=63 " + Quoted(disk.string()) + " " +
            std::to_string(VolumeSectors / 2) + " >/dev/null");
}

std::string VolumeOf(const fs::path& disk)
{
    return MtoolsAt(disk, VolumeOffset);
}

void CutVolume(const fs::path& disk, const fs::path& cut)
{
    // The flags make skip and count bytes and not blocks, so the volume need not lie on a 1 MB
    // boundary.
    MustRun("dd if=" + Quoted(disk.string()) + " of=" + Quoted(cut.string()) +
            " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(VolumeOffset) +
            " count=" + std::to_string(VolumeSectors * 512) + " status=none");
}

void PutVolumeBack(const fs::path& cut, const fs::path& disk)
{
    // Without notrunc, dd would cut the disk image off at the seek position before writing, and
    // whatever follows the volume would be lost.
    MustRun("dd if=" + Quoted(cut.string()) + " of=" + Quoted(disk.string()) +
            " bs=1M oflag=seek_bytes seek=" + std::to_string(VolumeOffset) +
            " conv=notrunc status=none");
}

std::string FsckOfVolume(const fs::path& disk)
{
    // The check runs on a copy beside the disk, so the disk image itself is only read.
    const fs::path cut = disk.string() + ".volume";
    CutVolume(disk, cut);
    std::string found = Fsck(cut);
    fs::remove(cut);
    return found;
}

// The offset is that of the volume: VolumeOffset for a whole disk, 0 for a volume cut out of it.
// The places found hold only for an image with that same arrangement.
std::vector<Entry> EntriesOf(const fs::path& image, std::uint64_t offset)
{
    Reader reader(image, offset);
    std::vector<Entry> entries;
    reader.Walk(0, "", entries);
    return entries;
}

void WriteEntry(const fs::path& image, const Entry& entry)
{
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    std::uint8_t bytes[32];
    file.seekg(static_cast<std::streamoff>(entry.place));
    // Reads the entry first so that the name, first cluster and size go back unchanged; of entry,
    // the path serves only the error message.
    file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    bytes[11] = entry.attributes;
    bytes[13] = entry.creationTenths;
    Put16(bytes + 14, entry.creationTime);
    Put16(bytes + 16, entry.creationDate);
    Put16(bytes + 18, entry.accessDate);
    Put16(bytes + 22, entry.writeTime);
    Put16(bytes + 24, entry.writeDate);
    // The read has moved the file position on by 32 bytes, and a stream must be repositioned
    // between reading and writing.
    file.seekp(static_cast<std::streamoff>(entry.place));
    file.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // One test at the end is enough, since a failed open, seek or read makes the later steps fail
    // as well.
    if (!file)
        throw std::runtime_error("cannot write the entry of " + entry.path + " in " +
                                 image.string());
}

std::uint16_t PackedDate(std::time_t time)
{
    tm local{};
    localtime_r(&time, &local);
    // Years count from 1980 in the top 7 bits, then 4 bits of month and 5 of day: 5 March 2024
    // gives 44, 3 and 5, or 0x5865.
    return static_cast<std::uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 |
                                      local.tm_mday);
}

std::uint16_t PackedTime(std::time_t time)
{
    tm local{};
    localtime_r(&time, &local);
    // Seconds are kept in steps of two, so 13:45:31 packs to 0x6DAF and reads back as 13:45:30.
    return static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
}

std::time_t LocalTimeOf(std::uint16_t date, std::uint16_t time)
{
    // A zero date is no real day, as months and days start at 1; it stands for a stamp that was
    // not set.
    if (date == 0)
        return 0;
    tm local{};
    local.tm_year = (date >> 9) + 80;
    local.tm_mon = ((date >> 5) & 0x0F) - 1;
    local.tm_mday = date & 0x1F;
    local.tm_hour = time >> 11;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_sec = (time & 0x1F) * 2;
    // Lets mktime work out whether daylight saving time applied on that date, matching the
    // localtime_r used for packing.
    local.tm_isdst = -1;
    return mktime(&local);
}

} // namespace images

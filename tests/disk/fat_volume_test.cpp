// SPDX-License-Identifier: MIT
// The FAT part of the disk module on images made by dosfstools and
// mtools, and read back by them after every change: fsck.fat for the
// structure, mtype for the bytes, the directory entries by their offset.
#include "disk/fat.h"
#include "tests/support/fat_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

using images::Kind;
namespace fs = std::filesystem;

namespace {

// FAT packs a date as years since 1980 from bit 9, the month from bit 5 and the day in the low
// five bits. Here (14 << 9) | (5 << 5) | 6 is 7168 + 160 + 6 = 7334. The status test expects this
// date and the time below on GDI.EXE.
constexpr USHORT StampDate = (14 << 9) | (5 << 5) | 6; // 1994-05-06
constexpr USHORT StampTime = (7 << 11) | (8 << 5) | 5; // 07:08:10
constexpr USHORT NewDate = (25 << 9) | (11 << 5) | 30; // 2005-11-30
// Seconds are kept in units of two, so 29 means 58 and the time is 23:59:58. Test values need an
// even number of seconds to survive a round trip.
constexpr USHORT NewTime = (23 << 11) | (59 << 5) | 29;
// These two differ from the new write stamps, so a module that mixed up the creation and write
// fields would fail the entry checks. They stand for 2000-02-01 and 01:02:06.
constexpr USHORT CreationDate = (20 << 9) | (2 << 5) | 1;
constexpr USHORT CreationTime = (1 << 11) | (2 << 5) | 3;
constexpr ULONG Chunk = 16384; // what the switcher moves at a time

fs::path ScratchRoot()
{
    // A local static runs its initializer once, on the first call, so the whole process shares one
    // folder and later calls return the same path.
    static const fs::path Root = [] {
        // mkdtemp writes the generated suffix over the X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/fat_volume_test.XXXXXX";
        if (mkdtemp(name) == nullptr)
            std::abort();
        return fs::path(name);
    }();
    return Root;
}

// One image of each kind, made once and copied for each test.
const fs::path& BaseImage(Kind kind)
{
    // References to the elements of a std::map stay valid when others are added, so a returned
    // path can be held while images of other kinds are made.
    static std::map<Kind, fs::path> made;
    auto found = made.find(kind);
    if (found == made.end()) {
        const fs::path image = ScratchRoot() / (std::string("base-") + images::KindName(kind));
        images::MakeImage(kind, image, ScratchRoot() / "files");
        found = made.emplace(kind, image).first;
    }
    return found->second;
}

// googletest runs an environment's TearDown once, after the last test, which lets the base images
// outlive the single tests that copy them. If no test asked for the scratch folder, the call here
// makes it and removes it at once.
struct Cleanup : ::testing::Environment {
    void TearDown() override
    {
        fs::remove_all(ScratchRoot());
    }
};
// The environment has to be registered before the tests run, and an initializer at namespace scope
// does that without a main of its own. googletest takes ownership of the object, so nothing here
// deletes it.
const auto* const RegisteredCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// The offset of the short entry with these 11 name bytes, found by a scan
// of the image's 32-byte slots (the test names are unique in an image).
std::optional<std::size_t> FindEntry(const std::vector<std::uint8_t>& image, const char* name,
                                     std::size_t from = 0)
{
    // The bound keeps the whole slot inside the image, so the attribute byte at offset 11 can be
    // read too. A start that is not a multiple of 32 would put each comparison out of step with
    // the slots.
    for (std::size_t at = from; at + 32 <= image.size(); at += 32)
        if (std::memcmp(&image[at], name, 11) == 0 && image[at + 11] != 0x0F)
            return at;
    return std::nullopt;
}

// FAT stores its numbers with the low byte first: the bytes 00 02 read as 0x0200, or 512. The
// offset is not checked, so the caller keeps both bytes inside the image.
unsigned Get16(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<unsigned>(bytes[at] | (bytes[at + 1] << 8));
}

unsigned Get32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return Get16(bytes, at) | (Get16(bytes, at + 2) << 16);
}

void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, unsigned value)
{
    // The casts keep the low 16 bits of the value and drop the rest, so a wider value has to be
    // split first, as Put32 does.
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, unsigned value)
{
    Put16(bytes, at, value & 0xFFFF);
    Put16(bytes, at + 2, value >> 16);
}

// The test's own reading of the layout, to damage chosen structures.
struct Layout {
    Kind kind;
    unsigned sectorBytes;
    unsigned clusterBytes;
    // Both FAT fields are in bytes from the start of the image, where the boot sector counts
    // sectors, so they serve directly as indexes.
    std::size_t fatStart;
    std::size_t fatBytes;
    unsigned fats;
    // Data clusters are numbered from 2, so the valid numbers run from 2 to clusters + 1 and
    // clusters + 2 is the first one outside the volume.
    unsigned clusters;
};

// Reads the fields of the boot sector at their fixed offsets and derives the rest from them.
// Sector size and sectors per cluster are divisors here, so the image must have a sound boot
// sector: the tests call this before they damage the structures it reads.
Layout LayoutOf(const std::vector<std::uint8_t>& image, Kind kind)
{
    Layout layout{};
    layout.kind = kind;
    layout.sectorBytes = Get16(image, 11);
    layout.clusterBytes = layout.sectorBytes * image[13];
    layout.fatStart = std::size_t{Get16(image, 14)} * layout.sectorBytes;
    // FAT32 leaves the 16-bit FAT size at zero and keeps a 32-bit one at offset 36. The short
    // field is asked first because on FAT12 and FAT16 the bytes at 36 mean something else.
    const unsigned fatSectors = Get16(image, 22) != 0 ? Get16(image, 22) : Get32(image, 36);
    layout.fatBytes = std::size_t{fatSectors} * layout.sectorBytes;
    layout.fats = image[16];
    const unsigned total = Get16(image, 19) != 0 ? Get16(image, 19) : Get32(image, 32);
    // The fixed root is rounded up to whole sectors: 224 entries of 32 bytes are 7168 bytes, and
    // (7168 + 511) / 512 gives 14 sectors. FAT32 has 0 entries there, which gives 0 sectors.
    const unsigned rootSectors =
        (Get16(image, 17) * 32 + layout.sectorBytes - 1) / layout.sectorBytes;
    // The data begins after the reserved sectors, the FATs and the fixed root. With 1 reserved
    // sector, two FATs of 9 and a root of 14 it starts at sector 33, and 2880 sectors in
    // one-sector clusters leave 2847 clusters. The division below drops a last cluster that is not
    // whole.
    const unsigned dataStart = Get16(image, 14) + layout.fats * fatSectors + rootSectors;
    layout.clusters = (total - dataStart) / image[13];
    return layout;
}

// Sets a cluster's entry in every FAT copy.
void SetFatEntry(std::vector<std::uint8_t>& image, const Layout& layout, unsigned cluster,
                 unsigned value)
{
    for (unsigned copy = 0; copy < layout.fats; ++copy) {
        // The copies lie one after another. A caller can reach a single copy by moving fatStart on
        // and setting fats to 1, as the test of differing copies does.
        const std::size_t fat = layout.fatStart + copy * layout.fatBytes;
        if (layout.kind == Kind::Floppy12) {
            // A FAT12 entry takes a byte and a half, so two neighbours share a byte. Cluster 5
            // starts at byte 5 + 2 = 7; being odd, it owns the upper 12 bits of the pair read
            // there, and the low four bits belong to cluster 4 and are kept.
            const std::size_t at = fat + cluster + cluster / 2;
            unsigned pair = Get16(image, at);
            pair = (cluster & 1) != 0 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value;
            Put16(image, at, pair);
        } else if (layout.kind == Kind::Fat16) {
            Put16(image, fat + cluster * 2, value);
        } else {
            // Writes the full 32 bits, so the top four bits of the entry become those of the
            // value.
            Put32(image, fat + cluster * 4, value);
        }
    }
}

unsigned FirstCluster(const std::vector<std::uint8_t>& image, std::size_t entry, Kind kind)
{
    // Only FAT32 keeps the upper half of the cluster number at offset 20. Elsewhere those bytes
    // can hold something unrelated, such as the handle one test puts there, and must not leak into
    // the number.
    return Get16(image, entry + 26) | (kind == Kind::Fat32 ? Get16(image, entry + 20) << 16 : 0);
}

// Gives each test its own copy of the base image for its kind. Mount has to come before ReadWhole,
// Replace and Overwrite, which use fat_ as it stands, and it has to be called again after device_
// is reset or the image is rewritten by other means.
class FatVolumeTest : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The names of parameterized suites and tests contain slashes, which in a path would point
        // into folders that do not exist. Kinds/FatVolumeTest thus becomes Kinds-FatVolumeTest,
        // and the kind at the end of the test name keeps the copies of one test apart.
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '-';
        image_ = ScratchRoot() / name;
        fs::copy_file(BaseImage(GetParam()), image_, fs::copy_options::overwrite_existing);
    }

    void TearDown() override
    {
        // The device goes first, so the image is not removed while a device is still open on it.
        device_.reset();
        fs::remove(image_);
    }

    // The volume on a fresh device over the image as it is now.
    disk::FatVolume& Mount()
    {
        device_ = std::make_unique<images::FileDevice>(image_);
        const USHORT code = fat_.Mount(*device_, problem_);
        // An ASSERT would return without a value, which this function cannot do. A failed mount is
        // therefore recorded with its reason and the test carries on.
        EXPECT_EQ(code, NO_ERROR) << problem_.what;
        return fat_;
    }

    std::string ReadWhole(const char* path)
    {
        disk::FatFile file{};
        const USHORT code = fat_.Open(path, disk::FatFileUse::Reading, file);
        // The failure comes back as text, so a comparison with the expected contents fails and
        // shows the code.
        if (code != NO_ERROR)
            return "(open failed: " + std::to_string(code) + ")";
        std::string data;
        std::vector<char> buffer(Chunk);
        for (;;) {
            ULONG got = 0;
            EXPECT_EQ(fat_.Read(file, buffer.data(), Chunk, &got), NO_ERROR);
            data.append(buffer.data(), got);
            // A read shorter than the chunk marks the end: 40000 bytes come as 16384, 16384 and
            // 7232. A length that is an exact multiple of the chunk takes one more read that gets
            // 0 bytes. A failed read that leaves got at 0 also ends the loop.
            if (got < Chunk)
                break;
        }
        EXPECT_EQ(fat_.Close(file), NO_ERROR);
        return data;
    }

    // Replaces (or creates) a file as the switcher does: open, stamps,
    // chunks of up to 16 KiB, close. Returns the first failure.
    USHORT Replace(const char* path, const std::string& data)
    {
        disk::FatFile file{};
        USHORT code = fat_.OpenReplacement(path, file);
        if (code != NO_ERROR)
            return code;
        FILESTATUS stamps{};
        stamps.fdateCreation = CreationDate;
        stamps.ftimeCreation = CreationTime;
        stamps.fdateLastWrite = NewDate;
        stamps.ftimeLastWrite = NewTime;
        fat_.SetStamps(file, stamps);
        // Empty data skips the loop, so the file is opened, stamped and closed without a write,
        // which is how a test asks for an empty replacement.
        for (std::size_t done = 0; done < data.size() && code == NO_ERROR;) {
            const ULONG piece =
                static_cast<ULONG>(std::min<std::size_t>(Chunk, data.size() - done));
            ULONG put = 0;
            code = fat_.Write(file, data.data() + done, piece, &put);
            done += put;
        }
        if (code != NO_ERROR) {
            // A failed replacement has to be given up, since the volume refuses to open a second
            // one while the first is pending. Nothing of it takes the place of the old file, as
            // the full-volume test checks by comparing the images.
            fat_.Abandon(file);
            return code;
        }
        // The close can still fail, and its code is the result: a write that succeeded does not
        // yet mean the file was replaced.
        return fat_.Close(file);
    }

    // Writes over a file's head as the switcher writes SYSTEM.INI: open,
    // its own stamps set again, the head, close.
    USHORT Overwrite(const char* path, const std::string& head)
    {
        disk::FatFile file{};
        USHORT code = fat_.Open(path, disk::FatFileUse::Overwriting, file);
        if (code != NO_ERROR)
            return code;
        FILESTATUS stamps{};
        // Status fills the stamps from the entry and SetStamps hands them back, so the write
        // leaves the dates of the file as they were.
        fat_.Status(file, stamps);
        fat_.SetStamps(file, stamps);
        // Closed whatever the write did, as the image files close it.
        ULONG put = 0;
        code = fat_.Write(file, head.data(), static_cast<ULONG>(head.size()), &put);
        const USHORT closed = fat_.Close(file);
        // The first failure wins: the code of the close counts only if the write went well.
        return code != NO_ERROR ? code : closed;
    }

    // Makes TALVORA\FULL, its one cluster full of entries.
    void FillFolder()
    {
        // Mounted only to learn the cluster size. The device is dropped again before mtools
        // changes the image, so the caller has to call Mount afterwards.
        const ULONG slots = Mount().ClusterBytes() / 32;
        device_.reset();
        images::MustRun("mmd -i " + images::Quoted(image_.string()) + " ::/TALVORA/FULL");
        const fs::path filler = ScratchRoot() / "filler";
        images::WriteText(filler, "f");
        // A new folder already holds the entries for itself and its parent, hence the two slots
        // left out. A 512-byte cluster has 16 slots and gets the files F0 to F13. The names fit
        // the short form, so each takes one slot. Adding 2 to i avoids a subtraction that could
        // wrap below zero.
        for (ULONG i = 0; i + 2 < slots; ++i)
            images::MustRun("mcopy -i " + images::Quoted(image_.string()) + " " +
                            images::Quoted(filler.string()) + " ::/TALVORA/FULL/F" +
                            std::to_string(i) + ".TXT");
    }

    std::vector<std::uint8_t> Bytes() const
    {
        // Reads the image file itself and not through device_, so the tests see what reached the
        // file and the read and write counts of the device stay untouched.
        return images::ReadBytes(image_);
    }

    fs::path image_;
    std::unique_ptr<images::FileDevice> device_;
    disk::FatVolume fat_;
    // Passed to the volume at Mount and filled by later calls as well: the damage test clears it
    // after mounting and expects Open to set it. It therefore has to stay alive as long as the
    // volume is in use.
    disk::Problem problem_;
};

std::string KindLabel(const ::testing::TestParamInfo<Kind>& info)
{
    // googletest puts this at the end of the test name, so each kind needs a label of its own made
    // of letters, digits or underscores.
    return images::KindName(info.param);
}

const Kind AllKinds[] = {Kind::Floppy12, Kind::Fat16, Kind::Fat32};
// googletest pairs tests and parameters when the run starts, so this also covers the tests of this
// fixture that are defined further down.
INSTANTIATE_TEST_SUITE_P(Kinds, FatVolumeTest, ::testing::ValuesIn(AllKinds), KindLabel);

TEST_P(FatVolumeTest, MountTakesTheTypeFromTheClusterCount)
{
    const disk::FatType expected[] = {disk::FatType::Fat12, disk::FatType::Fat16,
                                      disk::FatType::Fat32};
    // The cast uses the kind as an index, so the enumerators of Kind have to count from 0 in the
    // order of the table.
    EXPECT_EQ(Mount().Type(), expected[static_cast<int>(GetParam())]);
}

TEST_P(FatVolumeTest, FindsPathsAsDosGivesThem)
{
    struct Case {
        const char* path;
        USHORT code;
    };
    // The table covers letter case, both separators, leading and doubled separators and the short
    // alias of a long name. A missing last part is a file not found, while a missing folder, or a
    // file where a folder is needed, is a path not found. A folder opened as a file is denied.
    const Case cases[] = {
        {"TALVORA\\SYSTEM.INI", NO_ERROR},
        {"talvora/system.ini", NO_ERROR},
        {"\\TALVORA\\\\SYSTEM\\GDI.EXE", NO_ERROR},
        {"TALVORA\\MOUSED~1.DRV", NO_ERROR},
        {"TALVORA\\MISSING.INI", ERROR_FILE_NOT_FOUND},
        {"TALVORA\\mouse driver.drv", ERROR_FILE_NOT_FOUND}, // long names are not looked up
        {"NOWHERE\\SYSTEM.INI", ERROR_PATH_NOT_FOUND},
        {"TALVORA\\SYSTEM.INI\\GDI.EXE", ERROR_PATH_NOT_FOUND},
        {"TALVORA\\NOWHERE\\GDI.EXE", ERROR_PATH_NOT_FOUND},
        {"TALVORA\\SYSTEM", ERROR_ACCESS_DENIED},
        {"LABEL", ERROR_FILE_NOT_FOUND}, // the volume label
    };
    // Done before the mount, so the volume meets a root that already has the label entry. That
    // entry has a name like a file, and the lookup must not take it for one.
    images::MustRun("mlabel -i " + images::Quoted(image_.string()) + " ::LABEL");
    disk::FatVolume& fat = Mount();
    for (const Case& c : cases) {
        disk::FatFile file{};
        EXPECT_EQ(fat.Open(c.path, disk::FatFileUse::Reading, file), c.code) << c.path;
    }
}

TEST_P(FatVolumeTest, ReadsFilesWithTheirEntrysStatus)
{
    disk::FatVolume& fat = Mount();
    EXPECT_EQ(ReadWhole("TALVORA\\SYSTEM.INI"), images::Pattern(3000, 1));
    EXPECT_EQ(ReadWhole("TALVORA\\SYSTEM\\GDI.EXE"), images::Pattern(9000, 2));
    EXPECT_EQ(ReadWhole("TALVORA\\MOUSED~1.DRV"), images::Pattern(1500, 3));

    disk::FatFile file{};
    ASSERT_EQ(fat.Open("TALVORA\\SYSTEM\\GDI.EXE", disk::FatFileUse::Reading, file), NO_ERROR);
    FILESTATUS status{};
    fat.Status(file, status);
    EXPECT_EQ(status.fdateLastWrite, StampDate);
    EXPECT_EQ(status.ftimeLastWrite, StampTime);
    // FAT stores a date of last access but no time, so the time is zero.
    EXPECT_EQ(status.ftimeLastAccess, 0);
    EXPECT_EQ(status.cbFile, 9000U);
    const ULONG cluster = fat.ClusterBytes();
    // The allocation is the size rounded up to whole clusters: with 512-byte clusters, (9000 +
    // 511) / 512 is 18, which makes 9216 bytes.
    EXPECT_EQ(status.cbFileAlloc, (9000 + cluster - 1) / cluster * cluster);
    EXPECT_EQ(status.attrFile & FILE_READONLY, 0);
    // A read in pieces that do not line up with the clusters.
    std::string pieces;
    // No power of two is a multiple of 700, so reads cross cluster borders in the middle of a
    // piece. The 9000 bytes come as twelve full pieces and one of 600, and that short one ends the
    // loop.
    char buffer[700];
    ULONG got = 0;
    do {
        ASSERT_EQ(fat.Read(file, buffer, sizeof buffer, &got), NO_ERROR);
        pieces.append(buffer, got);
    } while (got == sizeof buffer);
    EXPECT_EQ(pieces, images::Pattern(9000, 2));
}

// Written over as SYSTEM.INI is: its head, then the whole file and a byte
// past it. Each close replaces the file (new clusters, then its entry) and
// keeps every entry byte but the stamps set and the first cluster, the
// creation tenths included where the creation stamp set is the entry's.
TEST_P(FatVolumeTest, OverwritesWithinTheFilesLengthAsAReplacement)
{
    auto before = Bytes();
    const std::size_t entry = FindEntry(before, "SYSTEM  INI").value();
    // Offset 13 holds the fine part of the creation time. A value other than zero shows whether
    // the close keeps it or clears it.
    before[entry + 13] = 0xC7;
    images::WriteBytes(image_, before);
    const std::string old = images::Pattern(3000, 1);
    const std::string switched = images::Pattern(3000, 9);
    disk::FatVolume& fat = Mount();
    // The second pass starts from the result of the first, which is 1000 new bytes and 2000 old
    // ones. Its write covers the whole file.
    for (const ULONG length : {1000U, 3000U}) {
        SCOPED_TRACE(length);
        // Taken again in each pass, since the pass before has already moved the file to other
        // clusters.
        const unsigned firstBefore = FirstCluster(Bytes(), entry, GetParam());
        disk::FatFile file{};
        ASSERT_EQ(fat.Open("TALVORA\\SYSTEM.INI", disk::FatFileUse::Overwriting, file), NO_ERROR);
        FILESTATUS stamps{};
        fat.Status(file, stamps); // the creation stamp as it is
        stamps.fdateLastWrite = NewDate;
        stamps.ftimeLastWrite = NewTime;
        fat.SetStamps(file, stamps);
        ULONG put = 0;
        ASSERT_EQ(fat.Write(file, switched.data(), length, &put), NO_ERROR);
        EXPECT_EQ(put, length);
        if (length == 3000) {
            // Writing over a file cannot make it longer: at the full 3000 bytes one byte more is
            // refused and put is set to 0. The close that follows still has to store the 3000
            // bytes written before.
            EXPECT_EQ(fat.Write(file, "x", 1, &put), ERROR_DISK_FULL);
            EXPECT_EQ(put, 0U);
        }
        ASSERT_EQ(fat.Close(file), NO_ERROR);

        EXPECT_EQ(images::Fsck(image_), "");
        // The replacement has to carry over the tail that was not written. With 1000 bytes that is
        // the new head and 2000 old bytes; with 3000 the substr starts exactly at the end and
        // gives an empty string.
        EXPECT_EQ(images::FileInImage(image_, "TALVORA/SYSTEM.INI"),
                  switched.substr(0, length) + old.substr(length));
        const auto after = Bytes();
        for (std::size_t i = 0; i < 32; ++i) {
            // Offsets 22 to 27 are the write time, the write date and the low half of the first
            // cluster. The size at 28 is not among them, because the length must not change, and
            // 20 and 21 belong to the cluster number on FAT32 alone.
            const bool owned =
                (i >= 22 && i <= 27) || (GetParam() == Kind::Fat32 && (i == 20 || i == 21));
            if (!owned) {
                EXPECT_EQ(after[entry + i], before[entry + i]) << "entry byte " << i;
            }
        }
        EXPECT_EQ(Get16(after, entry + 24), NewDate);
        EXPECT_EQ(Get16(after, entry + 22), NewTime);
        EXPECT_NE(FirstCluster(after, entry, GetParam()), firstBefore) << "written in place";
    }
}

TEST_P(FatVolumeTest, ReplacesKeepingEveryEntryByteItDoesNotOwn)
{
    struct Case {
        const char* path;   // for the module
        const char* name;   // the entry's 11 bytes
        const char* mtools; // for mtype, by its long name where it has one
        std::size_t length;
    };
    const Case cases[] = {
        {"TALVORA\\SYSTEM\\GDI.EXE", "GDI     EXE", "TALVORA/SYSTEM/GDI.EXE", 40000}, // bigger
        {"TALVORA\\SYSTEM\\GDI.EXE", "GDI     EXE", "TALVORA/SYSTEM/GDI.EXE", 100},   // smaller
        {"TALVORA\\SYSTEM\\GDI.EXE", "GDI     EXE", "TALVORA/SYSTEM/GDI.EXE", 0},     // empty
        {"TALVORA\\MOUSED~1.DRV", "MOUSED~1DRV", "TALVORA/mouse driver.drv", 20000},
    };
    // Each case gets its own seed, so bytes left over from an earlier case cannot pass for the new
    // contents.
    unsigned seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.length));
        // An extended-attribute handle where FAT12/16 keep one, and the
        // long name's case bits, both to be kept.
        auto original = Bytes();
        // Found before the change and used after it as well, so the checks below also require the
        // replacement to keep the same slot. The image carries over from case to case: GDI.EXE
        // goes from 9000 bytes to 40000, 100 and 0.
        const std::size_t entry = FindEntry(original, c.name).value();
        if (GetParam() != Kind::Fat32)
            Put16(original, entry + 20, 0x1234);
        original[entry + 12] = 0x18;
        images::WriteBytes(image_, original);

        const std::string data = images::Pattern(c.length, ++seed);
        Mount();
        ASSERT_EQ(Replace(c.path, data), NO_ERROR);
        EXPECT_EQ(images::Fsck(image_), "");
        EXPECT_EQ(images::FileInImage(image_, c.mtools), data);
        EXPECT_EQ(ReadWhole(c.path), data);
        // A long name sits in slots of its own before the short entry and is tied to it, so it
        // stays in the listing only if those slots and the short name are left alone.
        EXPECT_NE(images::Mtools("mdir", image_, "::/TALVORA").find("mouse driver.drv"),
                  std::string::npos);

        const auto after = Bytes();
        for (std::size_t i = 0; i < 32; ++i) {
            // Compared with a file written over, a replacement also owns the creation stamp at 13
            // to 17 and the size from 28. What it must keep includes the attributes, the case bits
            // at 12 and the access date at 18.
            const bool owned = (i >= 13 && i <= 17) || (i >= 22) ||
                               (GetParam() == Kind::Fat32 && (i == 20 || i == 21));
            if (!owned) {
                EXPECT_EQ(after[entry + i], original[entry + i]) << "entry byte " << i;
            }
        }
        EXPECT_EQ(after[entry + 13], 0);
        EXPECT_EQ(Get16(after, entry + 16), CreationDate);
        EXPECT_EQ(Get16(after, entry + 14), CreationTime);
        EXPECT_EQ(Get16(after, entry + 24), NewDate);
        EXPECT_EQ(Get16(after, entry + 22), NewTime);
        EXPECT_EQ(Get32(after, entry + 28), c.length);
        // An empty file has no clusters, and its entry says so with a first cluster of 0. Any
        // other number would name a chain for a file of no bytes.
        if (c.length == 0) {
            EXPECT_EQ(FirstCluster(after, entry, GetParam()), 0U);
        }
    }
}

TEST_P(FatVolumeTest, CreatesAMissingFile)
{
    const std::string data = images::Pattern(5000, 40);
    Mount();
    ASSERT_EQ(Replace("TALVORA\\SYSTEM\\new.drv", data), NO_ERROR);
    EXPECT_EQ(images::Fsck(image_), "");
    EXPECT_EQ(images::FileInImage(image_, "TALVORA/SYSTEM/NEW.DRV"), data);
    const auto after = Bytes();
    // The path was given in lower case, and the entry has to hold the name in upper case, padded
    // to eight and three.
    const std::size_t entry = FindEntry(after, "NEW     DRV").value();
    // 0x20 is the archive attribute, and a new file is expected to carry that one alone.
    EXPECT_EQ(after[entry + 11], 0x20);
    EXPECT_EQ(Get16(after, entry + 24), NewDate);
    EXPECT_EQ(ReadWhole("TALVORA\\SYSTEM\\GDI.EXE"), images::Pattern(9000, 2));
}

TEST_P(FatVolumeTest, OneReplacementAtATime)
{
    disk::FatVolume& fat = Mount();
    disk::FatFile first{};
    disk::FatFile second{};
    ASSERT_EQ(fat.OpenReplacement("TALVORA\\ONE.TXT", first), NO_ERROR);
    // The refused open must leave the first replacement usable; abandoning that one then makes
    // room for the next.
    EXPECT_EQ(fat.OpenReplacement("TALVORA\\TWO.TXT", second), ERROR_TOO_MANY_OPEN_FILES);
    fat.Abandon(first);
    ASSERT_EQ(fat.OpenReplacement("TALVORA\\TWO.TXT", second), NO_ERROR);
    // Closed without a write or a stamp, the replacement still creates the file, with no contents.
    ASSERT_EQ(fat.Close(second), NO_ERROR);
    EXPECT_EQ(images::Fsck(image_), "");
    EXPECT_EQ(images::FileInImage(image_, "TALVORA/TWO.TXT"), "");
}

TEST_P(FatVolumeTest, CreatesInAFullFolderByExtendingIt)
{
    FillFolder();
    const std::string data = images::Pattern(3000, 41);
    Mount();
    ASSERT_EQ(Replace("TALVORA\\FULL\\LAST.TXT", data), NO_ERROR);
    EXPECT_EQ(images::Fsck(image_), "");
    EXPECT_EQ(images::FileInImage(image_, "TALVORA/FULL/LAST.TXT"), data);
    // The earlier entries must still be reachable once the folder has a second cluster, so one of
    // them is read back.
    EXPECT_EQ(images::FileInImage(image_, "TALVORA/FULL/F0.TXT"), "f");
}

TEST_P(FatVolumeTest, AFullVolumeIsLeftAsItWas)
{
    // Fill the volume to less than one chunk of free space.
    const std::string free =
        images::Mtools("mdir", image_, "::/"); // "... bytes free" on its last line
    const auto at = free.rfind(" bytes free");
    ASSERT_NE(at, std::string::npos) << free;
    std::string digits;
    // mdir may split the number into groups with spaces, so the digits are gathered from the whole
    // part of the line before the words. Without a line break before it, rfind gives npos, and
    // adding 1 wraps to 0, the start of the text.
    for (std::size_t i = free.rfind('\n', at) + 1; i < at; ++i)
        if (free[i] >= '0' && free[i] <= '9')
            digits += free[i];
    const std::size_t freeBytes = std::stoull(digits);
    const fs::path filler = ScratchRoot() / "big";
    // Leaves at most 8192 bytes free, against the 40000 that each replacement below asks for. One
    // of them goes over an existing file and one creates a file, and neither may leave a trace.
    images::WriteBytes(filler, std::vector<std::uint8_t>(freeBytes - 8192, 0x55));
    images::MustRun("mcopy -i " + images::Quoted(image_.string()) + " " +
                    images::Quoted(filler.string()) + " ::/BIG.BIN");
    fs::remove(filler);

    const auto before = Bytes();
    Mount();
    EXPECT_EQ(Replace("TALVORA\\SYSTEM\\GDI.EXE", images::Pattern(40000, 50)), ERROR_DISK_FULL);
    EXPECT_EQ(Replace("TALVORA\\NEW.EXE", images::Pattern(40000, 51)), ERROR_DISK_FULL);
    EXPECT_TRUE(Bytes() == before) << "the image changed";
    EXPECT_EQ(images::Fsck(image_), "");
}

// Damage to each structure the module reads, met by a lookup, a read and a
// replacement: the damage is named and nothing is written.
TEST_P(FatVolumeTest, DamagedStructuresAreNamedAndNeverWritten)
{
    struct Case {
        const char* what;
        const char* path;
        // The lambdas capture nothing, so they convert to plain function pointers. Each gets a
        // fresh copy of the image, and the layout comes from the undamaged one.
        void (*damage)(std::vector<std::uint8_t>& image, const Layout& layout);
    };
    static const Case Cases[] = {
        {"a chain that loops", "TALVORA\\SYSTEM.INI",
         [](std::vector<std::uint8_t>& image, const Layout& layout) {
             const std::size_t entry = FindEntry(image, "SYSTEM  INI").value();
             const unsigned first = FirstCluster(image, entry, layout.kind);
             // Make the file need many clusters, then loop on the first.
             Put32(image, entry + 28, 8 * layout.clusterBytes);
             SetFatEntry(image, layout, first, first);
         }},
        {"a chain out of range", "TALVORA\\SYSTEM.INI",
         [](std::vector<std::uint8_t>& image, const Layout& layout) {
             const std::size_t entry = FindEntry(image, "SYSTEM  INI").value();
             Put32(image, entry + 28, 2 * layout.clusterBytes);
             // The first number past the last data cluster, so a bound that is off by one is
             // caught as well.
             SetFatEntry(image, layout, FirstCluster(image, entry, layout.kind),
                         layout.clusters + 2);
         }},
        {"a free cluster in a chain", "TALVORA\\SYSTEM.INI",
         [](std::vector<std::uint8_t>& image, const Layout& layout) {
             const std::size_t entry = FindEntry(image, "SYSTEM  INI").value();
             Put32(image, entry + 28, 2 * layout.clusterBytes);
             // A FAT entry of 0 marks a free cluster, which cannot be part of a chain that has to
             // go on to a second cluster.
             SetFatEntry(image, layout, FirstCluster(image, entry, layout.kind), 0);
         }},
        {"a size past its chain", "TALVORA\\SYSTEM\\GDI.EXE",
         [](std::vector<std::uint8_t>& image, const Layout& layout) {
             const std::size_t entry = FindEntry(image, "GDI     EXE").value();
             // The chain is left as it is and now ends before the size does, by at least three
             // whole clusters.
             Put32(image, entry + 28, Get32(image, entry + 28) + 4 * layout.clusterBytes);
         }},
        {"a first cluster outside the volume", "TALVORA\\SYSTEM\\GDI.EXE",
         [](std::vector<std::uint8_t>& image, const Layout& layout) {
             const std::size_t entry = FindEntry(image, "GDI     EXE").value();
             // On FAT32 the number is split over two fields, so the upper half has to be written
             // too. On FAT12 and FAT16 the low half holds all of it.
             Put16(image, entry + 26, (layout.clusters + 10) & 0xFFFF);
             if (layout.kind == Kind::Fat32)
                 Put16(image, entry + 20, (layout.clusters + 10) >> 16);
         }},
        {"a folder that contains its parent", "TALVORA\\SYSTEM\\GDI.EXE",
         [](std::vector<std::uint8_t>& image, const Layout& layout) {
             const std::size_t parent = FindEntry(image, "TALVORA    ").value();
             const std::size_t child = FindEntry(image, "SYSTEM     ").value();
             const unsigned cluster = FirstCluster(image, parent, layout.kind);
             // The entry of SYSTEM now leads back to the clusters of TALVORA, so a walk down the
             // path comes round to a folder it has already passed.
             Put16(image, child + 26, cluster & 0xFFFF);
             Put16(image, child + 20, layout.kind == Kind::Fat32 ? cluster >> 16 : 0);
         }},
        {"a folder without clusters", "TALVORA\\SYSTEM\\GDI.EXE",
         [](std::vector<std::uint8_t>& image, const Layout&) {
             const std::size_t child = FindEntry(image, "SYSTEM     ").value();
             Put16(image, child + 26, 0);
             Put16(image, child + 20, 0);
         }},
    };
    const auto original = Bytes();
    const Layout layout = LayoutOf(original, GetParam());
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.what);
        auto damaged = original;
        c.damage(damaged, layout);
        images::WriteBytes(image_, damaged);
        disk::FatVolume& fat = Mount();
        // Cleared after the mount, so a text found below comes from the opens and not from
        // mounting.
        problem_ = disk::Problem{};
        disk::FatFile file{};
        EXPECT_EQ(fat.Open(c.path, disk::FatFileUse::Reading, file), disk::ERROR_IMAGE_DAMAGED);
        EXPECT_STRNE(problem_.what, "");
        EXPECT_EQ(fat.Open(c.path, disk::FatFileUse::Overwriting, file), disk::ERROR_IMAGE_DAMAGED);
        EXPECT_EQ(fat.OpenReplacement(c.path, file), disk::ERROR_IMAGE_DAMAGED);
        // Both ways of opening for a change have been tried by now. The write count and the
        // comparison of the bytes must agree that the image was left alone.
        EXPECT_EQ(device_->Writes(), 0);
        EXPECT_TRUE(Bytes() == damaged);
    }
}

TEST_P(FatVolumeTest, ImpossibleBootSectorsAreRefused)
{
    struct Case {
        const char* what;
        std::size_t offset;
        int width;
        unsigned value;
        bool fat32; // only on FAT32 (true) or only elsewhere (false)
        // When set, the case runs on all three kinds and the flag above is not looked at.
        bool any;
    };
    const Case cases[] = {
        {"bytes per sector 0", 11, 2, 0, false, true},
        {"bytes per sector 256", 11, 2, 256, false, true},
        {"bytes per sector 513", 11, 2, 513, false, true},
        {"bytes per sector 8192", 11, 2, 8192, false, true},
        {"sectors per cluster 0", 13, 1, 0, false, true},
        {"sectors per cluster 3", 13, 1, 3, false, true},
        {"reserved 0", 14, 2, 0, false, true},
        {"no FAT", 16, 1, 0, false, true},
        {"nine FATs", 16, 1, 9, false, true},
        {"past the image", 32, 4, 0x7FFFFFFF, false, true}, // with the 16-bit count 0
        {"a FAT of one sector", 22, 2, 1, false, false},
        {"a FAT32 FAT of one sector", 36, 4, 1, true, false},
        {"no root entries", 17, 2, 0, false, false},
        {"root entries on FAT32", 17, 2, 512, true, false},
        {"root cluster 0", 44, 4, 0, true, false},
        {"root cluster past the clusters", 44, 4, 0x0FFFFFF0, true, false},
        {"active FAT 5 of 2", 40, 2, 0x85, true, false},
        {"FSInfo past the reserved sectors", 48, 2, 0x4000, true, false},
    };
    const auto original = Bytes();
    const bool fat32 = GetParam() == Kind::Fat32;
    for (const Case& c : cases) {
        // The case without root entries, with both flags false, runs on FAT12 and FAT16; root
        // cluster 0 runs on FAT32.
        if (!c.any && c.fat32 != fat32)
            continue;
        SCOPED_TRACE(c.what);
        auto damaged = original;
        // The 32-bit sector count at 32 is used only where the 16-bit one at 19 is zero, so
        // without this the damage could go unread on a small volume.
        if (c.offset == 32)
            Put16(damaged, 19, 0);
        // Stores the value low byte first over its width: 0x7FFFFFFF becomes FF FF FF 7F.
        for (int i = 0; i < c.width; ++i)
            damaged[c.offset + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(c.value >> (8 * i));
        images::WriteBytes(image_, damaged);
        // A device and volume of its own, because Mount of the fixture expects success.
        images::FileDevice device(image_);
        disk::FatVolume fat;
        disk::Problem problem;
        EXPECT_EQ(fat.Mount(device, problem), disk::ERROR_IMAGE_DAMAGED);
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix; the text after it may differ from case to case.
        EXPECT_EQ(std::string(problem.what).rfind("bad boot sector: ", 0), 0U) << problem.what;
        disk::FatFile file{};
        // A volume whose mount was refused must turn down later calls too.
        EXPECT_NE(fat.Open("TALVORA\\SYSTEM.INI", disk::FatFileUse::Reading, file), NO_ERROR);
    }
}

// A replacement stopped after each of its writes: the volume holds the old
// file or the new one, and fsck.fat finds nothing worse than lost clusters.
// Once over a file's own entry, once creating a file in a folder that must
// grow by a cluster.
TEST_P(FatVolumeTest, AReplacementStoppedAnywhereLosesNothing)
{
    struct Case {
        const char* path;
        const char* mtools;
        std::string old; // "" for a file that is created
        bool fullFolder;
        bool over; // written over, as SYSTEM.INI is
    };
    const Case cases[] = {
        {"TALVORA\\SYSTEM\\GDI.EXE", "TALVORA/SYSTEM/GDI.EXE", images::Pattern(9000, 2), false,
         false},
        {"TALVORA\\FULL\\LAST.TXT", "TALVORA/FULL/LAST.TXT", "", true, false},
        {"TALVORA\\SYSTEM.INI", "TALVORA/SYSTEM.INI", images::Pattern(3000, 1), false, true},
    };
    const fs::path prepared = image_.string() + ".prepared";
    for (const Case& c : cases) {
        // Each case starts again from the base image, since the case before has changed this one.
        fs::copy_file(BaseImage(GetParam()), image_, fs::copy_options::overwrite_existing);
        if (c.fullFolder)
            FillFolder();
        // Free clusters that hold old bytes, as on a used volume, so that
        // one taken before it is written shows.
        const fs::path old = ScratchRoot() / "OLD.BIN";
        images::WriteText(old, images::Pattern(200000, 61));
        const std::string at = images::Quoted(image_.string());
        images::MustRun("mcopy -i " + at + " " + images::Quoted(old.string()) + " ::/OLD.BIN");
        // Deleting frees the clusters but leaves their bytes in place.
        images::MustRun("mdel -i " + at + " ::/OLD.BIN");
        fs::copy_file(image_, prepared, fs::copy_options::overwrite_existing);
        // A file written over gets 2000 new bytes and keeps its last 1000; the others get 30000
        // new bytes.
        const std::string data =
            c.over ? images::Pattern(2000, 60) + c.old.substr(2000) : images::Pattern(30000, 60);
        const auto change = [&] {
            return c.over ? Overwrite(c.path, data.substr(0, 2000)) : Replace(c.path, data);
        };
        // The first run is not stopped. It shows that the change works on this image and counts
        // the writes, which sets the stopping points for the loop below.
        Mount();
        ASSERT_EQ(change(), NO_ERROR);
        const long writes = device_->Writes();
        // Guards the loop: with too few writes counted, it would test next to nothing and still
        // pass.
        ASSERT_GT(writes, 4);
        device_.reset();
        for (long stop = 0; stop < writes; ++stop) {
            SCOPED_TRACE(std::string(c.path) + " stopped after " + std::to_string(stop) + " of " +
                         std::to_string(writes) + " writes");
            // Each stop starts from the same prepared image, so write number n is the same write
            // as in the counted run.
            fs::copy_file(prepared, image_, fs::copy_options::overwrite_existing);
            Mount();
            device_->StopAfterWrites(stop);
            // Stopped once the entry is written, the file is replaced and
            // its old clusters are lost.
            const USHORT code = change();
            // Read while the device still exists; after that the device is dropped and the image
            // is examined from outside.
            const ULONG lost = fat_.LostClusters();
            device_.reset();
            EXPECT_EQ(images::FsckBeyondLostClusters(image_), "");
            const std::string now = images::FileInImage(image_, c.mtools);
            // A created file may also be absent, which FileInImage reports as text. That text is
            // accepted only where there was no old file, since an existing file must never vanish.
            const bool missing = c.old.empty() && now.rfind("(mtype failed", 0) == 0;
            EXPECT_TRUE(now == c.old || now == data || missing) << now.substr(0, 100);
            // A change may report success although the device was stopped: the new entry is then
            // in place. The contents must be the new ones, and old clusters that could not be
            // freed have to be counted. A created file has none, and FAT32 is exempt from the
            // count.
            if (code == NO_ERROR) {
                EXPECT_EQ(now, data);
                EXPECT_TRUE(c.old.empty() || lost > 0 || GetParam() == Kind::Fat32);
            }
            // The case that writes over SYSTEM.INI changes this file itself, so it is an untouched
            // neighbour only in the other two.
            if (!c.over) {
                EXPECT_EQ(images::FileInImage(image_, "TALVORA/SYSTEM.INI"),
                          images::Pattern(3000, 1));
            }
            if (c.fullFolder) {
                EXPECT_EQ(images::FileInImage(image_, "TALVORA/FULL/F0.TXT"), "f");
            }
        }
    }
    fs::remove(prepared);
}

// Free space broken up into more runs than a file of one run each would
// need: every other free cluster taken (by a lost cluster of its own).
TEST_P(FatVolumeTest, AReplacementTakesAnyNumberOfFreeRuns)
{
    auto bytes = Bytes();
    const Layout layout = LayoutOf(bytes, GetParam());
    constexpr unsigned Runs = 300;
    unsigned marked = 0;
    bool take = false;
    for (unsigned cluster = 2; cluster < layout.clusters + 2 && marked < Runs; ++cluster) {
        const std::size_t fat = layout.fatStart;
        // Reads the entry as SetFatEntry places it: cluster * 3 / 2 is the same offset as cluster
        // + cluster / 2. On FAT32 the top four bits are masked off, since they say nothing about
        // whether the cluster is free.
        const unsigned value =
            layout.kind == Kind::Floppy12
                ? ((cluster & 1) != 0 ? Get16(bytes, fat + cluster * 3 / 2) >> 4
                                      : Get16(bytes, fat + cluster * 3 / 2) & 0xFFF)
            : layout.kind == Kind::Fat16 ? Get16(bytes, fat + cluster * 2)
                                         : Get32(bytes, fat + cluster * 4) & 0x0FFFFFFF;
        if (value != 0)
            continue;
        if (take) {
            SetFatEntry(bytes, layout, cluster, layout.kind == Kind::Fat32 ? 0x0FFFFFFF : 0xFFFF);
            ++marked;
        }
        // Flips on free clusters only, so clusters in use do not upset the alternation: with 10 to
        // 13 free, 10 stays free, 11 is taken, 12 stays free and 13 is taken.
        take = !take;
    }
    // A volume with too few free clusters would end the loop early and make the test weaker than
    // it claims.
    ASSERT_EQ(marked, Runs);
    images::WriteBytes(image_, bytes);
    // One cluster of data for each cluster marked, so 300 clusters are needed.
    const std::string data = images::Pattern(std::size_t{Runs} * layout.clusterBytes, 90);
    Mount();
    ASSERT_EQ(Replace("TALVORA\\SYSTEM\\GDI.EXE", data), NO_ERROR);
    // The clusters marked above belong to no file, so fsck.fat is bound to report them as lost.
    // Only what it finds beyond that counts.
    EXPECT_EQ(images::FsckBeyondLostClusters(image_), "");
    EXPECT_EQ(images::FileInImage(image_, "TALVORA/SYSTEM/GDI.EXE"), data);
}

// FAT32's entries are 28 bits of 32: the top four belong to no chain and
// stay as they were in every entry the replacement takes or frees.
TEST_P(FatVolumeTest, AFat32EntrysTopFourBitsAreKept)
{
    if (GetParam() != Kind::Fat32)
        GTEST_SKIP() << "FAT32 alone has them";
    auto bytes = Bytes();
    const Layout layout = LayoutOf(bytes, GetParam());
    for (unsigned copy = 0; copy < layout.fats; ++copy)
        for (unsigned cluster = 2; cluster < layout.clusters + 2; ++cluster) {
            const std::size_t at = layout.fatStart + copy * layout.fatBytes + cluster * 4;
            // Gives 1 to 15 and never 0, so bits that were cleared show up, and neighbours differ:
            // cluster 14 gets 15 and cluster 15 gets 1. The OR counts on the top bits being zero
            // beforehand.
            Put32(bytes, at, Get32(bytes, at) | ((cluster % 15 + 1U) << 28));
        }
    images::WriteBytes(image_, bytes);
    const std::string data = images::Pattern(40000, 91);
    Mount();
    ASSERT_EQ(Replace("TALVORA\\SYSTEM\\GDI.EXE", data), NO_ERROR);
    // Reading back has to follow the chain with the top bits set, so they must not be taken as
    // part of a cluster number.
    EXPECT_EQ(ReadWhole("TALVORA\\SYSTEM\\GDI.EXE"), data);
    const auto after = Bytes();
    unsigned changed = 0;
    for (unsigned copy = 0; copy < layout.fats; ++copy)
        for (unsigned cluster = 2; cluster < layout.clusters + 2; ++cluster) {
            const std::size_t at = layout.fatStart + copy * layout.fatBytes + cluster * 4;
            EXPECT_EQ(Get32(after, at) >> 28, cluster % 15 + 1U) << "cluster " << cluster;
            // Counted because the check above would also pass if the replacement had left the FAT
            // alone.
            changed += Get32(after, at) != Get32(bytes, at) ? 1U : 0U;
        }
    EXPECT_GT(changed, 0u) << "the replacement wrote no entry";
}

// Two entries whose chains end on one cluster: the one being written is
// damage while the other is read, for a replacement and a file written over.
TEST_P(FatVolumeTest, AChainCrossLinkedWithOneBeingReadIsDamage)
{
    auto bytes = Bytes();
    const std::size_t gdi = FindEntry(bytes, "GDI     EXE").value();
    const std::size_t ini = FindEntry(bytes, "SYSTEM  INI").value();
    const std::size_t user = FindEntry(bytes, "USER    EXE").value();
    for (const std::size_t entry : {ini, user}) {
        // Offsets 20 and 26 are the two halves of the first cluster, 28 and 30 those of the size.
        // With all four copied, SYSTEM.INI and USER.EXE claim the same chain and length as
        // GDI.EXE.
        for (const std::size_t at : {std::size_t{20}, std::size_t{26}, std::size_t{28}})
            Put16(bytes, entry + at, Get16(bytes, gdi + at));
        Put16(bytes, entry + 30, Get16(bytes, gdi + 30));
    }
    images::WriteBytes(image_, bytes);
    disk::FatVolume& fat = Mount();
    disk::FatFile source{};
    ASSERT_EQ(fat.Open("TALVORA\\SYSTEM\\GDI.EXE", disk::FatFileUse::Reading, source), NO_ERROR);
    disk::FatFile target{};
    ASSERT_EQ(fat.OpenReplacement("TALVORA\\USER.EXE", target), NO_ERROR);
    EXPECT_EQ(fat.CheckApart(source, target), disk::ERROR_IMAGE_DAMAGED);
    // Each target is abandoned before the next is opened, since one replacement may be open at a
    // time and a close would write to the image.
    fat.Abandon(target);
    ASSERT_EQ(fat.Open("TALVORA\\SYSTEM.INI", disk::FatFileUse::Overwriting, target), NO_ERROR);
    EXPECT_EQ(fat.CheckApart(source, target), disk::ERROR_IMAGE_DAMAGED);
    fat.Abandon(target);
    // The counterexample: this file has clusters of its own, so the check must let it pass.
    ASSERT_EQ(fat.OpenReplacement("TALVORA\\MOUSED~1.DRV", target), NO_ERROR);
    EXPECT_EQ(fat.CheckApart(source, target), NO_ERROR);
    fat.Abandon(target);
    // The same entry is one file, not two that share clusters.
    ASSERT_EQ(fat.OpenReplacement("TALVORA\\SYSTEM\\GDI.EXE", target), NO_ERROR);
    EXPECT_EQ(fat.CheckApart(source, target), NO_ERROR);
    fat.Abandon(target);
    EXPECT_EQ(device_->Writes(), 0);
}

// A FAT sector whose copies differ, as a stop between the writes of its
// copies leaves it, read by a replacement that does not change it: the
// replacement writes it to every copy.
TEST_P(FatVolumeTest, AReplacementMendsTheFatCopiesItReads)
{
    if (GetParam() == Kind::Fat32)
        GTEST_SKIP() << "FAT32's search for free clusters starts at FSInfo's hint, past the filler";
    // Taken by a filler: the free clusters of the FAT's first sector.
    auto bytes = Bytes();
    const Layout layout = LayoutOf(bytes, GetParam());
    // How many FAT entries one sector describes: 512 * 8 / 12 is 341 on FAT12, and 512 * 8 / 16 is
    // 256 on FAT16. A filler of that many clusters is enough to use up what the first sector has
    // free.
    const unsigned entriesPerSector = layout.sectorBytes * 8 /
                                      (GetParam() == Kind::Floppy12 ? 12
                                       : GetParam() == Kind::Fat16  ? 16
                                                                    : 32);
    const fs::path filler = ScratchRoot() / "FILLER.BIN";
    images::WriteText(filler,
                      images::Pattern(std::size_t{entriesPerSector} * layout.clusterBytes, 91));
    images::MustRun("mcopy -i " + images::Quoted(image_.string()) + " " +
                    images::Quoted(filler.string()) + " ::/FILLER.BIN");
    bytes = Bytes();
    const std::size_t entry = FindEntry(bytes, "FILLER  BIN").value();
    const unsigned first = FirstCluster(bytes, entry, GetParam());
    // The second copy's entry of the filler's first cluster differs.
    Layout second = layout;
    // Moved on by one FAT and cut to a single copy, the layout makes SetFatEntry change the second
    // copy alone.
    second.fatStart += layout.fatBytes;
    second.fats = 1;
    SetFatEntry(bytes, second, first, 0);
    images::WriteBytes(image_, bytes);
    // Shows that fsck.fat sees the difference, so its silence at the end means the copies were
    // mended.
    ASSERT_NE(images::Fsck(image_), "");
    Mount();
    // The search for free clusters has to read the first FAT sector, finds nothing free there and
    // takes clusters further on. That sector is thus read without a change of its own.
    ASSERT_EQ(Replace("TALVORA\\NEW.BIN", images::Pattern(5000, 92)), NO_ERROR);
    EXPECT_EQ(images::Fsck(image_), "");
}

} // namespace

namespace {

// The bytes a lookup, a read, a write in place and a replacement read from
// an image beyond the files' own: they do not grow with the volume.
TEST(FatVolumeCost, StructuresReadDoNotGrowWithTheVolume)
{
    struct Case {
        const char* name;
        const char* size; // in KiB, for mkfs.fat
    };
    const Case cases[] = {{"32 MiB", "32768"}, {"2 GiB", "2096000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path image = ScratchRoot() / "cost.img";
        // mkfs.fat -C creates the image file and refuses one that is already there.
        fs::remove(image);
        images::MustRun("mkfs.fat -C -F 16 " + images::Quoted(image.string()) + " " + c.size);
        const fs::path files = ScratchRoot() / "cost";
        fs::create_directories(files);
        images::WriteText(files / "SYSTEM.INI", images::Pattern(3000, 70));
        images::WriteText(files / "GDI.EXE", images::Pattern(40000, 71));
        const std::string at = images::Quoted(image.string());
        images::MustRun("mmd -i " + at + " ::/TALVORA ::/TALVORA/SYSTEM");
        images::MustRun("mcopy -i " + at + " " + images::Quoted((files / "SYSTEM.INI").string()) +
                        " ::/TALVORA/");
        images::MustRun("mcopy -i " + at + " " + images::Quoted((files / "GDI.EXE").string()) +
                        " ::/TALVORA/SYSTEM/");

        images::FileDevice device(image);
        disk::FatVolume fat;
        disk::Problem problem;
        ASSERT_EQ(fat.Mount(device, problem), NO_ERROR);
        std::vector<char> buffer(Chunk);
        disk::FatFile file{};
        ULONG count = 0;
        ASSERT_EQ(fat.Open("TALVORA\\SYSTEM.INI", disk::FatFileUse::Reading, file), NO_ERROR);
        ASSERT_EQ(fat.Read(file, buffer.data(), Chunk, &count), NO_ERROR);
        fat.Close(file);
        ASSERT_EQ(fat.Open("TALVORA\\SYSTEM.INI", disk::FatFileUse::Overwriting, file), NO_ERROR);
        // The count goes in by value and comes back through the pointer, so the 3000 bytes just
        // read are written over the whole file.
        ASSERT_EQ(fat.Write(file, buffer.data(), count, &count), NO_ERROR);
        ASSERT_EQ(fat.Close(file), NO_ERROR);
        ASSERT_EQ(fat.OpenReplacement("TALVORA\\SYSTEM\\GDI.EXE", file), NO_ERROR);
        const std::string data = images::Pattern(40000, 72);
        for (std::size_t done = 0; done < data.size(); done += count)
            ASSERT_EQ(
                fat.Write(file, data.data() + done,
                          static_cast<ULONG>(std::min<std::size_t>(Chunk, data.size() - done)),
                          &count),
                NO_ERROR);
        ASSERT_EQ(fat.Close(file), NO_ERROR);
        // Only the one read of SYSTEM.INI is taken off. Old contents read during the two changes
        // would count as structures and press against the limit.
        const std::uint64_t structures = device.BytesRead() - 3000;
        std::printf("volume cost: %s FAT16: %llu bytes of structures read, %ld writes\n", c.name,
                    static_cast<unsigned long long>(structures), device.Writes());
        // The same limit holds for both sizes. With clusters of 32 KiB the larger volume has about
        // 65500 FAT entries of two bytes, nearly 128 KiB in one copy, so reading a whole FAT would
        // break it.
        EXPECT_LE(structures, 64U * 1024);
        EXPECT_EQ(images::Fsck(image), "");
        EXPECT_EQ(images::FileInImage(image, "TALVORA/SYSTEM/GDI.EXE"), data);
        fs::remove(image);
    }
}

} // namespace

namespace {

TEST_P(FatVolumeTest, ReadOnlyFilesAreOnlyRead)
{
    images::MustRun("mattrib -i " + images::Quoted(image_.string()) + " +r ::/TALVORA/USER.EXE");
    disk::FatVolume& fat = Mount();
    disk::FatFile file{};
    // Both ways of changing a file are refused at the open, before there is anything to write or
    // abandon.
    EXPECT_EQ(fat.Open("TALVORA\\USER.EXE", disk::FatFileUse::Overwriting, file),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(fat.OpenReplacement("TALVORA\\USER.EXE", file), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadWhole("TALVORA\\USER.EXE"), images::Pattern(700, 4));
    FILESTATUS status{};
    ASSERT_EQ(fat.Open("TALVORA\\USER.EXE", disk::FatFileUse::Reading, file), NO_ERROR);
    fat.Status(file, status);
    EXPECT_EQ(status.attrFile & FILE_READONLY, FILE_READONLY);
}

TEST_P(FatVolumeTest, AFullFixedRootTakesNoNewFile)
{
    if (GetParam() == Kind::Fat32)
        GTEST_SKIP() << "a FAT32 root is a chain, extended like any folder";
    const auto boot = Bytes();
    const unsigned slots = Get16(boot, 17);
    const fs::path folder = ScratchRoot() / "root-files";
    fs::create_directories(folder);
    std::string names;
    for (unsigned i = 1; i < slots; ++i) { // TALVORA takes one slot
        std::string name = "R";            // built in steps: GCC 12 warns wrongly on "R" + ...
        name += std::to_string(i);
        name += ".TXT";
        // Empty files take a root slot but no cluster, so the refusal below comes from the full
        // root and not from a lack of space.
        images::WriteText(folder / name, "");
        names += ' ';
        names += images::Quoted((folder / name).string());
    }
    // One mcopy for all the files, in place of a process for each. The short names take one slot
    // each, so the count fills the root exactly.
    images::MustRun("mcopy -i " + images::Quoted(image_.string()) + names + " ::/");
    fs::remove_all(folder);
    const auto before = Bytes();
    Mount();
    EXPECT_EQ(Replace("NEW.TXT", "new"), ERROR_DISK_FULL);
    EXPECT_TRUE(Bytes() == before) << "the image changed";
    // An existing file keeps its entry, so replacing it works even where no slot is free.
    EXPECT_EQ(Replace("R1.TXT", "replaced"), NO_ERROR);
    EXPECT_EQ(images::FileInImage(image_, "R1.TXT"), "replaced");
    EXPECT_EQ(images::Fsck(image_), "");
}

// FAT32 with mirroring off: only the active FAT is read and written.
TEST(FatVolumeMirroring, OnlyTheActiveFatChangesWhenMirroringIsOff)
{
    const fs::path image = ScratchRoot() / "unmirrored.img";
    fs::copy_file(BaseImage(Kind::Fat32), image, fs::copy_options::overwrite_existing);
    auto bytes = images::ReadBytes(image);
    // Bit 7 turns mirroring off, and the low four bits then give the number of the active FAT,
    // counted from 0.
    Put16(bytes, 40, 0x81); // FAT 1 active, no mirroring
    images::WriteBytes(image, bytes);
    const Layout layout = LayoutOf(bytes, Kind::Fat32);
    const std::string data = images::Pattern(30000, 80);
    {
        // The inner block ends the life of the volume and the device before the image is read
        // again from outside.
        images::FileDevice device(image);
        disk::FatVolume fat;
        disk::Problem problem;
        ASSERT_EQ(fat.Mount(device, problem), NO_ERROR);
        disk::FatFile file{};
        ASSERT_EQ(fat.OpenReplacement("TALVORA\\SYSTEM\\GDI.EXE", file), NO_ERROR);
        ULONG put = 0;
        for (std::size_t done = 0; done < data.size(); done += put)
            ASSERT_EQ(
                fat.Write(file, data.data() + done,
                          static_cast<ULONG>(std::min<std::size_t>(Chunk, data.size() - done)),
                          &put),
                NO_ERROR);
        ASSERT_EQ(fat.Close(file), NO_ERROR);
        ASSERT_EQ(fat.Open("TALVORA\\SYSTEM\\GDI.EXE", disk::FatFileUse::Reading, file), NO_ERROR);
        // One byte more than the file should hold, so a file that came back too long would show in
        // put.
        std::vector<char> back(data.size() + 1);
        ASSERT_EQ(fat.Read(file, back.data(), static_cast<ULONG>(back.size()), &put), NO_ERROR);
        EXPECT_EQ(std::string(back.data(), put), data);
    }
    const auto after = images::ReadBytes(image);
    const auto fat0 = static_cast<std::ptrdiff_t>(layout.fatStart);
    const auto fatBytes = static_cast<std::ptrdiff_t>(layout.fatBytes);
    EXPECT_TRUE(
        std::equal(after.begin() + fat0, after.begin() + fat0 + fatBytes, bytes.begin() + fat0))
        << "the inactive FAT changed";
    // The second FAT must differ, or the check above would also pass for a replacement that wrote
    // to neither copy.
    EXPECT_FALSE(std::equal(after.begin() + fat0 + fatBytes, after.begin() + fat0 + 2 * fatBytes,
                            bytes.begin() + fat0 + fatBytes))
        << "the active FAT did not change";
    fs::remove(image);
}

} // namespace

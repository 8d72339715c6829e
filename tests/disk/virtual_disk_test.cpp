// SPDX-License-Identifier: MIT
// VDI and VMDK disks that qemu-img makes from FAT images, in each kind
// read here: read through the disk module's devices as qemu-img reads
// them; written through them (a file replaced through the FAT volume, and
// bytes across block, grain and extent boundaries) and judged by qemu-img
// check, info and its own reading back, fsck.fat and mtools; a write that
// allocates, stopped after each of its steps; and what is refused.
#include "disk/disk_image.h"
#include "disk/fat.h"
#include "disk/partitions.h"
#include "tests/support/fat_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;
using images::Shell;

namespace {

// A VMDK's other files, from the image's folder, as the hosts open them
// (the name checks are the module's own).
class FolderExtents final : public disk::ExtentOpener {
  public:
    explicit FolderExtents(const fs::path& image) : image_(image) {}

    // Resolves the name against the image's folder without checking it, so a name such as
    // ../x.vmdk would be opened if the module passed it on. A path that is not a regular file, a
    // folder included, gives ERROR_FILE_NOT_FOUND and leaves *extent as it was.
    USHORT Open(const char* name, disk::BlockDevice** extent) override
    {
        const fs::path path = image_.parent_path() / name;
        if (!fs::is_regular_file(path))
            return ERROR_FILE_NOT_FOUND;
        // The caller gets a plain pointer and this object keeps ownership. Holding the devices
        // through unique_ptr keeps earlier pointers valid when the vector grows for the next
        // extent.
        files_.push_back(std::make_unique<images::FileDevice>(path));
        *extent = files_.back().get();
        return NO_ERROR;
    }
    bool HasLockFolder() override
    {
        // The suffix is appended to the whole file name, so disk.vmdk is held by disk.vmdk.lck,
        // and a plain file of that name does not count.
        return fs::is_directory(image_.string() + ".lck");
    }

  private:
    fs::path image_;
    std::vector<std::unique_ptr<images::FileDevice>> files_;
};

// The image and its extents, opened as one disk.
struct Opened {
    // Opens in the body, when all members exist, and keeps the status in result instead of
    // failing, so that the refusal tests can look at it.
    explicit Opened(const fs::path& image) : file(image), extents(image)
    {
        result = disk.Open(file, problem, &extents);
    }
    // The order of the members matters: they are destroyed from last to first, so disk goes before
    // the devices and the opener that it was opened with.
    images::FileDevice file;
    FolderExtents extents;
    disk::Problem problem;
    disk::DiskImage disk;
    USHORT result;
};

// One way of making an image. The qemu field serves three times: as the -O argument of qemu-img
// convert, as the file's extension and as the format that qemu-img info must report. A non-empty
// options text ends in a space because Make() puts the quoted source path right after it.
struct Format {
    const char* name;
    const char* qemu;
    const char* options;
    const char* formatName;
};

// StoppedWrite picks its formats from this table by index, 0 and 2, so a row inserted or moved
// here changes what that test covers.
const Format Formats[] = {
    {"DynamicVdi", "vdi", "", "dynamic VDI"},
    {"FixedVdi", "vdi", "-o static=on ", "fixed VDI"},
    {"MonolithicSparse", "vmdk", "-o subformat=monolithicSparse ", "VMDK"},
    {"TwoGbMaxExtentSparse", "vmdk", "-o subformat=twoGbMaxExtentSparse ", "VMDK"},
    {"MonolithicFlat", "vmdk", "-o subformat=monolithicFlat ", "VMDK"},
    {"TwoGbMaxExtentFlat", "vmdk", "-o subformat=twoGbMaxExtentFlat ", "VMDK"},
};

// GoogleTest finds this by argument-dependent lookup when it prints a test's parameter; without
// it, it would print the raw bytes of the struct, which are pointers.
void PrintTo(const Format& format, std::ostream* out)
{
    *out << format.name;
}

// Reads the whole device in uneven pieces, so the result also tests reads that begin and end
// inside a block. A failed piece is reported with its offset and the loop goes on.
std::vector<std::uint8_t> ReadAll(disk::BlockDevice& device)
{
    std::vector<std::uint8_t> bytes(device.Size());
    // This is 3 * 65536 + 1, so each piece starts one byte further past a 64 KiB boundary than the
    // one before. A 16 MiB disk takes 86 reads, the last of 65451 bytes.
    const ULONG piece = 196609; // starts anywhere, crosses blocks and grains
    for (disk::Offset at = 0; at < bytes.size(); at += piece) {
        const auto length = static_cast<ULONG>(std::min<disk::Offset>(piece, bytes.size() - at));
        EXPECT_EQ(device.Read(at, bytes.data() + at, length), NO_ERROR) << at;
    }
    return bytes;
}

// Cuts the field out of the JSON as text, from its quoted key up to the next comma, for example
// "virtual-size": 16777216. The key is part of the result, so expected values must contain it too.
// The first match in the output counts.
std::string Info(const fs::path& image, const std::string& field)
{
    const images::Run run = Shell("qemu-img info --output=json " + Quoted(image.string()));
    const size_t at = run.output.find("\"" + field + "\":");
    return at == std::string::npos ? "" : run.output.substr(at, run.output.find(',', at) - at);
}

// qemu-img check's status and output; 0 is a consistent image.
images::Run Check(const fs::path& image)
{
    return Shell("qemu-img check " + Quoted(image.string()));
}

// Gives the disk's contents as qemu-img sees them, independent of the module under test. The raw
// file stays behind for fsck.fat and mtools, and a later call with the same path replaces it.
std::vector<std::uint8_t> QemuRaw(const fs::path& image, const fs::path& raw)
{
    MustRun("qemu-img convert -O raw " + Quoted(image.string()) + " " + Quoted(raw.string()));
    return images::ReadBytes(raw);
}

// What a child of the disk names it by: a VDI's modification UUID, a
// VMDK's content ID in its descriptor (embedded, or the file itself).
std::string ChildsName(const fs::path& image, const Format& format)
{
    const std::vector<std::uint8_t> bytes = images::ReadBytes(image);
    if (std::string(format.qemu) == "vdi")
        return std::string(bytes.begin() + 0x198, bytes.begin() + 0x1A8);
    const std::string text(bytes.begin(), bytes.end());
    // The leading line break keeps parentCID= from matching. It stays in the result, so an
    // eight-digit ID gives 13 characters, and the search for the line's end has to start one
    // character later.
    const size_t at = text.find("\nCID=");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at + 1) - at);
}

class VirtualDisk : public ::testing::TestWithParam<Format> {
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/virtual_disk_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work_ = pattern;
    }
    void TearDown() override
    {
        // GoogleTest runs this after a failed ASSERT as well, so a test that stops early leaves no
        // images behind.
        fs::remove_all(work_);
    }

    // A 16 MiB FAT16 volume holding the installation, in the format.
    fs::path Make(const Format& format, const std::string& name)
    {
        // The raw source stays in the folder as disk.img; the tests read it again as the reference
        // for what the converted image must hold.
        images::MakeImage(images::Kind::Fat16, work_ / "disk.img", work_ / "files");
        const fs::path image = work_ / (name + "." + format.qemu);
        MustRun(std::string("qemu-img convert -f raw -O ") + format.qemu + " " + format.options +
                Quoted((work_ / "disk.img").string()) + " " + Quoted(image.string()));
        return image;
    }

    // Holds the source, the images with their extent files, and what qemu-img converts back. The
    // redundant table check walks this folder.
    fs::path work_;
};

// Fails the test where a sparse VMDK extent in folder has a redundant grain
// table that differs from its grain table.
void ExpectRedundantTablesAgree(const fs::path& folder);

// Runs once for each entry of Formats: compare the fresh image with its raw source, change it
// through the module, then let the other tools judge the result and compare the module's second
// reading with qemu-img's.
TEST_P(VirtualDisk, ReadsAndWritesAsQemuImgDoes)
{
    const Format& format = GetParam();
    const fs::path image = Make(format, "disk");
    const std::vector<std::uint8_t> raw = images::ReadBytes(work_ / "disk.img");
    const std::string virtualSize = Info(image, "virtual-size");
    const std::string newGdi = images::Pattern(300000, 7);
    const std::string across = images::Pattern(5000, 8);
    // 700 of the 5000 bytes lie before the 13 MiB mark and 4300 after it, so one call to Write has
    // to be split over two blocks or grains.
    const disk::Offset acrossAt = (13 << 20) - 700; // a VDI block's and a grain's end
    const std::string name = ChildsName(image, format);
    // "\nCID=" alone is five characters, so this makes sure that a value was found before the
    // later comparison relies on it. A VDI gives 16 bytes.
    ASSERT_GT(name.size(), 6u);
    {
        // The inner scope ends the disk and closes its files before qemu-img opens the same image
        // below.
        Opened opened(image);
        ASSERT_EQ(opened.result, NO_ERROR) << opened.problem.what;
        ASSERT_EQ(opened.disk.Kind(), disk::ImageKind::Disk);
        EXPECT_STREQ(opened.disk.FormatName(), format.formatName);
        disk::BlockDevice& device = opened.disk.Disk();
        ASSERT_EQ(device.Size(), raw.size());
        EXPECT_TRUE(ReadAll(device) == raw);

        // A file replaced through the volume: its clusters go where the
        // image has no blocks yet; then bytes in free clusters.
        disk::VolumePlaces places;
        ASSERT_EQ(places.Find(device, opened.problem), NO_ERROR);
        // The source is one bare FAT volume, which is why the volume can be mounted on the whole
        // device further down.
        ASSERT_EQ(places.Count(), 1u);
        disk::FatVolume fat;
        ASSERT_EQ(fat.Mount(device, opened.problem), NO_ERROR) << opened.problem.what;
        disk::FatFile gdi{};
        ASSERT_EQ(fat.OpenReplacement("TALVORA\\SYSTEM\\GDI.EXE", gdi), NO_ERROR);
        ULONG put = 0;
        ASSERT_EQ(fat.Write(gdi, newGdi.data(), static_cast<ULONG>(newGdi.size()), &put), NO_ERROR);
        ASSERT_EQ(fat.Close(gdi), NO_ERROR) << opened.problem.what;
        // Goes past the FAT volume straight to the device. No directory entry refers to these
        // bytes, so they are looked for at their offset in the raw image and not through mtools.
        ASSERT_EQ(device.Write(acrossAt, across.data(), static_cast<ULONG>(across.size())),
                  NO_ERROR);
        ASSERT_EQ(device.Flush(), NO_ERROR);
    }
    EXPECT_NE(ChildsName(image, format), name) << "a child would not see the change";
    // For a VMDK this also shows that the CID line is still found and that its value kept its
    // number of digits.
    EXPECT_EQ(ChildsName(image, format).size(), name.size());
    const images::Run check = Check(image);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(Info(image, "format"), std::string("\"format\": \"") + format.qemu + "\"");
    EXPECT_EQ(Info(image, "virtual-size"), virtualSize);
    const std::vector<std::uint8_t> back = QemuRaw(image, work_ / "back.img");
    EXPECT_EQ(images::Fsck(work_ / "back.img"), "");
    EXPECT_EQ(images::FileInImage(work_ / "back.img", "TALVORA/SYSTEM/GDI.EXE"), newGdi);
    // The test does not write this file, so it must still hold what MakeImage put there: the
    // change to its neighbour in the same folder has not disturbed it.
    EXPECT_EQ(images::FileInImage(work_ / "back.img", "TALVORA/SYSTEM.INI"),
              images::Pattern(3000, 1));
    ASSERT_EQ(back.size(), raw.size());
    EXPECT_TRUE(std::equal(across.begin(), across.end(), back.begin() + acrossAt));
    Opened again(image);
    ASSERT_EQ(again.result, NO_ERROR) << again.problem.what;
    // Compares with what qemu-img read after the writes, not with the bytes written, so both
    // readers must agree on the entire disk.
    EXPECT_TRUE(ReadAll(again.disk.Disk()) == back);
    // For the VDI formats the folder has no .vmdk file and this passes without comparing anything;
    // flat VMDKs have no sparse header and are skipped too.
    ExpectRedundantTablesAgree(work_);
}

INSTANTIATE_TEST_SUITE_P(Formats, VirtualDisk, ::testing::ValuesIn(Formats),
                         [](const ::testing::TestParamInfo<Format>& param) {
                             // GoogleTest accepts only letters, digits and underscores in the
                             // names of parameterised tests, so the names in the table have no
                             // spaces or hyphens.
                             return std::string(param.param.name);
                         });

// Disks of several extents: bytes written across the first extent's end
// land in both files, where qemu-img reads them.
TEST(VirtualDiskExtents, AWriteAcrossTwoExtentsReachesBoth)
{
    char pattern[] = "/tmp/virtual_disk_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path work = pattern;
    const std::string bytes = images::Pattern(5000, 9);
    // 1000 bytes fall in the first extent and 4000 in the second. The ULL is needed because 2 <<
    // 30 does not fit a 32-bit int.
    const disk::Offset at = (2ULL << 30) - 1000;
    for (const char* kind : {"twoGbMaxExtentSparse", "twoGbMaxExtentFlat"}) {
        SCOPED_TRACE(kind);
        const fs::path image = work / (std::string(kind) + ".vmdk");
        MustRun("qemu-img create -q -f vmdk -o subformat=" + std::string(kind) + " " +
                Quoted(image.string()) + " 5G");
        {
            Opened opened(image);
            ASSERT_EQ(opened.result, NO_ERROR) << opened.problem.what;
            ASSERT_EQ(opened.disk.Disk().Size(), 5ULL << 30);
            ASSERT_EQ(opened.disk.Disk().Write(at, bytes.data(), static_cast<ULONG>(bytes.size())),
                      NO_ERROR);
            // Reads back through the same open disk first, so that a fault in the module's own
            // mapping shows up apart from what qemu-img finds later.
            std::string read(bytes.size(), '\0');
            ASSERT_EQ(opened.disk.Disk().Read(at, read.data(), static_cast<ULONG>(read.size())),
                      NO_ERROR);
            EXPECT_EQ(read, bytes);
        }
        const images::Run check = Check(image);
        EXPECT_EQ(check.status, 0) << check.output;
        // A sparse file: only the written part takes room.
        const fs::path back = work / "back.raw";
        MustRun("qemu-img convert -O raw " + Quoted(image.string()) + " " + Quoted(back.string()));
        EXPECT_EQ(fs::file_size(back), 5ULL << 30);
        // Seeks to the written part instead of using ReadBytes, which would load all 5 GiB into
        // memory.
        std::ifstream in(back, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(at));
        std::string read(bytes.size(), '\0');
        in.read(read.data(), static_cast<std::streamsize>(read.size()));
        EXPECT_EQ(read, bytes);
        fs::remove(back);
    }
    fs::remove_all(work);
}

// Reads a little-endian number from its highest byte down: the condition tests i before lowering
// it, so the body sees 7 to 0 and the unsigned counter stops there. Bytes 01 02 followed by six
// zeros give 0x0201. The caller must make sure that eight bytes exist from at on.
std::uint64_t Little64(const std::vector<std::uint8_t>& bytes, size_t at)
{
    std::uint64_t value = 0;
    for (size_t i = 8; i-- > 0;)
        value = value << 8 | bytes[at + i];
    return value;
}

// Reads eight bytes and keeps the low four, so even for a 32-bit field at + 8 must not pass the
// end of the bytes.
std::uint32_t Little32At(const std::vector<std::uint8_t>& bytes, size_t at)
{
    return static_cast<std::uint32_t>(Little64(bytes, at) & 0xFFFFFFFFU);
}

// Walks both grain directories of each sparse extent side by side and compares the tables they
// point to. Positions in the header and in the directories count 512-byte sectors, hence the
// multiplications.
void ExpectRedundantTablesAgree(const fs::path& folder)
{
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().extension() != ".vmdk")
            continue;
        const std::vector<std::uint8_t> all = images::ReadBytes(item.path());
        // The size test comes first because the header fields below are read without a check of
        // their own. Descriptors that are plain text, and flat extents, lack the magic and are
        // passed over.
        if (all.size() < 512 || std::memcmp(all.data(), "KDMV", 4) != 0)
            continue;
        // The number of sectors that one grain table covers: grain size times entries per table.
        // With 128-sector grains and 512 entries that is 65536 sectors, or 32 MiB.
        const std::uint64_t grains = Little64(all, 20) * Little32At(all, 44);
        // Rounded up, so a last table that is used in part is compared too: a 16 MiB disk has
        // 32768 sectors and still gets one table.
        const std::uint64_t tables = (Little64(all, 12) + grains - 1) / grains;
        const size_t tableBytes = size_t{Little32At(all, 44)} * 4;
        const size_t redundant = Little64(all, 48) * 512;
        const size_t directory = Little64(all, 56) * 512;
        // A header without a redundant directory has 0 here, and then there is nothing to compare.
        for (size_t t = 0; redundant != 0 && t < tables; ++t) {
            // A table missing from both directories is 0 in each, so both ranges are the start of
            // the file and compare equal.
            const size_t table = size_t{Little32At(all, directory + t * 4)} * 512;
            const size_t copy = size_t{Little32At(all, redundant + t * 4)} * 512;
            // Keeps both ranges inside the file before std::equal walks them. A failure leaves
            // this function only, and the calling test goes on.
            ASSERT_LE(std::max(table, copy) + tableBytes, all.size()) << item.path();
            EXPECT_TRUE(std::equal(all.begin() + static_cast<long>(table),
                                   all.begin() + static_cast<long>(table + tableBytes),
                                   all.begin() + static_cast<long>(copy)))
                << item.path() << ": grain table " << t << " and its redundant copy differ";
        }
    }
}

// A sparse extent whose directory lacks the table where a write goes (as
// some tools make them): the write adds the table and its redundant copy,
// each in a grain's room of its own, then the grain, and qemu-img reads the
// disk as written and this module opens it again.
TEST(VirtualDiskExtents, AWriteWhereNoGrainTableIsAddsOne)
{
    char pattern[] = "/tmp/virtual_disk_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path work = pattern;
    const fs::path image = work / "disk.vmdk";
    const fs::path extent = work / "disk-s001.vmdk";
    MustRun("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse " +
            Quoted(image.string()) + " 3G");
    // Directory entry 10 covers 320 MiB to 352 MiB of the first extent.
    std::vector<std::uint8_t> bytes = images::ReadBytes(extent);
    // The extent's size with the tables that qemu-img made. Their room is not given back when the
    // entries are cleared, so growth is measured from here.
    const auto before = bytes.size();
    // Fields 48 and 56 give the sectors of the redundant and the main directory. Entry 10 is 40
    // bytes into each; clearing just one would leave the two in disagreement instead of the table
    // absent.
    for (const size_t field : {size_t{48}, size_t{56}}) {
        const size_t entry = Little64(bytes, field) * 512 + 10 * 4;
        std::fill(bytes.begin() + static_cast<long>(entry),
                  bytes.begin() + static_cast<long>(entry) + 4, 0);
    }
    images::WriteBytes(extent, bytes);
    const std::string written = images::Pattern(3000, 11);
    // 330 MiB divided by 32 MiB per table gives entry 10, the one cleared above. The 3000 bytes
    // start 100 bytes into a grain and stay inside it, so exactly one grain is needed.
    const disk::Offset at = (330ULL << 20) + 100;
    {
        Opened opened(image);
        ASSERT_EQ(opened.result, NO_ERROR) << opened.problem.what;
        ASSERT_EQ(opened.disk.Disk().Write(at, written.data(), 3000), NO_ERROR)
            << opened.problem.what;
    }
    EXPECT_EQ(fs::file_size(extent), before + 3 * 65536) << "two tables and a grain, a grain each";
    {
        Opened again(image);
        // Opening checks the tables, as the refusals below show, so this proves that the added
        // ones neither overlap nor lie where the module would turn them down.
        EXPECT_EQ(again.result, NO_ERROR) << again.problem.what;
    }
    const images::Run check = Check(image);
    EXPECT_EQ(check.status, 0) << check.output;
    const fs::path back = work / "back.raw";
    MustRun("qemu-img convert -O raw " + Quoted(image.string()) + " " + Quoted(back.string()));
    std::ifstream in(back, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::string read(written.size(), '\0');
    in.read(read.data(), static_cast<std::streamsize>(read.size()));
    EXPECT_EQ(read, written);
    fs::remove_all(work);
}

// The one write that allocates a block or a grain, stopped after each of
// its steps in turn: the disk reads as before it or as after it, to this
// module and to qemu-img, and takes the write again, after which qemu-img
// finds the image consistent.
class StoppedWrite : public VirtualDisk {};

TEST_P(StoppedWrite, LeavesAConsistentImageThatTakesTheWriteAgain)
{
    const Format& format = GetParam();
    const fs::path source = Make(format, "source");
    const std::vector<std::uint8_t> old = images::ReadBytes(work_ / "disk.img");
    const std::string bytes = images::Pattern(3000, 10);
    // The 3000 bytes end 7000 bytes past the 14 MiB mark, inside one VDI block and one grain, so
    // the write allocates once and the disk can only hold the old or the new contents.
    const disk::Offset at = (14 << 20) + 4000; // no block or grain there yet
    std::vector<std::uint8_t> updated = old;
    std::copy(bytes.begin(), bytes.end(), updated.begin() + static_cast<long>(at));
    const fs::path image = work_ / ("stopped." + std::string(format.qemu));

    long steps = 0;
    {
        // A first run without a limit counts the steps. Copying one file and counting on one
        // device is enough because both formats used here keep the entire disk in a single file;
        // an image with separate extents would write through other devices.
        fs::copy_file(source, image, fs::copy_options::overwrite_existing);
        Opened opened(image);
        ASSERT_EQ(opened.result, NO_ERROR) << opened.problem.what;
        ASSERT_EQ(opened.disk.Disk().Write(at, bytes.data(), 3000), NO_ERROR);
        steps = opened.file.Writes();
    }
    // Keeps the stops below meaningful: with four steps they are 0, 1, 2, 2, 2, 3, 4 and 5, none
    // of them negative.
    ASSERT_GE(steps, 4);
    // With steps allowed every write lands: the entry needs no flush of its
    // own.
    for (long allowed : {0L, 1L, 2L, steps / 2, steps - 2, steps - 1, steps, steps + 1}) {
        SCOPED_TRACE(allowed);
        // Each round starts again from the untouched source, since the round before has changed
        // this copy.
        fs::copy_file(source, image, fs::copy_options::overwrite_existing);
        {
            Opened opened(image);
            ASSERT_EQ(opened.result, NO_ERROR);
            // Set after the image is open, so the limit can interrupt the write but not the
            // opening.
            opened.file.StopAfterWrites(allowed);
            const USHORT result = opened.disk.Disk().Write(at, bytes.data(), 3000);
            // The status must tell the truth both ways: losing even the last step is an error, and
            // a write with all its steps is not.
            EXPECT_EQ(result == NO_ERROR, allowed >= steps);
        }
        const std::vector<std::uint8_t> seen = QemuRaw(image, work_ / "seen.img");
        // No mixture is allowed, such as a new block already in the map whose surrounding bytes
        // have not been filled in.
        EXPECT_TRUE(seen == old || seen == updated);
        const images::Run stopped = Check(image);
        // A VDI whose count of blocks was raised before its entry was
        // written: qemu-img counts the block that no entry uses.
        if (stopped.status != 0) {
            // The one complaint accepted after a stop. It costs a block of room but loses no data;
            // anything else that qemu-img finds fails the test.
            EXPECT_NE(stopped.output.find("allocated blocks mismatch"), std::string::npos)
                << stopped.output;
        }
        // Opens the stopped image as it is, with no repair in between: the module must accept what
        // its own interrupted write left.
        Opened opened(image);
        ASSERT_EQ(opened.result, NO_ERROR) << opened.problem.what;
        EXPECT_TRUE(ReadAll(opened.disk.Disk()) == seen);
        ASSERT_EQ(opened.disk.Disk().Write(at, bytes.data(), 3000), NO_ERROR);
        // The disk is still open here and Flush() was not called, so Write() itself must have
        // handed the data to the file for another process to see it.
        EXPECT_TRUE(QemuRaw(image, work_ / "seen.img") == updated);
        const images::Run check = Check(image);
        // No exception this time: the repeated write must also have put right a block count left
        // over from the stop.
        EXPECT_EQ(check.status, 0) << check.output;
    }
}

// One kind of each format that allocates.
INSTANTIATE_TEST_SUITE_P(Formats, StoppedWrite, ::testing::Values(Formats[0], Formats[2]),
                         [](const ::testing::TestParamInfo<Format>& param) {
                             return std::string(param.param.name);
                         });

// --- Refusals ------------------------------------------------------------------

void Patch(const fs::path& file, long at, const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> all = images::ReadBytes(file);
    std::copy(bytes.begin(), bytes.end(), all.begin() + at);
    images::WriteBytes(file, all);
}

// Changes the first match only. The new text may differ in length in a descriptor that is a file
// of its own; in an embedded one it must be as long as the old, or everything after it, grains
// included, would move.
void Replace(const fs::path& file, const std::string& from, const std::string& to)
{
    std::vector<std::uint8_t> all = images::ReadBytes(file);
    std::string text(all.begin(), all.end());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    images::WriteBytes(file, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Lowest byte first, each cast keeping the low eight bits: 0x10000 becomes 00 00 01 00.
std::vector<std::uint8_t> Little32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Sets entry index of the first grain table of a monolithic sparse VMDK
// to what change makes of entry 0.
void ChangeGrainEntry(const fs::path& file, size_t index, std::uint32_t (*change)(std::uint32_t))
{
    // Follows the main directory's first entry to its table and leaves the redundant copy alone.
    // Entries are sector numbers, so returning entry 0 unchanged for index 1 makes two entries
    // share a grain, and adding 1 moves a grain off its boundary.
    std::vector<std::uint8_t> all = images::ReadBytes(file);
    const size_t directory = Little64(all, 56) * 512;
    const size_t table = size_t{Little32At(all, directory)} * 512;
    const std::vector<std::uint8_t> entry = Little32(change(Little32At(all, table)));
    std::copy(entry.begin(), entry.end(), all.begin() + static_cast<long>(table + index * 4));
    images::WriteBytes(file, all);
}

// One image to be refused: how to make it, how to spoil it, and what opening must then say. A null
// change means that the image is refused just as qemu-img makes it.
struct Refusal {
    const char* what;
    const char* made; // qemu-img convert's options, from the floppy
    const char* extension;
    std::function<void(const fs::path& image)> change;
    USHORT result;
    const char* problem; // a part of Problem()
};

// The test names each image "refused", so qemu-img calls a flat extent refused-flat.vmdk; the
// descriptor edits below depend on that name. The two VDI cases at 0x204 change the second block
// map entry: 1 lies past the allocated blocks of the dynamic image, and 0 repeats the first entry
// of the fixed one.
const Refusal Refusals[] = {
    {"differencing VDI", "-O vdi", ".vdi", [](const fs::path& f) { Patch(f, 0x4C, Little32(4)); },
     disk::ERROR_IMAGE_DAMAGED, "a differencing VDI"},
    {"VDI with a parent", "-O vdi", ".vdi",
     [](const fs::path& f) {
         // The image type in the header is left alone, unlike in the case before, so the refusal
         // must come from the parent's UUID alone. Three bytes that are not zero are enough.
         Patch(f, 0x1A8, {1, 2, 3});
     },
     disk::ERROR_IMAGE_DAMAGED, "a differencing VDI"},
    {"VDI entry past the allocated blocks", "-O vdi", ".vdi",
     [](const fs::path& f) { Patch(f, 0x204, Little32(1)); }, disk::ERROR_IMAGE_DAMAGED,
     "past the allocated blocks"},
    {"VDI entries sharing a block", "-O vdi -o static=on", ".vdi",
     [](const fs::path& f) { Patch(f, 0x204, Little32(0)); }, disk::ERROR_IMAGE_DAMAGED,
     "two VDI block map entries"},
    {"VDI block size", "-O vdi", ".vdi", [](const fs::path& f) { Patch(f, 0x178, Little32(3)); },
     disk::ERROR_IMAGE_DAMAGED, "block size"},
    {"VDI blocks past the file", "-O vdi", ".vdi",
     [](const fs::path& f) { MustRun("truncate -s -1024 " + Quoted(f.string())); },
     disk::ERROR_IMAGE_DAMAGED, "outside the file"},
    {"stream-optimized VMDK", "-O vmdk -o subformat=streamOptimized", ".vmdk", nullptr,
     disk::ERROR_IMAGE_DAMAGED, "a stream-optimized VMDK"},
    {"compressed grains", "-O vmdk", ".vmdk", [](const fs::path& f) { Patch(f, 10, {1}); },
     disk::ERROR_IMAGE_DAMAGED, "compressed grains"},
    {"child VMDK", "-O vmdk", ".vmdk",
     [](const fs::path& f) { Replace(f, "parentCID=ffffffff", "parentCID=12345678"); },
     disk::ERROR_IMAGE_DAMAGED, "a child VMDK"},
    {"unclean shutdown", "-O vmdk", ".vmdk", [](const fs::path& f) { Patch(f, 72, {1}); },
     disk::ERROR_IMAGE_DAMAGED, "not shut down cleanly"},
    {"line ends converted", "-O vmdk", ".vmdk",
     [](const fs::path& f) {
         // The header keeps sample line end characters from offset 73 on. A line feed in place of
         // the second one is enough to show a changed file.
         Patch(f, 73, {0x0A, 0x0A});
     },
     disk::ERROR_IMAGE_DAMAGED, "line ends"},
    {"grain directory past the end", "-O vmdk", ".vmdk",
     [](const fs::path& f) { Patch(f, 56, Little32(0x10000)); }, disk::ERROR_IMAGE_DAMAGED,
     "grain directory"},
    {"grain entries sharing a grain", "-O vmdk", ".vmdk",
     [](const fs::path& f) { ChangeGrainEntry(f, 1, [](std::uint32_t e) { return e; }); },
     disk::ERROR_IMAGE_DAMAGED, "two VMDK grain table entries point at one grain"},
    {"grain off its boundary", "-O vmdk", ".vmdk",
     [](const fs::path& f) { ChangeGrainEntry(f, 0, [](std::uint32_t e) { return e + 1; }); },
     disk::ERROR_IMAGE_DAMAGED, "off its grain boundary"},
    {"grain table across the grains' start", "-O vmdk", ".vmdk",
     [](const fs::path& f) {
         std::vector<std::uint8_t> all = images::ReadBytes(f);
         const auto overhead = static_cast<std::uint32_t>(Little64(all, 64));
         // Field 64 is the sector where the grains start. A table of 512 entries takes four
         // sectors, so starting it one sector earlier puts its last three among the grains.
         Patch(f, static_cast<long>(Little64(all, 56) * 512), Little32(overhead - 1));
     },
     disk::ERROR_IMAGE_DAMAGED, "the VMDK's tables lie among its grains"},
    {"grain table on the descriptor", "-O vmdk", ".vmdk",
     [](const fs::path& f) {
         std::vector<std::uint8_t> all = images::ReadBytes(f);
         // Sector 2 lies within the embedded descriptor, so the first grain table would share its
         // room.
         Patch(f, static_cast<long>(Little64(all, 56) * 512), Little32(2));
     },
     disk::ERROR_IMAGE_DAMAGED, "the VMDK's tables overlap"},
    {"one file for two extents", "-O vmdk -o subformat=monolithicFlat", ".vmdk",
     [](const fs::path& f) {
         // The second line spells the name in another case, so names must be compared without
         // regard to case. The comparison must also come before a missing file is reported, as a
         // case-sensitive file system has no file by this spelling.
         Replace(f, "\"refused-flat.vmdk\" 0",
                 "\"refused-flat.vmdk\" 0\nRW 1 FLAT \"Refused-Flat.vmdk\" 0");
     },
     disk::ERROR_IMAGE_DAMAGED, "names one extent file twice: Refused-Flat.vmdk"},
    {"held by VMware", "-O vmdk", ".vmdk",
     [](const fs::path& f) { fs::create_directory(f.string() + ".lck"); }, disk::ERROR_IMAGE_IN_USE,
     ""},
    {"extent in another folder", "-O vmdk -o subformat=monolithicFlat", ".vmdk",
     [](const fs::path& f) { Replace(f, "\"refused-flat.vmdk\"", "\"../refused-flat.vmdk\""); },
     disk::ERROR_IMAGE_DAMAGED, "a VMDK extent outside its folder: ../refused-flat.vmdk"},
    {"extent by its full path", "-O vmdk -o subformat=monolithicFlat", ".vmdk",
     [](const fs::path& f) {
         // Built when the case runs, because the folder's name comes from mkdtemp. The file does
         // exist at that path, so the refusal is due to the form of the name.
         std::string full = "\"";
         full += (f.parent_path() / "refused-flat.vmdk").string();
         full += "\"";
         Replace(f, "\"refused-flat.vmdk\"", full);
     },
     disk::ERROR_IMAGE_DAMAGED, "a VMDK extent outside its folder"},
    {"extent a device", "-O vmdk -o subformat=monolithicFlat", ".vmdk",
     [](const fs::path& f) { Replace(f, "\"refused-flat.vmdk\"", "\"NUL.vmdk\""); },
     disk::ERROR_IMAGE_DAMAGED, "a VMDK extent outside its folder: NUL.vmdk"},
    {"extent name with a control character", "-O vmdk -o subformat=monolithicFlat", ".vmdk",
     [](const fs::path& f) { Replace(f, "\"refused-flat.vmdk\"", "\"\x1b[2Jx.vmdk\""); },
     disk::ERROR_IMAGE_DAMAGED, "a VMDK extent outside its folder: ?[2Jx.vmdk"},
    {"extent missing", "-O vmdk -o subformat=monolithicFlat", ".vmdk",
     [](const fs::path& f) { fs::remove(f.parent_path() / "refused-flat.vmdk"); },
     disk::ERROR_IMAGE_DAMAGED, "a VMDK extent that is missing: refused-flat.vmdk"},
    {"flat extent shorter than listed", "-O vmdk -o subformat=monolithicFlat", ".vmdk",
     [](const fs::path& f) {
         // One sector less than the descriptor lists is already too short.
         MustRun("truncate -s -512 " + Quoted((f.parent_path() / "refused-flat.vmdk").string()));
     },
     disk::ERROR_IMAGE_DAMAGED, "shorter than the descriptor says"},
};

// Every file of the folder and its bytes.
std::map<std::string, std::vector<std::uint8_t>> Folder(const fs::path& folder)
{
    // Keyed by name, so a file added, removed or renamed shows as well as changed bytes. A
    // subfolder, such as the .lck one, counts by its name with no bytes.
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? images::ReadBytes(entry.path()) : std::vector<std::uint8_t>{};
    return files;
}

TEST(VirtualDiskRefusals, EachSaysWhatItRefusesAndWritesNothing)
{
    char pattern[] = "/tmp/virtual_disk_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path work = pattern;
    images::MakeImage(images::Kind::Floppy12, work / "floppy.img", work / "files");
    for (const Refusal& refusal : Refusals) {
        SCOPED_TRACE(refusal.what);
        const fs::path folder = work / "case";
        // A new folder for each case, so that an extent or a .lck folder from the one before
        // cannot decide the next result.
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path image = folder / (std::string("refused") + refusal.extension);
        MustRun(std::string("qemu-img convert -f raw ") + refusal.made + " " +
                Quoted((work / "floppy.img").string()) + " " + Quoted(image.string()));
        if (refusal.change)
            refusal.change(image);
        // Taken after the change, so the comparison below sees just what opening and closing the
        // image did.
        const auto before = Folder(folder);
        {
            // The scope closes the disk before the folder is compared, so a write made on closing
            // would be noticed too.
            Opened opened(image);
            EXPECT_EQ(opened.result, refusal.result);
            EXPECT_NE(std::string(opened.problem.what).find(refusal.problem), std::string::npos)
                << opened.problem.what;
        }
        EXPECT_TRUE(Folder(folder) == before) << "a file changed";
    }
    fs::remove_all(work);
}

} // namespace

// SPDX-License-Identifier: MIT
// The built program on installations inside disk images made with
// dosfstools, sfdisk, mtools and qemu-img, and read back with them after
// every run: fsck.fat on the volume cut out of the disk, mtype for each
// file's bytes, mtools' copies for the stamps.
#include "tests/support/fat_images.h"
#include "tests/support/host_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;
using images::MakePartitions;
using images::MustRun;
using images::Quoted;
using images::Shell;

namespace {

// Where the installation's volume lies in a raw disk, and the volume before
// it, when there is one, that DOS gives no letter: set up too, and left as
// it is.
struct Volume {
    fs::path disk;
    unsigned long long offset; // bytes
    unsigned long long sectors;
    unsigned long long passedOffset = 0;
    unsigned long long passedSectors = 0;
};

std::string At(const Volume& volume)
{
    return images::MtoolsAt(volume.disk, volume.offset);
}

// Formats a volume of the disk and, when asked, fills it with the
// installation of folder under TALVORA (mcopy -m keeps the write times).
void Format(const Volume& volume, const std::string& fatOptions, const fs::path* folder)
{
    MustRun("mkfs.fat " + fatOptions + " --offset=" + std::to_string(volume.offset / 512) + " " +
            Quoted(volume.disk.string()) + " " + std::to_string(volume.sectors / 2) +
            " >/dev/null");
    if (folder == nullptr)
        return;
    images::CopyInstallation(At(volume), *folder);
}

// The disk layouts: each makes a raw disk holding the installation of
// folder and says where its volume is.
struct Layout {
    const char* name;
    std::function<Volume(const fs::path& disk, const fs::path& folder)> make;
};

const Layout Layouts[] = {
    {"Floppy12",
     [](const fs::path& disk, const fs::path& folder) {
         Volume volume{disk, 0, 2880};
         MustRun("truncate -s 1474560 " + Quoted(disk.string()));
         Format(volume, "-F 12", &folder);
         return volume;
     }},
    {"Fat16AtSector63",
     [](const fs::path& disk, const fs::path& folder) {
         MakePartitions(disk, "64M", "start=63, size=131009, type=6, bootable\n");
         Volume volume{disk, 63 * 512ULL, 131008};
         Format(volume, "-F 16 -h 63", &folder);
         return volume;
     }},
    {"Fat32",
     [](const fs::path& disk, const fs::path& folder) {
         MakePartitions(disk, "80M", "start=2048, size=161792, type=c\n");
         Volume volume{disk, 2048 * 512ULL, 161792};
         Format(volume, "-F 32 -s 1", &folder);
         return volume;
     }},
    {"SecondLogicalDrive",
     [](const fs::path& disk, const fs::path& folder) {
         // C: and D: hold FAT volumes without the installation; E: holds it.
         MakePartitions(disk, "64M",
                        "start=2048, size=30720, type=6\nstart=32768, size=98304, type=5\n"
                        "start=34816, size=30720, type=6\nstart=67584, size=30720, type=6\n");
         Format({disk, 2048 * 512ULL, 30720}, "-F 16", nullptr);
         Format({disk, 34816 * 512ULL, 30720}, "-F 16", nullptr);
         Volume volume{disk, 67584 * 512ULL, 30720};
         Format(volume, "-F 16", &folder);
         return volume;
     }},
    {"HiddenPrimaryFirst",
     [](const fs::path& disk, const fs::path& folder) {
         MakePartitions(disk, "32M",
                        "start=2048, size=20480, type=16\nstart=22528, size=20480, type=6\n");
         Format({disk, 2048 * 512ULL, 20480}, "-F 16", &folder);
         Volume volume{disk, 22528 * 512ULL, 20480, 2048 * 512ULL, 20480};
         Format(volume, "-F 16", &folder);
         return volume;
     }},
    {"HiddenLogicalFirst",
     [](const fs::path& disk, const fs::path& folder) {
         MakePartitions(disk, "64M",
                        "start=2048, size=126976, type=5\nstart=4096, size=30720, type=1c\n"
                        "start=36864, size=92160, type=b\n");
         Format({disk, 4096 * 512ULL, 30720}, "-F 16", &folder);
         Volume volume{disk, 36864 * 512ULL, 92160, 4096 * 512ULL, 30720};
         Format(volume, "-F 32 -s 1", &folder);
         return volume;
     }},
    {"UnformattedFirst",
     [](const fs::path& disk, const fs::path& folder) {
         MakePartitions(disk, "32M",
                        "start=2048, size=20480, type=6\nstart=22528, size=20480, type=6\n");
         Volume volume{disk, 22528 * 512ULL, 20480, 2048 * 512ULL, 20480};
         Format(volume, "-F 16", &folder);
         return volume;
     }},
    {"BpbInFrontOfTable",
     [](const fs::path& disk, const fs::path& folder) {
         MakePartitions(disk, "32M", "start=2048, size=40960, type=6\n");
         Volume volume{disk, 2048 * 512ULL, 40960};
         Format(volume, "-F 16", &folder);
         MustRun("dd if=" + Quoted(disk.string()) + " of=" + Quoted(disk.string()) +
                 " bs=1 skip=" + std::to_string(2048 * 512) + " count=90 conv=notrunc status=none");
         return volume;
     }},
};

void PrintTo(const Layout& layout, std::ostream* out)
{
    *out << layout.name;
}

// The forms a raw disk is handed to the program in: raw, or converted by
// qemu-img. The program reads the VHDs, VDI, VMDK and qcow2 itself; VHDX
// and qcow2 with compressed clusters reach it through qemu-nbd.
struct Form {
    const char* name;
    const char* format; // qemu-img's, nullptr for raw
    const char* extension;
    const char* options;
    bool served;
    bool checked; // qemu-img check and info read the format
};

const Form Raw{"", nullptr, "", "", false, false};
const Form DynamicVhd{"DynamicVhd", "vpc", ".vhd", "-o subformat=dynamic,force_size=on ",
                      false,        false};
const Form FixedVhd{"FixedVhd", "vpc", ".vhd", "-o subformat=fixed,force_size=on ", false, false};
const Form Qcow2{"Qcow2", "qcow2", ".qcow2", "", false, true};
// Compressed clusters, which only qemu-nbd serves.
const Form Qcow2Compressed{"Qcow2Compressed", "qcow2", ".qcow2", "-c ", true, true};
const Form Vdi{"Vdi", "vdi", ".vdi", "", false, true};
const Form Vmdk{"Vmdk", "vmdk", ".vmdk", "", false, true};
// A descriptor and the disk's bytes in a file beside it.
const Form FlatVmdk{"FlatVmdk", "vmdk", ".vmdk", "-o subformat=monolithicFlat ", false, true};
const Form Vhdx{"Vhdx", "vhdx", ".vhdx", "", true, true};

void PrintTo(const Form* form, std::ostream* out)
{
    *out << (form->format != nullptr ? form->name : "Raw");
}

fs::path InForm(const fs::path& raw, const Form& form)
{
    if (form.format == nullptr)
        return raw;
    fs::path image = raw;
    image.replace_extension(form.extension);
    MustRun(std::string("qemu-img convert -f raw -O ") + form.format + " " + form.options +
            Quoted(raw.string()) + " " + Quoted(image.string()));
    return image;
}

// The raw disk inside what the program was given, which must still be
// consistent and in its format (qemu-img takes a fixed VHD for a raw disk,
// and checks no VHD).
void BackToRaw(const fs::path& image, const Form& form, const fs::path& raw)
{
    if (form.format == nullptr)
        return;
    const images::Run info = Shell("qemu-img info --output=json " + Quoted(image.string()));
    if (form.checked) {
        EXPECT_NE(info.output.find(std::string("\"format\": \"") + form.format + "\""),
                  std::string::npos)
            << info.output;
        const images::Run check = Shell("qemu-img check " + Quoted(image.string()));
        EXPECT_EQ(check.status, 0) << check.output;
    }
    MustRun(std::string("qemu-img convert -f ") + form.format + " -O raw " +
            Quoted(image.string()) + " " + Quoted(raw.string()));
}

std::string FsckOfVolume(const Volume& volume, const fs::path& cut)
{
    MustRun("dd if=" + Quoted(volume.disk.string()) + " of=" + Quoted(cut.string()) +
            " bs=512 skip=" + std::to_string(volume.offset / 512) +
            " count=" + std::to_string(volume.sectors) + " status=none");
    return images::Fsck(cut);
}

// A file's last-write time as mtools reads it from its entry, in seconds.
long long WriteTime(const Volume& volume, const std::string& path, const fs::path& scratch)
{
    fs::remove(scratch);
    MustRun("mcopy -m -n -i " + At(volume) + " " + Quoted("::/" + path) + " " +
            Quoted(scratch.string()));
    struct stat status {};
    stat(scratch.c_str(), &status);
    return static_cast<long long>(status.st_mtime);
}

// qemu-nbd is found in the search path; the other runs go without one, as
// RunProgram starts them.
host::RunResult RunOn(const std::string& ini, const char* mode, const Form& form,
                      const fs::path& cwd)
{
    if (!form.served)
        return host::RunProgram({"zorvelin", ini}, cwd, mode);
    const char* path = getenv("PATH");
    return host::Spawn(host::Program().string(), {"zorvelin", ini},
                       {std::string("ZORVELIN_MODE=") + mode,
                        std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")},
                       cwd);
}

// Whether a process has file on its command line (qemu-nbd serving it).
bool Served(const fs::path& file)
{
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (line.find(file.string()) != std::string::npos)
            return true;
    }
    return false;
}

// The bytes of the volume a layout has the program pass over, if any.
std::string PassedOver(const Volume& volume)
{
    if (volume.passedSectors == 0)
        return "";
    return Shell("dd if=" + Quoted(volume.disk.string()) +
                 " bs=512 skip=" + std::to_string(volume.passedOffset / 512) +
                 " count=" + std::to_string(volume.passedSectors) + " status=none | md5sum")
        .output;
}

class InsideImage : public ::testing::TestWithParam<std::tuple<Layout, const Form*>> {
  protected:
    void SetUp() override
    {
        host::WriteInstallation(tree, "src");
    }

    host::Tree tree;
};

// A file's bytes in the volume, by mtype.
std::string Bytes(const Volume& volume, const std::string& path)
{
    const images::Run run = Shell("mtype -i " + At(volume) + " " + Quoted("::/" + path));
    return run.status == 0 ? run.output : "(mtype failed: " + run.output + ")";
}

// The files of the installation in a volume: SYSTEM.INI's bytes and
// stamp, and for each mode file in SYSTEM\ its bytes and its write time,
// which must be its source's.
void ExpectSwitched(const Volume& volume, const std::string& ini, const std::string& system,
                    long long iniTime, const fs::path& scratch)
{
    EXPECT_EQ(Bytes(volume, "TALVORA/SYSTEM.INI"), ini);
    EXPECT_EQ(WriteTime(volume, "TALVORA/SYSTEM.INI", scratch), iniTime);
    for (const char* name : {"gdi.exe", "user.exe", "mouse.drv"}) {
        const std::string source = "TALVORA/system/" + system + "/" + name;
        const std::string target = std::string("TALVORA/system/") + name;
        EXPECT_EQ(Bytes(volume, target), system + " " + name);
        EXPECT_EQ(WriteTime(volume, target, scratch), WriteTime(volume, source, scratch)) << target;
    }
}

TEST_P(InsideImage, SwitchesToOs2AndBack)
{
    const Layout& layout = std::get<0>(GetParam());
    const Form& form = *std::get<1>(GetParam());
    const fs::path raw = tree / "disk.img";
    if (form.served && !host::Can(host::Capability::ServedImages))
        GTEST_SKIP() << "this host converts such an image first";
    Volume volume = layout.make(raw, tree / "src");
    if (&form == &DynamicVhd || &form == &Qcow2) {
        // Zeros after the installation: their blocks (clusters) stay
        // unallocated in the image, and the new copies allocate some.
        MustRun("head -c 3000000 /dev/zero > " + Quoted((tree / "FILLER.BIN").string()));
        MustRun("mcopy -i " + At(volume) + " " + Quoted((tree / "FILLER.BIN").string()) + " ::/");
    }
    const long long iniTime = WriteTime(volume, "TALVORA/SYSTEM.INI", tree / "stamp");
    const std::string passed = PassedOver(volume);
    const fs::path image = InForm(raw, form);
    const auto sizeBefore = fs::file_size(image);

    const std::string ini = host::NativePath(image / "TALVORA" / "SYSTEM.INI");
    for (const char* mode : {"os2", "dos"}) {
        SCOPED_TRACE(mode);
        host::RunResult run = RunOn(ini, mode, form, tree.Root());
        std::string upper = ini;
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(run.output, host::Lines("Setting " + upper + " for " +
                                          (std::string(mode) == "os2" ? "OS/2" : "DOS") + "\n"));
        EXPECT_EQ(run.status, 0);
        // The server ends before the program does.
        EXPECT_FALSE(form.served && Served(image));
        BackToRaw(image, form, raw);
        EXPECT_EQ(FsckOfVolume(volume, tree / "cut.img"), "");
        const bool os2 = std::string(mode) == "os2";
        ExpectSwitched(volume, os2 ? host::IniInOs2 : host::IniInDos, os2 ? "OS2" : "DOS", iniTime,
                       tree / "stamp");
        EXPECT_TRUE(PassedOver(volume) == passed) << "the volume DOS gives no letter changed";
    }
    if (&form == &DynamicVhd || &form == &Qcow2) {
        EXPECT_GT(fs::file_size(image), sizeBefore) << "nothing was allocated";
    }
}

// "." and ".." inside the image's part of the path name folders as on a
// folder: the run switches SYSTEM.INI and its mode files where they are.
TEST(DotsInImage, ResolveAsOnAFolder)
{
    host::Tree tree;
    host::WriteInstallation(tree, "src");
    const fs::path image = tree / "disk.img";
    const Volume volume = Layouts[0].make(image, tree / "src");
    const long long iniTime = WriteTime(volume, "TALVORA/SYSTEM.INI", tree / "stamp");

    const std::string ini =
        host::NativePath(image / "TALVORA" / "SYSTEM" / "." / ".." / "SYSTEM.INI");
    const host::RunResult run = host::RunProgram({"zorvelin", ini}, tree.Root(), "os2");
    std::string upper = ini;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(run.output, host::Lines("Setting " + upper + " for OS/2\n"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(FsckOfVolume(volume, tree / "cut.img"), "");
    ExpectSwitched(volume, host::IniInOs2, "OS2", iniTime, tree / "stamp");
}

// The last 512 bytes of a dynamic VHD: its footer, the copy at offset 0.
bool EndsWithFooter(const fs::path& image)
{
    const std::vector<std::uint8_t> bytes = images::ReadBytes(image);
    return bytes.size() >= 1024 &&
           std::equal(bytes.begin(), bytes.begin() + 512, bytes.end() - 512);
}

// A dynamic VHD that may not grow (a file size limit, as a full host file
// system would stop it): SYSTEM.INI, whose replacement needs a new block,
// says the disk is full and nothing is switched; the file is as it was,
// its footer at the end; a run with room then switches.
TEST(GrowingImage, AVhdThatCannotGrowKeepsItsFooter)
{
    if (!host::Can(host::Capability::ChildProcess))
        GTEST_SKIP() << "the program does not run under this test's limits";
    host::Tree tree;
    host::WriteInstallation(tree, "src");
    const fs::path raw = tree / "disk.img";
    const Volume volume = Layouts[1].make(raw, tree / "src");
    MustRun("head -c 3000000 /dev/zero > " + Quoted((tree / "FILLER.BIN").string()));
    MustRun("mcopy -i " + At(volume) + " " + Quoted((tree / "FILLER.BIN").string()) + " ::/");
    const long long iniTime = WriteTime(volume, "TALVORA/SYSTEM.INI", tree / "stamp");
    const fs::path image = InForm(raw, DynamicVhd);
    const std::vector<std::uint8_t> before = images::ReadBytes(image);
    const std::string ini = host::NativePath(image / "TALVORA" / "SYSTEM.INI");

    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rlimit limited = unlimited;
    limited.rlim_cur = before.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const host::RunResult stopped = RunOn(ini, "os2", DynamicVhd, tree.Root());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    std::string upper = ini;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(stopped.output,
              host::Lines("Setting " + upper + " for OS/2\nCan't write " + upper + " - 112\n"));
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(images::ReadBytes(image) == before) << "the image changed";
    EXPECT_TRUE(EndsWithFooter(image));

    const host::RunResult run = RunOn(ini, "os2", DynamicVhd, tree.Root());
    EXPECT_EQ(run.status, 0);
    EXPECT_GT(fs::file_size(image), before.size()) << "no block was allocated";
    EXPECT_TRUE(EndsWithFooter(image));
    BackToRaw(image, DynamicVhd, raw);
    EXPECT_EQ(FsckOfVolume(volume, tree / "cut.img"), "");
    ExpectSwitched(volume, host::IniInOs2, "OS2", iniTime, tree / "stamp");
}

// An emulator's QEMU serving the image: the program leaves it as it is.
TEST(ServedImage, AnImageQemuHoldsIsInUse)
{
    if (!host::Can(host::Capability::ServedImages))
        GTEST_SKIP() << "this host converts such an image first";
    host::Tree tree;
    host::WriteInstallation(tree, "src");
    const fs::path raw = tree / "disk.img";
    Layouts[0].make(raw, tree / "src");
    const fs::path image = InForm(raw, Qcow2);
    const std::vector<std::uint8_t> before = images::ReadBytes(image);
    const fs::path socket = tree / "other.sock";
    const fs::path pid = tree / "other.pid";
    MustRun("qemu-nbd -f qcow2 -k " + Quoted(socket.string()) +
            " --fork --pid-file=" + Quoted(pid.string()) + " " + Quoted(image.string()));

    const std::string ini = host::NativePath(image / "TALVORA" / "SYSTEM.INI");
    const host::RunResult run = RunOn(ini, "os2", Qcow2, tree.Root());
    MustRun("kill $(cat " + Quoted(pid.string()) + ")");
    MustRun("while [ -e " + Quoted(socket.string()) + " ]; do sleep 0.05; done");

    EXPECT_EQ(run.output, image.string() + " is in use\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(images::ReadBytes(image) == before) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, InsideImage,
    ::testing::Values(std::make_tuple(Layouts[0], &Raw), std::make_tuple(Layouts[1], &Raw),
                      std::make_tuple(Layouts[2], &Raw), std::make_tuple(Layouts[3], &Raw),
                      std::make_tuple(Layouts[1], &DynamicVhd),
                      std::make_tuple(Layouts[0], &FixedVhd), std::make_tuple(Layouts[1], &Qcow2),
                      std::make_tuple(Layouts[2], &Qcow2Compressed),
                      std::make_tuple(Layouts[0], &Vdi), std::make_tuple(Layouts[3], &Vmdk),
                      std::make_tuple(Layouts[1], &FlatVmdk), std::make_tuple(Layouts[2], &Vhdx),
                      std::make_tuple(Layouts[4], &Raw), std::make_tuple(Layouts[5], &Raw),
                      std::make_tuple(Layouts[6], &DynamicVhd), std::make_tuple(Layouts[7], &Raw)),
    [](const ::testing::TestParamInfo<std::tuple<Layout, const Form*>>& param) {
        return std::string(std::get<0>(param.param).name) + std::get<1>(param.param)->name;
    });

// --- What a switch inside an image keeps, mends and refuses ---------------------

// A volume's FAT as these cases read it, in the raw disk's bytes.
struct FatOnDisk {
    std::size_t start; // of the first copy, from the disk's start
    std::size_t bytes; // of one copy
    unsigned copies;
    unsigned bits; // of an entry
    unsigned sectorBytes;
    unsigned clusterBytes;
};

unsigned Little(const std::vector<std::uint8_t>& bytes, std::size_t at, unsigned width)
{
    unsigned value = 0;
    for (unsigned i = 0; i < width; ++i)
        value |= static_cast<unsigned>(bytes[at + i]) << (8 * i);
    return value;
}

void PutLittle(std::vector<std::uint8_t>& bytes, std::size_t at, unsigned width, unsigned value)
{
    for (unsigned i = 0; i < width; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

FatOnDisk FatOf(const std::vector<std::uint8_t>& disk, const Volume& volume)
{
    const std::size_t boot = volume.offset;
    FatOnDisk fat{};
    fat.sectorBytes = Little(disk, boot + 11, 2);
    fat.clusterBytes = fat.sectorBytes * disk[boot + 13];
    fat.copies = disk[boot + 16];
    const unsigned sectors =
        Little(disk, boot + 22, 2) != 0 ? Little(disk, boot + 22, 2) : Little(disk, boot + 36, 4);
    fat.start = boot + std::size_t{Little(disk, boot + 14, 2)} * fat.sectorBytes;
    fat.bytes = std::size_t{sectors} * fat.sectorBytes;
    const unsigned total =
        Little(disk, boot + 19, 2) != 0 ? Little(disk, boot + 19, 2) : Little(disk, boot + 32, 4);
    const unsigned rootSectors =
        (Little(disk, boot + 17, 2) * 32 + fat.sectorBytes - 1) / fat.sectorBytes;
    const unsigned clusters =
        (total - Little(disk, boot + 14, 2) - fat.copies * sectors - rootSectors) / disk[boot + 13];
    fat.bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    return fat;
}

unsigned FatEntry(const std::vector<std::uint8_t>& disk, const FatOnDisk& fat, unsigned copy,
                  unsigned cluster)
{
    const std::size_t table = fat.start + copy * fat.bytes;
    if (fat.bits == 12) {
        const unsigned pair = Little(disk, table + cluster * 3 / 2, 2);
        return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    }
    return Little(disk, table + cluster * fat.bits / 8, fat.bits / 8) & 0x0FFFFFFF;
}

void SetFatEntry(std::vector<std::uint8_t>& disk, const FatOnDisk& fat, unsigned copy,
                 unsigned cluster, unsigned value)
{
    const std::size_t table = fat.start + copy * fat.bytes;
    if (fat.bits == 12) {
        const std::size_t at = table + cluster * 3 / 2;
        const unsigned pair = Little(disk, at, 2);
        PutLittle(disk, at, 2,
                  (cluster & 1) != 0 ? (pair & 0x000F) | (value << 4)
                                     : (pair & 0xF000) | (value & 0xFFF));
        return;
    }
    PutLittle(disk, table + cluster * fat.bits / 8, fat.bits / 8, value);
}

// The first cluster of a file, by mshowfat ("::/PATH <5-6>").
unsigned FirstClusterOf(const Volume& volume, const std::string& path)
{
    const images::Run shown = Shell("mshowfat -i " + At(volume) + " " + Quoted("::/" + path));
    return static_cast<unsigned>(std::stoul(shown.output.substr(shown.output.find('<') + 1)));
}

// The disk offset of a file's short entry: its 11 name bytes and its first
// cluster, found by a scan of the volume's 32-byte slots.
std::size_t EntryOf(const std::vector<std::uint8_t>& disk, const Volume& volume,
                    const std::string& path, const char* name)
{
    const unsigned cluster = FirstClusterOf(volume, path);
    const std::size_t end = volume.offset + volume.sectors * 512;
    for (std::size_t at = volume.offset; at + 32 <= end; at += 32) {
        if (std::memcmp(&disk[at], name, 11) != 0 || disk[at + 11] == 0x0F)
            continue;
        if ((Little(disk, at + 26, 2) | Little(disk, at + 20, 2) << 16) == cluster)
            return at;
    }
    ADD_FAILURE() << "no entry of " << path;
    return 0;
}

// The bytes free in a volume, as mdir tells them.
std::size_t FreeBytes(const Volume& volume)
{
    const std::string listing = Shell("mdir -i " + At(volume) + " ::/").output;
    const auto at = listing.rfind(" bytes free");
    std::string digits;
    for (std::size_t i = listing.rfind('\n', at) + 1; i < at; ++i)
        if (std::isdigit(static_cast<unsigned char>(listing[i])) != 0)
            digits += listing[i];
    return std::stoull(digits);
}

// SYSTEM.INI of several clusters, its two keys far apart.
std::string LongIni(const std::string& ini)
{
    const std::size_t split = ini.find("[os2]");
    std::string padding;
    while (padding.size() < 6000)
        padding += "; a line that puts the [os2] section in another cluster\r\n";
    return ini.substr(0, split) + padding + ini.substr(split);
}

struct ImageCase {
    const char* name;
    // Changes the volume set up in tree before the switch to OS/2; may
    // keep what check needs in kept.
    std::function<void(const host::Tree& tree, const Volume& volume, std::string& kept)> prepare;
    // The output beyond "Setting <ini> for OS/2", from the image's name.
    std::function<std::string(const std::string& image)> more;
    std::function<void(const host::Tree& tree, const Volume& volume, const std::string& kept)>
        check;
};

const ImageCase ImageCases[] = {
    // SYSTEM.INI, its keys in different clusters, replaced whole: its entry
    // keeps every byte but its first cluster, the creation tenths too; a
    // mode file takes its source's tenths with its creation stamp.
    {"StampsAndEntriesWhole",
     [](const host::Tree& tree, const Volume& volume, std::string& kept) {
         tree.Write("long.ini", LongIni(host::IniInDos));
         MustRun("mcopy -o -i " + At(volume) + " " + Quoted((tree / "long.ini").string()) +
                 " ::/TALVORA/SYSTEM.INI");
         auto disk = images::ReadBytes(volume.disk);
         disk[EntryOf(disk, volume, "TALVORA/SYSTEM.INI", "SYSTEM  INI") + 13] = 0xC7;
         disk[EntryOf(disk, volume, "TALVORA/system/OS2/GDI.EXE", "GDI     EXE") + 13] = 0x63;
         images::WriteBytes(volume.disk, disk);
         const std::size_t entry = EntryOf(disk, volume, "TALVORA/SYSTEM.INI", "SYSTEM  INI");
         kept.assign(disk.begin() + static_cast<std::ptrdiff_t>(entry),
                     disk.begin() + static_cast<std::ptrdiff_t>(entry + 32));
     },
     [](const std::string&) { return ""; },
     [](const host::Tree&, const Volume& volume, const std::string& kept) {
         EXPECT_EQ(Bytes(volume, "TALVORA/SYSTEM.INI"), LongIni(host::IniInOs2));
         const auto disk = images::ReadBytes(volume.disk);
         const std::size_t entry = EntryOf(disk, volume, "TALVORA/SYSTEM.INI", "SYSTEM  INI");
         for (std::size_t i = 0; i < 32; ++i) {
             if (i != 20 && i != 21 && i != 26 && i != 27) {
                 EXPECT_EQ(disk[entry + i], static_cast<std::uint8_t>(kept[i])) << "byte " << i;
             }
         }
         const std::vector<std::uint8_t> old(kept.begin(), kept.end());
         EXPECT_NE(Little(disk, entry + 26, 2), Little(old, 26, 2)) << "written in place";
         const std::size_t source =
             EntryOf(disk, volume, "TALVORA/system/OS2/GDI.EXE", "GDI     EXE");
         const std::size_t target = EntryOf(disk, volume, "TALVORA/system/GDI.EXE", "GDI     EXE");
         EXPECT_EQ(disk[target + 13], 0x63);
         EXPECT_EQ(Little(disk, target + 14, 4), Little(disk, source + 14, 4));
     }},
    // Free space in more runs than the copy of gdi.exe has clusters.
    {"FreeSpaceInManyRuns",
     [](const host::Tree& tree, const Volume& volume, std::string& kept) {
         const auto disk = images::ReadBytes(volume.disk);
         const FatOnDisk fat = FatOf(disk, volume);
         kept = images::Pattern(std::size_t{200} * fat.clusterBytes, 7);
         tree.Write("big.exe", kept);
         MustRun("mcopy -o -i " + At(volume) + " " + Quoted((tree / "big.exe").string()) +
                 " ::/TALVORA/system/OS2/GDI.EXE");
         // Full but for 600 clusters, then one file of each of those and
         // every second one deleted: 300 free runs of one cluster.
         // The folder of those takes clusters of its own.
         const std::size_t folder = 600 * 32 / fat.clusterBytes + 2;
         const std::size_t filler = FreeBytes(volume) - (600 + folder) * fat.clusterBytes;
         MustRun("truncate -s " + std::to_string(filler) + " " +
                 Quoted((tree / "FILLER.BIN").string()));
         MustRun("mcopy -i " + At(volume) + " " + Quoted((tree / "FILLER.BIN").string()) + " ::/");
         MustRun("mmd -i " + At(volume) + " ::/HOLES");
         std::string small;
         std::string deleted;
         for (int i = 0; i < 600; ++i) {
             std::string name = "H"; // built in steps: GCC 12 warns wrongly on "H" + ...
             name += std::to_string(i);
             name += ".BIN";
             tree.Write("holes/" + name, "x");
             if (i % 2 == 0)
                 deleted += " ::/HOLES/" + name;
         }
         MustRun("mcopy -i " + At(volume) + " " + Quoted((tree / "holes").string()) +
                 "/* ::/HOLES/");
         MustRun("mdel -i " + At(volume) + deleted);
     },
     [](const std::string&) { return ""; },
     [](const host::Tree&, const Volume& volume, const std::string& kept) {
         EXPECT_EQ(Bytes(volume, "TALVORA/system/gdi.exe"), kept);
         EXPECT_EQ(Bytes(volume, "TALVORA/system/user.exe"), "OS2 user.exe");
     }},
    // A stop between the writes of FAT sectors to their copies: the first
    // copy holds chains (lost clusters) that the second does not, over
    // every free cluster of the FAT's first three sectors. The run reads
    // the second looking for free clusters, changes nothing in it, and
    // writes it to both.
    {"FatCopiesOutOfStep",
     [](const host::Tree& tree, const Volume& volume, std::string&) {
         auto disk = images::ReadBytes(volume.disk);
         const FatOnDisk fat = FatOf(disk, volume);
         const unsigned perSector = fat.sectorBytes * 8 / fat.bits;
         for (unsigned cluster = 2; cluster < 3 * perSector; ++cluster)
             if (FatEntry(disk, fat, 0, cluster) == 0)
                 SetFatEntry(disk, fat, 0, cluster, fat.bits == 32 ? 0x0FFFFFFF : 0xFFFF);
         images::WriteBytes(volume.disk, disk);
         EXPECT_NE(FsckOfVolume(volume, tree / "cut.img").find("FATs differ"), std::string::npos);
     },
     [](const std::string&) { return ""; },
     [](const host::Tree& tree, const Volume& volume, const std::string&) {
         const fs::path cut = tree / "cut.img";
         MustRun("dd if=" + Quoted(volume.disk.string()) + " of=" + Quoted(cut.string()) +
                 " bs=512 skip=" + std::to_string(volume.offset / 512) +
                 " count=" + std::to_string(volume.sectors) + " status=none");
         EXPECT_EQ(images::FsckBeyondLostClusters(cut), "");
         EXPECT_EQ(Shell("fsck.fat -n " + Quoted(cut.string())).output.find("FATs differ"),
                   std::string::npos);
         EXPECT_EQ(Bytes(volume, "TALVORA/system/gdi.exe"), "OS2 gdi.exe");
     }},
    // SYSTEM\gdi.exe's entry points at OS2\gdi.exe's chain: the target is
    // damage and is not written; the other copies are done.
    {"TargetCrossLinkedWithItsSource",
     [](const host::Tree&, const Volume& volume, std::string&) {
         auto disk = images::ReadBytes(volume.disk);
         const std::size_t source =
             EntryOf(disk, volume, "TALVORA/system/OS2/GDI.EXE", "GDI     EXE");
         const std::size_t target = EntryOf(disk, volume, "TALVORA/system/GDI.EXE", "GDI     EXE");
         for (const std::size_t at : {20U, 26U, 28U, 30U})
             PutLittle(disk, target + at, 2, Little(disk, source + at, 2));
         images::WriteBytes(volume.disk, disk);
     },
     [](const std::string& image) {
         return image + ": TALVORA\\SYSTEM\\gdi.exe: a file's cluster chain is cross-linked with "
                        "another file's\n";
     },
     [](const host::Tree&, const Volume& volume, const std::string&) {
         EXPECT_EQ(Bytes(volume, "TALVORA/system/OS2/gdi.exe"), "OS2 gdi.exe");
         EXPECT_EQ(Bytes(volume, "TALVORA/system/user.exe"), "OS2 user.exe");
         EXPECT_EQ(Bytes(volume, "TALVORA/system/mouse.drv"), "OS2 mouse.drv");
         EXPECT_EQ(Bytes(volume, "TALVORA/SYSTEM.INI"), host::IniInOs2);
     }},
};

void PrintTo(const ImageCase& c, std::ostream* out)
{
    *out << c.name;
}

class ImageCaseTest : public ::testing::TestWithParam<std::tuple<Layout, ImageCase>> {
  protected:
    host::Tree tree;
};

TEST_P(ImageCaseTest, SwitchesToOs2)
{
    const Layout& layout = std::get<0>(GetParam());
    const ImageCase& c = std::get<1>(GetParam());
    host::WriteInstallation(tree, "src");
    const fs::path raw = tree / "disk.img";
    const Volume volume = layout.make(raw, tree / "src");
    std::string kept;
    c.prepare(tree, volume, kept);
    const std::string ini = host::NativePath(raw / "TALVORA" / "SYSTEM.INI");
    const host::RunResult run = host::RunProgram({"zorvelin", ini}, tree.Root(), "os2");
    std::string upper = ini;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(run.output,
              host::Lines("Setting " + upper + " for OS/2\n" + c.more(host::ImageName(raw))));
    EXPECT_EQ(run.status, 0);
    c.check(tree, volume, kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageCaseTest,
                         ::testing::Combine(::testing::Values(Layouts[0], Layouts[1], Layouts[2]),
                                            ::testing::ValuesIn(ImageCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Layout, ImageCase>>& param) {
                             return std::string(std::get<0>(param.param).name) +
                                    std::get<1>(param.param).name;
                         });

} // namespace

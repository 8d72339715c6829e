// The built program on installations inside disk images made with
// dosfstools, sfdisk, mtools and qemu-img, and read back with them after
// every run: fsck.fat on the volume cut out of the disk, mtype for each
// file's bytes, mtools' copies for the stamps.
#include "tests/fat_images.h"
#include "tests/host_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;
using images::Shell;

namespace {

// Where the installation's volume lies in a raw disk.
struct Volume {
    fs::path disk;
    unsigned long long offset; // bytes
    unsigned long long sectors;
};

std::string At(const Volume& volume)
{
    return Quoted(volume.disk.string()) + "@@" + std::to_string(volume.offset);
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
    MustRun("mmd -i " + At(volume) + " ::/TALVORA");
    MustRun("mcopy -s -m -i " + At(volume) + " " + Quoted((*folder / "SYSTEM.INI").string()) + " " +
            Quoted((*folder / "system").string()) + " ::/TALVORA/");
}

void Partition(const fs::path& disk, const std::string& size, const std::string& table)
{
    MustRun("truncate -s " + size + " " + Quoted(disk.string()));
    MustRun("printf " + Quoted("label: dos\nunit: sectors\n" + table) + " | sfdisk -q " +
            Quoted(disk.string()));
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
         Partition(disk, "64M", "start=63, size=131009, type=6, bootable\n");
         Volume volume{disk, 63 * 512ULL, 131008};
         Format(volume, "-F 16 -h 63", &folder);
         return volume;
     }},
    {"Fat32",
     [](const fs::path& disk, const fs::path& folder) {
         Partition(disk, "80M", "start=2048, size=161792, type=c\n");
         Volume volume{disk, 2048 * 512ULL, 161792};
         Format(volume, "-F 32 -s 1", &folder);
         return volume;
     }},
    {"SecondLogicalDrive",
     [](const fs::path& disk, const fs::path& folder) {
         // C: and D: hold FAT volumes without the installation; E: holds it.
         Partition(disk, "64M",
                   "start=2048, size=30720, type=6\nstart=32768, size=98304, type=5\n"
                   "start=34816, size=30720, type=6\nstart=67584, size=30720, type=6\n");
         Format({disk, 2048 * 512ULL, 30720}, "-F 16", nullptr);
         Format({disk, 34816 * 512ULL, 30720}, "-F 16", nullptr);
         Volume volume{disk, 67584 * 512ULL, 30720};
         Format(volume, "-F 16", &folder);
         return volume;
     }},
};

void PrintTo(const Layout& layout, std::ostream* out)
{
    *out << layout.name;
}

// The forms a raw disk is handed to the program in: raw, or converted by
// qemu-img. The formats past the VHDs reach the program through qemu-nbd.
struct Form {
    const char* name;
    const char* format; // qemu-img's, nullptr for raw
    const char* extension;
    const char* options;
    bool served;
};

const Form Raw{"", nullptr, "", "", false};
const Form DynamicVhd{"DynamicVhd", "vpc", ".vhd", "-o subformat=dynamic,force_size=on ", false};
const Form FixedVhd{"FixedVhd", "vpc", ".vhd", "-o subformat=fixed,force_size=on ", false};
const Form Qcow2{"Qcow2", "qcow2", ".qcow2", "", true};
const Form Vdi{"Vdi", "vdi", ".vdi", "", true};
const Form Vmdk{"Vmdk", "vmdk", ".vmdk", "", true};
const Form Vhdx{"Vhdx", "vhdx", ".vhdx", "", true};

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

// The raw disk inside what the program was given; one qemu-nbd served must
// still be in its format (qemu-img takes a fixed VHD for a raw disk).
void BackToRaw(const fs::path& image, const Form& form, const fs::path& raw)
{
    if (form.format == nullptr)
        return;
    const images::Run info = Shell("qemu-img info --output=json " + Quoted(image.string()));
    if (form.served) {
        EXPECT_NE(info.output.find(std::string("\"format\": \"") + form.format + "\""),
                  std::string::npos)
            << info.output;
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
    if (&form == &DynamicVhd) {
        // Zeros after the installation: their blocks stay unallocated in
        // the VHD, and the new copies allocate one.
        MustRun("head -c 3000000 /dev/zero > " + Quoted((tree / "FILLER.BIN").string()));
        MustRun("mcopy -i " + At(volume) + " " + Quoted((tree / "FILLER.BIN").string()) + " ::/");
    }
    const long long iniTime = WriteTime(volume, "TALVORA/SYSTEM.INI", tree / "stamp");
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
    }
    if (&form == &DynamicVhd) {
        EXPECT_GT(fs::file_size(image), sizeBefore) << "no block was allocated";
    }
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
                      std::make_tuple(Layouts[0], &Vdi), std::make_tuple(Layouts[3], &Vmdk),
                      std::make_tuple(Layouts[2], &Vhdx)),
    [](const ::testing::TestParamInfo<std::tuple<Layout, const Form*>>& param) {
        return std::string(std::get<0>(param.param).name) + std::get<1>(param.param)->name;
    });

} // namespace

// The built program on disk images it must not use as they are, or only in
// part: other formats, an image another program holds, a read-only image,
// damaged structures before SYSTEM.INI and after it, a path no volume
// holds. Each case: its line, its status, and the image unchanged where
// nothing may be written.
#include "tests/fat_images.h"
#include "tests/host_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;

namespace {

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// The first cluster of a file, by mshowfat ("::/PATH <5-6>").
unsigned FirstCluster(const fs::path& image, const std::string& path)
{
    const std::string shown = images::Mtools("mshowfat", image, Quoted("::/" + path));
    return static_cast<unsigned>(std::stoul(shown.substr(shown.find('<') + 1)));
}

// Sets a FAT12 entry in both FATs of a 1.44 MB floppy (FATs of 9 sectors
// from sector 1).
void SetFat12Entry(std::vector<std::uint8_t>& bytes, unsigned cluster, unsigned value)
{
    for (unsigned fat = 0; fat < 2; ++fat) {
        std::uint8_t* at = &bytes[512 + fat * 9 * 512 + cluster * 3 / 2];
        if (cluster % 2 == 0) {
            at[0] = static_cast<std::uint8_t>(value);
            at[1] = static_cast<std::uint8_t>((at[1] & 0xF0) | ((value >> 8) & 0x0F));
        } else {
            at[0] = static_cast<std::uint8_t>((at[0] & 0x0F) | ((value << 4) & 0xF0));
            at[1] = static_cast<std::uint8_t>(value >> 4);
        }
    }
}

struct Prepared {
    fs::path image;     // what the program is given
    std::string inside; // the path after it
    int heldLock = -1;  // a descriptor holding a lock on the image
};

struct Case {
    const char* name;
    // Turns the floppy into the case's image.
    std::function<Prepared(const fs::path& floppy)> prepare;
    // The output expected, from the image's name and SYSTEM.INI's path as
    // the program prints them.
    std::function<std::string(const std::string& image, const std::string& ini)> output;
    int status;
    bool unchanged;
};

Prepared Converted(const fs::path& floppy, const std::string& format)
{
    const fs::path image = floppy.parent_path() / ("disk." + format);
    MustRun("qemu-img convert -f raw -O " + format + " " + Quoted(floppy.string()) + " " +
            Quoted(image.string()));
    return {image, "TALVORA/SYSTEM.INI"};
}

std::string RefusedLine(const std::string& image, const std::string& format)
{
    return image + ": a disk image in " + format +
           " format; convert it first: qemu-img convert -O raw " + image + " " + image + ".img\n";
}

// RunProgram gives the program no PATH: it finds no qemu-nbd to serve the
// formats QEMU reads, and asks for a conversion as where none is installed.
const Case Cases[] = {
    {"Qcow2", [](const fs::path& floppy) { return Converted(floppy, "qcow2"); },
     [](const std::string& image, const std::string&) { return RefusedLine(image, "qcow2"); }, 1,
     true},
    {"Vdi", [](const fs::path& floppy) { return Converted(floppy, "vdi"); },
     [](const std::string& image, const std::string&) { return RefusedLine(image, "VDI"); }, 1,
     true},
    {"InUse",
     [](const fs::path& floppy) {
         // An emulator's lock: a read lock still keeps writers out.
         const int fd = open(floppy.c_str(), O_RDONLY);
         struct flock lock {};
         lock.l_type = F_RDLCK;
         lock.l_whence = SEEK_SET;
         EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
         return Prepared{floppy, "TALVORA/SYSTEM.INI", fd};
     },
     [](const std::string& image, const std::string&) { return image + " is in use\n"; }, 1, true},
    {"ReadOnly",
     [](const fs::path& floppy) {
         fs::permissions(floppy, fs::perms::owner_read | fs::perms::group_read);
         return Prepared{floppy, "TALVORA/SYSTEM.INI"};
     },
     // As for a read-only SYSTEM.INI in a folder.
     [](const std::string&, const std::string& ini) {
         return "Setting " + ini + " for OS/2\nCan't open " + ini + " - 5\n";
     },
     1, true},
    {"BadBootSector",
     [](const fs::path& floppy) {
         std::vector<std::uint8_t> bytes = images::ReadBytes(floppy);
         bytes[17] = 0; // root entries, which FAT12 needs
         bytes[18] = 0;
         images::WriteBytes(floppy, bytes);
         return Prepared{floppy, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string&) {
         return image + ": bad boot sector: root entries\n";
     },
     1, true},
    {"SourceChainOutOfRange",
     [](const fs::path& floppy) {
         const unsigned cluster = FirstCluster(floppy, "TALVORA/system/OS2/GDI.EXE");
         std::vector<std::uint8_t> bytes = images::ReadBytes(floppy);
         SetFat12Entry(bytes, cluster, 0xF00);
         images::WriteBytes(floppy, bytes);
         return Prepared{floppy, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string& ini) {
         return "Setting " + ini + " for OS/2\n" + image +
                ": TALVORA\\SYSTEM\\OS2\\gdi.exe: a cluster chain leaves the volume's "
                "clusters\n";
     },
     0, false},
    {"NoVolumeHoldsThePath",
     [](const fs::path& floppy) {
         return Prepared{floppy, "ELSEWHERE/SYSTEM.INI"};
     },
     [](const std::string&, const std::string& ini) { return ini + ": file not found\n"; }, 1,
     true},
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class RefusedImage : public ::testing::TestWithParam<Case> {
  protected:
    host::Tree tree;
};

TEST_P(RefusedImage, SaysWhyAndKeepsTheImage)
{
    const Case& c = GetParam();
    host::WriteInstallation(tree, "src");
    const fs::path floppy = tree / "floppy.img";
    images::MakeInstallationFloppy(floppy, tree / "src");
    const Prepared setup = c.prepare(floppy);
    const std::vector<std::uint8_t> before = images::ReadBytes(setup.image);

    const std::string ini = host::NativePath(setup.image / setup.inside);
    host::RunResult run = host::RunProgram({"zorvelin", ini}, tree.Root(), "os2");
    if (setup.heldLock >= 0)
        close(setup.heldLock);

    EXPECT_EQ(run.output, host::Lines(c.output(host::ImageName(setup.image), Upper(ini))));
    EXPECT_EQ(run.status, c.status);
    if (c.unchanged) {
        EXPECT_TRUE(images::ReadBytes(setup.image) == before) << "the image changed";
        return;
    }
    // The damaged source is left alone; the other copies are done.
    EXPECT_EQ(images::FileInImage(floppy, "TALVORA/SYSTEM.INI"), host::IniInOs2);
    EXPECT_EQ(images::FileInImage(floppy, "TALVORA/system/gdi.exe"), "DOS gdi.exe");
    EXPECT_EQ(images::FileInImage(floppy, "TALVORA/system/user.exe"), "OS2 user.exe");
    EXPECT_EQ(images::FileInImage(floppy, "TALVORA/system/mouse.drv"), "OS2 mouse.drv");
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedImage, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

} // namespace

// SPDX-License-Identifier: MIT
// The DOS program and the POSIX one on the same installation inside a raw
// hard-disk image: ZORVELIN.COM (and the DOS part of ZORVELIN.EXE) in the
// DOS emulator, with the image mounted as its drive D:, switches it for DOS; the POSIX program
// switches it back through the image's path. mtools reads the bytes of both states, and fsck.fat
// checks the volume after each.
//
// The emulator's own FAT code gives what it writes a date of its own, so
// after its step only the bytes are compared; the stamps after the POSIX
// step, read from the entries' bytes: the mode files' stamps are put there
// as fields, with no time zone on the way.
#include "tests/support/fat_disk.h"
#include "tests/support/fat_images.h"
#include "tests/support/host_tree.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The entry of a path in the volume, its names matched without regard to
// case.
images::Entry EntryOf(const fs::path& disk, const std::string& path)
{
    for (const images::Entry& entry : images::EntriesOf(disk, images::VolumeOffset)) {
        if (Upper(entry.path) == Upper(path))
            return entry;
    }
    ADD_FAILURE() << "no entry for " << path;
    return {};
}

std::string Bytes(const fs::path& disk, const std::string& path)
{
    const images::Run run =
        images::Shell("mtype -i " + images::VolumeOf(disk) + " " + Quoted("::/" + path));
    return run.status == 0 ? run.output : "(mtype failed: " + run.output + ")";
}

// The installation's files hold the variants of system, SYSTEM.INI ini.
void ExpectBytes(const fs::path& disk, const std::string& ini, const std::string& system)
{
    EXPECT_EQ(Bytes(disk, "TALVORA/SYSTEM.INI"), ini);
    for (const char* name : {"gdi.exe", "user.exe", "mouse.drv"})
        EXPECT_EQ(Bytes(disk, std::string("TALVORA/SYSTEM/") + name), system + " " + name) << name;
}

// Gives each mode file's entry stamps of its own, as the fields hold them.
void StampModeFiles(const fs::path& disk)
{
    std::uint16_t day = 1;
    for (images::Entry entry : images::EntriesOf(disk, images::VolumeOffset)) {
        if (entry.Folder() || Upper(entry.path).rfind("TALVORA/SYSTEM/", 0) != 0 ||
            std::count(entry.path.begin(), entry.path.end(), '/') != 3)
            continue;
        entry.writeDate = static_cast<std::uint16_t>((1994 - 1980) << 9 | 4 << 5 | day);
        entry.writeTime = static_cast<std::uint16_t>(9 << 11 | 8 << 5 | day);
        entry.accessDate = static_cast<std::uint16_t>((1995 - 1980) << 9 | 5 << 5 | day);
        entry.creationDate = static_cast<std::uint16_t>((1993 - 1980) << 9 | 3 << 5 | day);
        entry.creationTime = static_cast<std::uint16_t>(1 << 11 | 2 << 5 | day);
        entry.creationTenths = 150;
        images::WriteEntry(disk, entry);
        ++day;
    }
}

// The emulator's FAT code leaves the old clusters of a file it writes anew
// over another lost. Reclaims them with fsck.fat, and returns whatever else
// it found ("" for nothing).
std::string ReclaimLostClusters(const fs::path& disk)
{
    const fs::path cut = disk.string() + ".volume";
    images::CutVolume(disk, cut);
    const images::FsckLines found = images::FsckAfterStop(cut);
    std::string rest;
    for (const std::vector<std::string>* lines :
         {&found.beyond, &found.freeCountUnknown, &found.fatsDiffer}) {
        for (const std::string& line : *lines)
            rest += line + "\n";
    }
    if (found.status != 0 && rest.empty()) {
        images::Shell("fsck.fat -a " + Quoted(cut.string())); // 1: it reclaimed them
        images::PutVolumeBack(cut, disk);
    }
    fs::remove(cut);
    return rest;
}

// The programs, by the extension DOS finds in C:\BIN.
struct Program {
    const char* extension;
    const char* file;
};

const Program Programs[] = {
    {"COM", ZORVELIN_DOS_PROGRAM},
#ifdef ZORVELIN_BOUND_PROGRAM
    {"EXE", ZORVELIN_BOUND_PROGRAM},
#endif
};

void PrintTo(const Program& program, std::ostream* out)
{
    *out << program.extension;
}

// Runs C:\BIN\ZORVELIN D:\TALVORA\SYSTEM.INI in the emulator, the disk
// mounted as D:; returns what it wrote.
std::string RunInEmulator(const host::Tree& tree, const fs::path& disk, const Program& program)
{
    fs::create_directories(tree / "c/BIN");
    fs::copy_file(program.file, tree / (std::string("c/BIN/ZORVELIN.") + program.extension));
    tree.Write("c/RUN.BAT",
               "@ECHO OFF\r\nC:\\BIN\\ZORVELIN D:\\TALVORA\\SYSTEM.INI > C:\\OUT.TXT\r\n");
    const fs::path config = tree / "dosbox.conf";
    std::ofstream(config) << "[dosbox]\nmemsize=4\n"
                             "[cpu]\ncore=normal\ncputype=386\ncycles=max\n"
                             "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
                             "[autoexec]\n"
                             "mount c \""
                          << (tree / "c").string() << "\"\nimgmount d \"" << disk.string()
                          << "\" -size 512,63,16," << images::DiskSectors / (16ULL * 63)
                          << " -t hdd -fs fat\nc:\nCALL RUN.BAT\nexit\n";
    const std::string command = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 " +
                                Quoted(ZORVELIN_DOSBOX) + " -conf " + Quoted(config.string()) +
                                " -noconsole >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the emulator did not run to its end";
    return tree.Read("c/OUT.TXT");
}

class DosImage : public ::testing::TestWithParam<Program> {};

TEST_P(DosImage, TheDosProgramSwitchesAnImageAndThePosixProgramSwitchesItBack)
{
    host::Tree tree;
    host::WriteInstallation(tree, "TALVORA");
    tree.Write("TALVORA/SYSTEM.INI", host::IniInOs2);
    tree.Write("TALVORA/system/GDI.EXE", "OS2 gdi.exe");
    tree.Write("TALVORA/system/user.exe", "OS2 user.exe");
    const fs::path disk = tree / "disk.img";
    images::MakeDisk(disk);
    MustRun("mcopy -s -i " + images::VolumeOf(disk) + " " + Quoted((tree / "TALVORA").string()) +
            " ::/");
    StampModeFiles(disk);

    EXPECT_EQ(RunInEmulator(tree, disk, GetParam()), "Setting D:\\TALVORA\\SYSTEM.INI for DOS\r\n");
    EXPECT_EQ(ReclaimLostClusters(disk), "");
    EXPECT_EQ(images::FsckOfVolume(disk), "");
    ExpectBytes(disk, host::IniInDos, "DOS");
    const images::Entry ini = EntryOf(disk, "TALVORA/SYSTEM.INI");

    const std::string path = (disk / "TALVORA/SYSTEM.INI").string();
    const host::RunResult run =
        host::Spawn(ZORVELIN_PROGRAM, {"zorvelin", path}, {"ZORVELIN_MODE=os2"}, tree.Root());
    EXPECT_EQ(run.output, "Setting " + Upper(path) + " for OS/2\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(images::FsckOfVolume(disk), "");
    ExpectBytes(disk, host::IniInOs2, "OS2");

    // SYSTEM.INI keeps the stamps it had; each mode file takes its source's.
    const images::Entry rewritten = EntryOf(disk, "TALVORA/SYSTEM.INI");
    EXPECT_EQ(rewritten.writeDate, ini.writeDate);
    EXPECT_EQ(rewritten.writeTime, ini.writeTime);
    EXPECT_EQ(rewritten.accessDate, ini.accessDate);
    EXPECT_EQ(rewritten.creationDate, ini.creationDate);
    EXPECT_EQ(rewritten.creationTime, ini.creationTime);
    for (const char* name : {"gdi.exe", "user.exe", "mouse.drv"}) {
        SCOPED_TRACE(name);
        const images::Entry source = EntryOf(disk, std::string("TALVORA/system/OS2/") + name);
        const images::Entry target = EntryOf(disk, std::string("TALVORA/system/") + name);
        EXPECT_EQ(source.writeDate >> 9, 1994 - 1980) << "the source's stamps changed";
        EXPECT_EQ(target.writeDate, source.writeDate);
        EXPECT_EQ(target.writeTime, source.writeTime);
        EXPECT_EQ(target.accessDate, source.accessDate);
        EXPECT_EQ(target.creationDate, source.creationDate);
        EXPECT_EQ(target.creationTime, source.creationTime);
        EXPECT_TRUE(target.creationTenths == 0 || target.creationTenths == source.creationTenths)
            << static_cast<int>(target.creationTenths);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, DosImage, ::testing::ValuesIn(Programs),
                         [](const ::testing::TestParamInfo<Program>& param) {
                             return std::string(param.param.extension);
                         });

} // namespace

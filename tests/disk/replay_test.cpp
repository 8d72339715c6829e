// SPDX-License-Identifier: MIT
// The power-cut replay: a whole switch inside a disk image, run in this
// process over a device that records every write (sector by sector) and
// every flush; then every state a power cut could leave of it, each
// judged by programs others wrote, and a second switch from each.
//
// A power cut loses any subset of the writes since the last flush. For
// each crash state (tests/support/crash_states.h gives them):
//   - the image's own checks (qemu-img check, where the format has one,
//     finding at most leaks) and the disk read back through qemu-img;
//   - fsck.fat -n finds nothing but lost clusters, a wrong or unknown free
//     count, or FAT copies that differ where each copy alone is sound
//     (fsck.fat -n -F 1 and -F 2);
//   - SYSTEM.INI and each mode file, copied out with mtools, holds its old
//     bytes or its new ones (a new file may be missing);
//   - a second switch from that state ends with status 0 and no failure,
//     every file new, the FAT copies differing at most where the cut left
//     them so, and nothing for fsck.fat but the lost clusters the cut left.
//
// Sections: the matrix's rows; the volumes; images of each format; the
// judge; the runs; the tests. Run with --states N for N random subsets of
// each long epoch instead of the few CI takes.
#include "tests/support/crash_states.h"
#include "tests/support/fat_images.h"
#include "tests/support/image_switch.h"
#include "tests/support/recording_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;
using images::Shell;
using replay::MemoryImage;

namespace {

// How deep each epoch is walked. The test command's: every subset of an
// epoch of up to 8 writes, and 12 random ones of a longer one; --states N:
// every subset up to 10 writes, and N random ones.
replay::Depth Depth{8, 12};
// The tools' processes one test runs at a time (--jobs N): two, or four
// where the machine has eight cores or more.
unsigned Workers = std::thread::hardware_concurrency() >= 8 ? 4 : 2;

// A tool run straight, without a shell (each state runs several): its exit
// status and its standard output and error together.
images::Run Tool(const std::vector<std::string>& words)
{
    std::vector<char*> arguments;
    for (const std::string& word : words)
        arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    pid_t child = 0;
    const int spawned =
        posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    if (spawned != 0)
        return images::Run{-1, "cannot run " + words[0]};
    int status = 0;
    waitpid(child, &status, 0);
    return images::Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// --- The matrix's rows ---------------------------------------------------------

// An image format: how qemu-img makes it from a raw disk and reads it back.
// A format the disk module does not write into yet skips its rows. The
// FAT's order is walked on every kind of volume on the raw disk and in the
// dynamic VHD; a format's own order, on FAT16 and FAT32 (two FATs) alone.
struct Format {
    const char* name;
    const char* qemuName; // nullptr: the raw disk itself
    const char* options;  // for qemu-img convert -o
    bool everyVolume;
    bool checked;        // qemu-img check knows the format
    const char* trailer; // what the file ends with, or nullptr
};

// clang-format off
const Format Formats[] = {
    {"raw", nullptr, "", true, false, nullptr},
    {"vhd", "vpc", "subformat=dynamic,force_size=on", true, false, "conectix"},
    {"vdi", "vdi", "", false, true, nullptr},
    {"vmdk", "vmdk", "", false, true, nullptr},
    {"qcow2", "qcow2", "", false, true, nullptr},
    // Clusters of 512 bytes: the copies need new L2 tables and refcount blocks.
    {"qcow2_small", "qcow2", "cluster_size=512", false, true, nullptr},
};
// clang-format on

enum class Fill { Roomy, NearlyFull };

struct Volume {
    int fatBits;
    int fats;
    unsigned kib;            // the volume's size
    unsigned clusterSectors; // 512-byte sectors
    Fill fill;
    const char* name;
};

const Volume Volumes[] = {
    {12, 2, 3072, 2, Fill::Roomy, "fat12"},
    {16, 1, 8192, 1, Fill::Roomy, "fat16_one_fat"},
    {16, 2, 8192, 1, Fill::Roomy, "fat16"},
    {16, 2, 8192, 1, Fill::NearlyFull, "fat16_nearly_full"},
    {32, 1, 36864, 1, Fill::Roomy, "fat32_one_fat"},
    {32, 2, 36864, 1, Fill::Roomy, "fat32"},
    {32, 2, 36864, 1, Fill::NearlyFull, "fat32_nearly_full"},
};

struct Row {
    const Format* format;
    const Volume* volume;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.format->name << " " << row.volume->name;
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    // A nearly full volume tests the FAT's search for free clusters: once,
    // on the raw disk.
    for (const Format& format : Formats)
        for (const Volume& volume : Volumes) {
            const bool plain = volume.fill == Fill::Roomy && volume.fats == 2;
            const bool wanted = format.everyVolume || (plain && volume.fatBits != 12);
            if (wanted && (volume.fill == Fill::Roomy || format.qemuName == nullptr))
                rows.push_back(Row{&format, &volume});
        }
    return rows;
}

// --- The volumes --------------------------------------------------------------

unsigned Get16(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<unsigned>(bytes[at] | (bytes[at + 1] << 8));
}

unsigned Get32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return Get16(bytes, at) | (Get16(bytes, at + 2) << 16);
}

// A FAT volume's layout, from its boot sector (512-byte sectors).
struct Layout {
    int fatBits;
    unsigned reserved;
    unsigned fats;
    unsigned fatSectors;
    unsigned dataStart;
    unsigned clusterSectors;
    unsigned clusters;

    static Layout Of(const std::vector<std::uint8_t>& volume, int fatBits)
    {
        Layout layout{};
        layout.fatBits = fatBits;
        layout.reserved = Get16(volume, 14);
        layout.fats = volume[16];
        layout.fatSectors = Get16(volume, 22) != 0 ? Get16(volume, 22) : Get32(volume, 36);
        const unsigned rootSectors = (Get16(volume, 17) * 32 + 511) / 512;
        layout.dataStart = layout.reserved + layout.fats * layout.fatSectors + rootSectors;
        layout.clusterSectors = volume[13];
        const unsigned total = Get16(volume, 19) != 0 ? Get16(volume, 19) : Get32(volume, 32);
        layout.clusters = (total - layout.dataStart) / layout.clusterSectors;
        return layout;
    }
    // The FAT sector (from the FAT's start) that holds the first byte of
    // the cluster's entry, and the one that holds its last.
    unsigned EntrySector(unsigned cluster, bool last) const
    {
        const unsigned bits = static_cast<unsigned>(fatBits);
        const unsigned firstBit = cluster * bits;
        return (last ? firstBit + bits - 1 : firstBit) / 8 / 512;
    }
    // The first cluster whose start lies at or past the byte offset.
    unsigned ClusterAt(std::uint64_t offset) const
    {
        const std::uint64_t sector = offset / 512;
        return 2 +
               static_cast<unsigned>((sector - dataStart + clusterSectors - 1) / clusterSectors);
    }
    std::uint64_t Entry(const std::vector<std::uint8_t>& volume, unsigned cluster,
                        unsigned copy) const
    {
        const std::size_t fat = (reserved + copy * fatSectors) * std::size_t{512};
        if (fatBits == 12) {
            const unsigned pair = Get16(volume, fat + cluster + cluster / 2);
            return (cluster & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
        }
        return fatBits == 16 ? Get16(volume, fat + cluster * 2)
                             : Get32(volume, fat + cluster * 4) & 0x0FFFFFFF;
    }
    unsigned FirstFree(const std::vector<std::uint8_t>& volume) const
    {
        for (unsigned cluster = 2; cluster < clusters + 2; ++cluster)
            if (Entry(volume, cluster, 0) == 0)
                return cluster;
        return 0;
    }
};

// The files of the installation, as the tests see them.
struct Installation {
    std::string ini[2];                             // [0] DOS mode, [1] OS/2 mode
    std::map<std::string, std::string> variants[2]; // mode file -> bytes, DOS and OS/2
};

const char* const ModeFiles[] = {"GDI.EXE", "USER.EXE", "MOUSE.DRV"};

// SYSTEM.INI in DOS mode: the display driver in [boot] at the start and the
// parked OS/2 driver at the end, sectors apart.
std::string IniText(bool os2)
{
    std::string text =
        os2 ? "[boot]\r\ndisplay.dos=vga.drv\r\n" : "[boot]\r\ndisplay.drv=vga.drv\r\n";
    text += "[devices]\r\n";
    for (int i = 1; i <= 40; ++i)
        text += "device=vdev" + std::to_string(10 + i) + ".sys ; a device of the installation\r\n";
    text += os2 ? "[os2]\r\ndisplay.drv=os2vga.drv\r\n" : "[os2]\r\ndisplay.os2=os2vga.drv\r\n";
    return text;
}

Installation TheInstallation()
{
    Installation files;
    files.ini[0] = IniText(false);
    files.ini[1] = IniText(true);
    // GDI.EXE's chain crosses a FAT sector and a VHD block (the volume is
    // laid out for it); the others are small.
    const std::size_t sizes[2][3] = {{18000, 700, 1500}, {20000, 900, 1300}};
    for (int mode = 0; mode < 2; ++mode)
        for (int i = 0; i < 3; ++i)
            files.variants[mode][ModeFiles[i]] =
                images::Pattern(sizes[mode][i], static_cast<unsigned>(10 * mode + i + 1));
    return files;
}

const Installation& Files()
{
    static const Installation AllFiles = TheInstallation();
    return AllFiles;
}

constexpr std::uint64_t VhdBlock = 2 << 20;

std::string Mkfs(const Volume& volume, unsigned reserved, const fs::path& file)
{
    fs::remove(file);
    std::string command = "mkfs.fat -C -F " + std::to_string(volume.fatBits) + " -f " +
                          std::to_string(volume.fats) + " -s " +
                          std::to_string(volume.clusterSectors);
    if (reserved != 0)
        command += " -R " + std::to_string(reserved);
    return command + " " + Quoted(file.string()) + " " + std::to_string(volume.kib) + " >/dev/null";
}

// GDI.EXE's new chain: gdi clusters from its start, or from ini clusters
// past it when SYSTEM.INI's new clusters go first. The reserved sectors
// that put a FAT sector's end, and the VHD block boundary at 2 MiB, in the
// clusters both ways share.
unsigned StartOfChains(const Layout& layout, unsigned gdi)
{
    return layout.ClusterAt(VhdBlock) - gdi / 2;
}

unsigned ReservedFor(const Volume& volume, const fs::path& file, unsigned ini, unsigned gdi)
{
    MustRun(Mkfs(volume, 0, file));
    const Layout plain = Layout::Of(images::ReadBytes(file), volume.fatBits);
    for (unsigned reserved = plain.reserved; reserved < plain.reserved + 2048; ++reserved) {
        Layout moved = plain;
        moved.dataStart += reserved - plain.reserved;
        const unsigned start = StartOfChains(moved, gdi);
        if (moved.EntrySector(start + ini, false) != moved.EntrySector(start + gdi - 1, true))
            return reserved;
    }
    throw std::runtime_error("no layout puts a FAT sector's end in the chain");
}

// A file of the given clusters, written into the volume with mcopy.
void AddFile(const fs::path& volume, const fs::path& work, const std::string& name,
             std::size_t bytes)
{
    images::WriteText(work / "filler", std::string(bytes, 'F'));
    MustRun("mcopy -i " + Quoted(volume.string()) + " " + Quoted((work / "filler").string()) +
            " ::/" + name);
}

// The volume of a row in DOS mode: \TALVORA\SYSTEM.INI, SYSTEM\DOS and
// SYSTEM\OS2 with the three mode files each, SYSTEM\GDI.EXE and USER.EXE
// (MOUSE.DRV missing: the switch creates it, in a new cluster of the
// folder, which is full), then a filler that makes the switch's new
// chains start where GDI.EXE's crosses a FAT sector and 2 MiB; nearly full:
// free clusters only in a hole there and two more at the end.
std::vector<std::uint8_t> MakeVolume(const Volume& volume, const fs::path& work)
{
    fs::create_directories(work);
    const fs::path file = work / "volume";
    const unsigned clusterBytes = volume.clusterSectors * 512;
    const auto clustersOf = [clusterBytes](std::size_t bytes) {
        return static_cast<unsigned>((bytes + clusterBytes - 1) / clusterBytes);
    };
    const unsigned ini = clustersOf(Files().ini[1].size());
    const unsigned chain = clustersOf(Files().variants[1].at("GDI.EXE").size());
    MustRun(Mkfs(volume, ReservedFor(volume, file, ini, chain), file));
    const std::string at = Quoted(file.string());
    MustRun("mmd -i " + at +
            " ::/TALVORA ::/TALVORA/SYSTEM ::/TALVORA/SYSTEM/DOS ::/TALVORA/SYSTEM/OS2");
    images::WriteText(work / "SYSTEM.INI", Files().ini[0]);
    MustRun("mcopy -i " + at + " " + Quoted((work / "SYSTEM.INI").string()) + " ::/TALVORA/");
    for (int mode = 0; mode < 2; ++mode) {
        for (const auto& [name, bytes] : Files().variants[mode]) {
            images::WriteText(work / name, bytes);
            MustRun("mcopy -i " + at + " " + Quoted((work / name).string()) +
                    " ::/TALVORA/SYSTEM/" + (mode == 0 ? "DOS/" : "OS2/"));
            if (mode == 0 && name != "MOUSE.DRV")
                MustRun("mcopy -i " + at + " " + Quoted((work / name).string()) +
                        " ::/TALVORA/SYSTEM/");
        }
    }
    // ".", "..", DOS, OS2, GDI.EXE, USER.EXE, then empty files up to the end
    // of the folder's first cluster.
    for (unsigned i = 6; i < clusterBytes / 32; ++i)
        AddFile(file, work, "TALVORA/SYSTEM/FILL" + std::to_string(i) + ".TXT", 0);
    Layout layout = Layout::Of(images::ReadBytes(file), volume.fatBits);
    const unsigned start = StartOfChains(layout, chain);
    if (layout.EntrySector(start + ini, false) == layout.EntrySector(start + chain - 1, true))
        throw std::runtime_error("GDI.EXE's chain would not cross a FAT sector");
    const unsigned free = layout.FirstFree(images::ReadBytes(file));
    if (free > start)
        throw std::runtime_error("the installation reaches past 2 MiB");
    if (free < start)
        AddFile(file, work, "FILLER.BIN", std::size_t{start - free} * clusterBytes);
    if (volume.fill == Fill::NearlyFull) {
        const unsigned hole = 3 * chain;
        AddFile(file, work, "HOLE.BIN", std::size_t{hole} * clusterBytes);
        const unsigned rest = layout.clusters + 2 - layout.FirstFree(images::ReadBytes(file));
        AddFile(file, work, "FULL.BIN", std::size_t{rest - 2} * clusterBytes);
        MustRun("mdel -i " + at + " ::/HOLE.BIN");
    }
    std::vector<std::uint8_t> bytes = images::ReadBytes(file);
    if (Layout::Of(bytes, volume.fatBits).FirstFree(bytes) != start)
        throw std::runtime_error("the filler did not end where GDI.EXE's chain is to start");
    return bytes;
}

// --- Images of each format -------------------------------------------------------

// The image file of a format holding the volume as its disk.
std::vector<std::uint8_t> ImageOf(const Format& format, const std::vector<std::uint8_t>& volume,
                                  const fs::path& work)
{
    if (format.qemuName == nullptr)
        return volume;
    images::WriteBytes(work / "disk.raw", volume);
    fs::remove(work / "disk.image");
    std::string options = format.options;
    MustRun("qemu-img convert -f raw -O " + std::string(format.qemuName) +
            (options.empty() ? "" : " -o " + options) + " " + Quoted((work / "disk.raw").string()) +
            " " + Quoted((work / "disk.image").string()));
    return images::ReadBytes(work / "disk.image");
}

// A file in a scratch folder that takes one image after another: the start
// is written once, and each image puts only its written sectors over it.
class ScratchFile {
  public:
    ScratchFile(fs::path path, const MemoryImage& start) : path_(std::move(path)), start_(start)
    {
        images::WriteBytes(path_, *start.start);
        descriptor_ = open(path_.c_str(), O_RDWR);
        if (descriptor_ < 0)
            throw std::runtime_error("cannot open " + path_.string());
    }
    ~ScratchFile()
    {
        close(descriptor_);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const fs::path& Path() const
    {
        return path_;
    }

    void Put(const MemoryImage& image)
    {
        for (const std::uint64_t sector : dirty_)
            if (image.written.count(sector) == 0)
                WriteSector(sector, start_.SectorAt(sector));
        dirty_.clear();
        if (ftruncate(descriptor_, static_cast<off_t>(image.size)) != 0)
            throw std::runtime_error("cannot size " + path_.string());
        for (const auto& [sector, bytes] : image.written) {
            WriteSector(sector, bytes);
            dirty_.push_back(sector);
        }
    }

  private:
    void WriteSector(std::uint64_t sector, const replay::Sector& bytes)
    {
        const off_t at = static_cast<off_t>(sector * replay::SectorBytes);
        if (pwrite(descriptor_, bytes.data(), bytes.size(), at) !=
            static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write " + path_.string());
    }

    fs::path path_;
    MemoryImage start_;
    int descriptor_ = -1;
    std::vector<std::uint64_t> dirty_;
};

// --- The judge ---------------------------------------------------------------------

struct FsckView {
    std::string beyond; // lines beyond what a cut may leave
    bool fatsDiffer = false;
    unsigned long lost = 0;
};

// Whether fsck.fat's line is a FAT12 entry torn across two FAT sectors: a
// cut between the two sectors' writes leaves half of it, in a chain no
// file reaches (fsck.fat numbers clusters from the first data cluster).
bool TornEntry(const std::string& line, int fatBits)
{
    if (fatBits != 12 || line.rfind("Cluster ", 0) != 0 ||
        line.find(" out of range (") == std::string::npos)
        return false;
    const unsigned long cluster = std::strtoul(line.c_str() + 8, nullptr, 10) + 2;
    return (cluster * 3 / 2) % 512 == 511;
}

FsckView FsckOf(const fs::path& volume, int fatBits, const char* copy)
{
    std::vector<std::string> words{"fsck.fat", "-n"};
    if (copy != nullptr)
        words.insert(words.end(), {"-F", copy});
    words.push_back(volume.string());
    const images::Run run = Tool(words);
    FsckView view;
    if (run.status != 0 && run.status != 1)
        view.beyond = "fsck.fat ended with status " + std::to_string(run.status) + "\n";
    const char* const expected[] = {
        "fsck.fat ",
        "FATs differ but appear to be intact.",
        "  Using first FAT.",
        "Using first FAT.",
        "Using second FAT.",
        "Free cluster summary uninitialized",
        "Free cluster summary wrong",
        "  Auto-correcting.", // the wrong free count's second line
        "Leaving filesystem unchanged.",
        volume.c_str(),
    };
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Reclaimed ", 0) == 0) {
            view.lost += std::strtoul(line.c_str() + 10, nullptr, 10);
            continue;
        }
        view.fatsDiffer = view.fatsDiffer || line.rfind("FATs differ", 0) == 0;
        bool known = line.empty() || TornEntry(line, fatBits);
        for (const char* start : expected)
            known = known || line.rfind(start, 0) == 0;
        if (!known)
            view.beyond += line + "\n";
    }
    return view;
}

// The boot sector and the FATs of a volume file.
std::vector<std::uint8_t> FatsOf(const fs::path& file, int fatBits)
{
    std::vector<std::uint8_t> bytes(512);
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 || pread(descriptor, bytes.data(), 512, 0) != 512)
        throw std::runtime_error("cannot read " + file.string());
    const Layout layout = Layout::Of(bytes, fatBits);
    bytes.resize((layout.reserved + layout.fats * layout.fatSectors) * std::size_t{512});
    const auto length = static_cast<ssize_t>(bytes.size());
    const bool whole = pread(descriptor, bytes.data(), bytes.size(), 0) == length;
    close(descriptor);
    if (!whole)
        throw std::runtime_error("cannot read the FATs of " + file.string());
    return bytes;
}

// The FAT sectors in which the volume's copies differ.
std::set<unsigned> DifferingFatSectors(const fs::path& file, int fatBits)
{
    const std::vector<std::uint8_t> volume = FatsOf(file, fatBits);
    const Layout layout = Layout::Of(volume, fatBits);
    std::set<unsigned> differ;
    for (unsigned copy = 1; copy < layout.fats; ++copy)
        for (unsigned s = 0; s < layout.fatSectors; ++s) {
            const std::size_t first = (layout.reserved + s) * std::size_t{512};
            const std::size_t other = first + copy * layout.fatSectors * std::size_t{512};
            if (std::memcmp(&volume[first], &volume[other], 512) != 0)
                differ.insert(s);
        }
    return differ;
}

// What one state's files hold, by mcopy: "" when each is its old or new
// bytes (with everyNew, its new bytes), else what is wrong.
std::string FilesProblem(const fs::path& volume, const fs::path& out, int from, bool everyNew)
{
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> words{"mcopy", "-n", "-i", volume.string(), "::/TALVORA/SYSTEM.INI"};
    for (const char* name : ModeFiles)
        words.push_back(std::string("::/TALVORA/SYSTEM/") + name);
    words.push_back(out.string() + "/");
    Tool(words);
    const int to = 1 - from;
    std::string problem;
    auto judge = [&](const std::string& name, const std::string* before, const std::string& after) {
        const bool there = fs::exists(out / name);
        std::string bytes;
        if (there) {
            const std::vector<std::uint8_t> read = images::ReadBytes(out / name);
            bytes.assign(read.begin(), read.end());
        }
        const bool isNew = there && bytes == after;
        const bool isOld = before == nullptr ? !there : there && bytes == *before;
        if (isNew || (!everyNew && isOld))
            return;
        problem += name +
                   (there ? " holds " + std::to_string(bytes.size()) +
                                " bytes, neither its old nor its new ones"
                          : std::string(" is missing")) +
                   (everyNew ? " (after the second switch)" : "") + "\n";
    };
    judge("SYSTEM.INI", &Files().ini[from], Files().ini[to]);
    for (const char* name : ModeFiles) {
        // MOUSE.DRV is missing before the first switch to OS/2.
        const bool created = from == 0 && std::string(name) == "MOUSE.DRV";
        // Before a switch to DOS the active copies are the OS/2 ones.
        judge(name, created ? nullptr : &Files().variants[from].at(name),
              Files().variants[to].at(name));
    }
    return problem;
}

// Whether qemu-img check's report of corruptions is a VDI's count of blocks
// one ahead of its map: a block taken whose map entry a cut lost, which is
// a leak. (The count goes first: a map entry ahead of the count would have
// the next block written over the one it names.)
bool CountOneAhead(const std::string& report)
{
    unsigned long is = 0;
    unsigned long should = 0;
    std::istringstream lines(report);
    std::string line;
    bool seen = false;
    while (std::getline(lines, line)) {
        if (line.rfind("ERROR", 0) != 0)
            continue;
        if (std::sscanf(line.c_str(), "ERROR: allocated blocks mismatch, is %lu, should be %lu",
                        &is, &should) != 2 ||
            should != is + 1)
            return false;
        seen = true;
    }
    return seen;
}

// The disk of an image file, as a raw volume in the scratch folder: the file
// itself for raw, else qemu-img's check (at most leaks) and its read-back.
std::string ReadBack(const Format& format, const fs::path& image, const fs::path& raw)
{
    if (format.qemuName == nullptr)
        return "";
    if (format.trailer != nullptr) {
        // A dynamic VHD ends with its footer, whatever stopped the run.
        std::ifstream in(image, std::ios::binary | std::ios::ate);
        char last[512] = {};
        const bool whole =
            in.tellg() >= 512 && in.seekg(-512, std::ios::end) && in.read(last, sizeof last);
        if (!whole || std::memcmp(last, format.trailer, std::strlen(format.trailer)) != 0)
            return "the image does not end with its footer\n";
    }
    if (format.checked) {
        const images::Run check =
            Tool({"qemu-img", "check", "-f", format.qemuName, image.string()});
        // 0: sound; 3: leaks only; 2: corruptions.
        const bool leaks = check.status == 3 || (check.status == 2 && CountOneAhead(check.output));
        if (check.status != 0 && !leaks)
            return "qemu-img check: " + check.output;
    }
    const images::Run convert = Tool(
        {"qemu-img", "convert", "-f", format.qemuName, "-O", "raw", image.string(), raw.string()});
    return convert.status == 0 ? "" : "qemu-img convert: " + convert.output;
}

// The checks of one volume: fsck.fat (each copy alone where they differ) and
// the files. lost and differ: what fsck.fat and the FATs show.
std::string JudgeVolume(const fs::path& volume, const fs::path& out, int fatBits, int from,
                        bool everyNew, FsckView* seen)
{
    FsckView view = FsckOf(volume, fatBits, nullptr);
    std::string problem = view.beyond;
    if (view.fatsDiffer)
        for (const char* copy : {"1", "2"})
            problem += FsckOf(volume, fatBits, copy).beyond;
    problem += FilesProblem(volume, out, from, everyNew);
    *seen = view;
    return problem;
}

// --- The runs ----------------------------------------------------------------------

struct Recorded {
    MemoryImage start;
    std::vector<replay::Event> log;
    MemoryImage end;
    replay::SwitchRun run;
    int flushes;
    int truncations;
};

Recorded RecordSwitch(const MemoryImage& start, BYTE mode)
{
    replay::RecordingDevice device(start);
    const replay::SwitchRun run = replay::SwitchInside(device, mode);
    return Recorded{start, device.Log(),     device.Image(),
                    run,   device.Flushes(), device.Truncations()};
}

struct Tally {
    std::size_t states = 0;
    std::size_t bad = 0;
    std::vector<std::string> examples;
};

// Judges every crash state of a recorded switch from mode `from` (0 DOS).
Tally Replay(const Row& row, const Recorded& recorded, int from, const fs::path& work)
{
    std::vector<replay::EpochSummary> epochs;
    const std::vector<replay::CrashState> states =
        replay::CrashStates(recorded.start, recorded.log, Depth, &epochs);
    Tally tally;
    tally.states = states.size();
    std::atomic<std::size_t> next{0};
    std::mutex guard;
    const bool raw = row.format->qemuName == nullptr;
    auto worker = [&](unsigned id) {
        const fs::path place = work / ("worker" + std::to_string(id));
        fs::create_directories(place);
        ScratchFile file(place / (raw ? "volume" : "image"), recorded.start);
        const fs::path volume = raw ? file.Path() : place / "volume";
        for (std::size_t i = next++; i < states.size(); i = next++) {
            const replay::CrashState& state = states[i];
            const MemoryImage cut = replay::Applied(recorded.start, recorded.log, state.applied);
            file.Put(cut);
            std::string problem = ReadBack(*row.format, file.Path(), volume);
            FsckView before;
            if (problem.empty())
                problem =
                    JudgeVolume(volume, place / "files", row.volume->fatBits, from, false, &before);
            if (problem.empty()) {
                const std::set<unsigned> cutDiffer =
                    DifferingFatSectors(volume, row.volume->fatBits);
                replay::RecordingDevice device(cut);
                const replay::SwitchRun again =
                    replay::SwitchInside(device, static_cast<BYTE>(1 - from));
                if (again.status != 0 || again.output.find("Can't") != std::string::npos ||
                    again.output.find("DISK.IMG:") != std::string::npos)
                    problem = "the second switch: status " + std::to_string(again.status) + ": " +
                              again.output;
                if (problem.empty()) {
                    file.Put(device.Image());
                    problem = ReadBack(*row.format, file.Path(), volume);
                }
                FsckView after;
                if (problem.empty())
                    problem = JudgeVolume(volume, place / "files", row.volume->fatBits, from, true,
                                          &after);
                if (problem.empty()) {
                    for (const unsigned s : DifferingFatSectors(volume, row.volume->fatBits))
                        if (cutDiffer.count(s) == 0)
                            problem += "after the second switch the FAT copies differ in sector " +
                                       std::to_string(s) + "\n";
                    if (after.lost > before.lost)
                        problem +=
                            "the second switch lost clusters: " + std::to_string(after.lost) +
                            " against the cut's " + std::to_string(before.lost) + "\n";
                }
            }
            if (!problem.empty()) {
                const std::lock_guard<std::mutex> lock(guard);
                if (const char* keep = std::getenv("ZORVELIN_REPLAY_KEEP")) {
                    const fs::path kept = fs::path(keep) / ("state" + std::to_string(i));
                    images::WriteBytes(kept, cut.Bytes());
                    images::WriteText(kept.string() + ".txt", problem);
                }
                ++tally.bad;
                if (tally.examples.size() < 5)
                    tally.examples.push_back("epoch " + std::to_string(state.epoch) + ", " +
                                             std::to_string(state.applied.size()) +
                                             " writes landed: " + problem);
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned id = 0; id < Workers; ++id)
        threads.emplace_back(worker, id);
    for (std::thread& thread : threads)
        thread.join();
    return tally;
}

// --- The tests -----------------------------------------------------------------------

// In memory where the machine has a tmpfs: each state is written out and
// read back several times.
fs::path ScratchRoot()
{
    static const fs::path Root = [] {
        char inMemory[] = "/dev/shm/replay_test.XXXXXX";
        if (mkdtemp(inMemory) != nullptr)
            return fs::path(inMemory);
        char name[] = "/tmp/replay_test.XXXXXX";
        if (mkdtemp(name) == nullptr)
            std::abort();
        return fs::path(name);
    }();
    return Root;
}

struct Cleanup : ::testing::Environment {
    void TearDown() override
    {
        fs::remove_all(ScratchRoot());
    }
};
const auto* const RegisteredCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

class PowerCut : public ::testing::TestWithParam<Row> {};

TEST_P(PowerCut, EveryCrashStateOfASwitchToOs2AndBackLeavesEachFileOldOrNew)
{
    const Row row = GetParam();
    const fs::path work = ScratchRoot() / (std::string(row.format->name) + "_" + row.volume->name);
    const std::vector<std::uint8_t> volume = MakeVolume(*row.volume, work);
    MemoryImage image = MemoryImage::Of(ImageOf(*row.format, volume, work));
    for (int from = 0; from < 2; ++from) {
        const Recorded recorded = RecordSwitch(image, static_cast<BYTE>(1 - from));
        if (recorded.run.output.find("convert it first") != std::string::npos)
            GTEST_SKIP() << "the disk module does not write into " << row.format->name << " yet";
        ASSERT_EQ(recorded.run.status, 0) << recorded.run.output;
        ASSERT_EQ(recorded.truncations, 0) << "a cut back is not part of the crash model";
        ASSERT_EQ(recorded.run.output.find("Can't"), std::string::npos) << recorded.run.output;
        const Tally tally = Replay(row, recorded, from, work);
        std::cout << row.format->name << " " << row.volume->name << " to "
                  << (from == 0 ? "OS/2" : "DOS") << ": " << recorded.flushes << " flushes, "
                  << recorded.log.size() - static_cast<std::size_t>(recorded.flushes)
                  << " sector writes, " << tally.states << " crash states, " << tally.bad
                  << " bad\n";
        std::string examples;
        for (const std::string& example : tally.examples)
            examples += example;
        EXPECT_EQ(tally.bad, 0u) << examples;
        image = MemoryImage::Of(recorded.end.Bytes());
    }
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return std::string(info.param.format->name) + "_" + info.param.volume->name;
}

INSTANTIATE_TEST_SUITE_P(Matrix, PowerCut, ::testing::ValuesIn(Rows()), RowName);

// What the replay found first: SYSTEM.INI written over in place, its
// sectors in one epoch, so that a cut between them left some of them old
// and some new. Kept as a case of its own: no write of a switch lands on a
// sector that holds SYSTEM.INI's bytes as they were until its entry has
// moved off them, durably (written, then flushed).
TEST(PowerCutFound, NoWriteLandsOnSystemIniAsItWasBeforeItsEntryMovesOff)
{
    const std::vector<std::uint8_t> volume = MakeVolume(Volumes[2], ScratchRoot() / "in_place");
    const std::string& ini = Files().ini[0];
    constexpr std::uint64_t Bytes = replay::SectorBytes;
    std::set<std::uint64_t> held;
    std::uint64_t entrySector = 0;
    for (std::uint64_t at = 0; at + Bytes <= volume.size(); at += Bytes) {
        for (std::size_t piece = 0; piece + Bytes <= ini.size(); piece += Bytes)
            if (std::memcmp(&volume[at], ini.data() + piece, Bytes) == 0)
                held.insert(at / Bytes);
        for (std::uint64_t entry = at; entry < at + Bytes; entry += 32)
            if (std::memcmp(&volume[entry], "SYSTEM  INI", 11) == 0 && volume[entry + 11] != 0x0F)
                entrySector = at / Bytes;
    }
    ASSERT_EQ(held.size(), ini.size() / Bytes);
    ASSERT_NE(entrySector, 0u);
    const Recorded recorded = RecordSwitch(MemoryImage::Of(volume), 1);
    ASSERT_EQ(recorded.run.status, 0) << recorded.run.output;
    bool entryWritten = false;
    bool movedOff = false;
    for (const replay::Event& event : recorded.log) {
        movedOff = movedOff || (event.flush && entryWritten);
        entryWritten = entryWritten || (!event.flush && event.sector == entrySector);
        EXPECT_TRUE(event.flush || movedOff || held.count(event.sector) == 0)
            << "sector " << event.sector;
    }
    EXPECT_TRUE(movedOff);
}

} // namespace

int main(int argc, char** argv)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const char* path = std::getenv("PATH");
    setenv("PATH",
           (std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--states") == 0 && i + 1 < argc)
            Depth = replay::Depth{10, std::strtoul(argv[++i], nullptr, 10)};
        else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc)
            Workers = static_cast<unsigned>(std::max(1UL, std::strtoul(argv[++i], nullptr, 10)));
    }
    return RUN_ALL_TESTS();
}

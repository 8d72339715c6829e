// SPDX-License-Identifier: MIT
// The fault walk on the built program itself: each scenario runs once under
// strace to list its system calls (name and occurrence, after execve), then
// once for each call failing with EIO, once with ENOSPC, once killed by
// SIGKILL on entering it, and for a read or a write once interrupted with
// EINTR. Every run works on a fresh copy of the scenario's installation.
//
// One more run per scenario fails every folder listing with EIO.
//
// After every run the whole tree is compared, links included: SYSTEM.INI
// holds exactly its old or its switched bytes, no mode file of the DOS or
// OS2 folder has changed, every target holds its old bytes (or link) or its
// new ones, and no name is new but those the clean run makes. An EIO or ENOSPC run
// ends with status 0 or 1 in a few seconds; an EINTR run ends as the clean
// run; a SIGKILL may leave a temporary of a replacement beside the targets
// or beside SYSTEM.INI, and one ordinary run after it completes the switch
// and removes it.
//
// The image scenarios put the installation inside a disk image (a floppy,
// a partition of a disk, a dynamic VHD whose new copies allocate a block)
// and read it back with other programs after every run: the VHD converted
// to raw by qemu-img, fsck.fat -n on the volume cut out of the disk, which
// may find lost clusters and, after a run stopped between two FAT copies,
// copies that differ, but nothing else; the files copied out with mcopy,
// then checked as a folder's. Their reads and writes of the image are
// pread64 and pwrite64, interrupted as the folder's reads and writes are.
// After a kill, the ordinary run must leave fsck.fat nothing but lost
// clusters, or FAT copies that differ where the kill left them so.
//
// The calls before the program's first look at its installation are the
// loader's and the C library's start-up: a fault there may end the run in
// any way (the loader's status 127, or a crash of the loader itself), as
// long as nothing was printed or touched. brk never fails with an error
// code (it reports the break it left), so it is only killed, not failed.
#include "tests/support/fat_images.h"
#include "tests/support/host_tree.h"
#include "tests/support/strace_runs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using traces::Call;
using traces::CallsOf;
using traces::ReadFile;

// An installation: each file's path below the scratch folder, and its bytes.
using Files = std::map<std::string, std::string>;

// How the installation's names are stored.
enum class Layout {
    AsShipped,     // folders in capitals, mode files in lowercase
    Lowercase,     // every name in lowercase
    ActiveInCaps,  // the active copies as GDI.EXE and USER.EXE beside OS2\gdi.exe
    ActiveIsALink, // the active gdi.exe a symbolic link to DOS\gdi.exe
};

// Where the installation lies: in a folder, or in a disk image.
enum class Disk {
    Folder,
    Floppy12,        // a 1.44 MB floppy, no partition table
    Fat16AtSector63, // an MBR partition at sector 63
    Fat32,           // an MBR partition at sector 2048
    DynamicVhd,      // the FAT16 disk as a dynamic VHD, with a block to allocate
    Qcow2,           // the floppy as qcow2, its copies needing an L2 table and a refcount block
    DynamicVdi,      // the FAT16 disk as a dynamic VDI, with a block to allocate
    SparseVmdk,      // the FAT16 disk as a monolithicSparse VMDK, with grains to allocate
};

struct Scenario {
    const char* name;
    const char* mode; // ZORVELIN_MODE
    std::string ini;
    Layout layout;
    Disk disk = Disk::Folder;
};

// What Take and Lay hold for a symbolic link: this and its target.
const std::string LinkMark = "symbolic link to ";

const char* const ModeFiles[] = {"gdi.exe", "user.exe", "mouse.drv"};

std::string Stored(const Scenario& scenario, std::string path)
{
    if (scenario.layout == Layout::Lowercase)
        std::transform(path.begin(), path.end(), path.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return path;
}

std::string IniFile(const Scenario& scenario)
{
    return Stored(scenario, "ENV/SYSTEM.INI");
}

std::string ModeFile(const Scenario& scenario, const std::string& folder, const char* name)
{
    std::string stored = name;
    if (folder.empty() && scenario.layout == Layout::ActiveInCaps && stored != "mouse.drv")
        std::transform(stored.begin(), stored.end(), stored.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return Stored(scenario, "ENV/SYSTEM/" + folder) + stored;
}

std::string Bytes(std::size_t size, int seed)
{
    std::string data;
    for (std::size_t i = 0; i < size; ++i)
        data += static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 17) % 251);
    return data;
}

// Both variants of each mode file (gdi.exe of two chunks), the DOS ones
// active in SYSTEM\, where mouse.drv is missing.
Files Installation(const Scenario& scenario)
{
    Files files = {{IniFile(scenario), scenario.ini}};
    int seed = 0;
    for (const char* folder : {"DOS/", "OS2/"}) {
        for (const char* name : ModeFiles) {
            std::size_t size =
                std::string(name) == "gdi.exe" ? 20000 : 100 + static_cast<std::size_t>(seed);
            files[ModeFile(scenario, folder, name)] = Bytes(size, ++seed);
        }
    }
    for (const char* name : {"gdi.exe", "user.exe"})
        files[ModeFile(scenario, "", name)] = files[ModeFile(scenario, "DOS/", name)];
    if (scenario.layout == Layout::ActiveIsALink)
        files[ModeFile(scenario, "", "gdi.exe")] = LinkMark + "DOS/gdi.exe";
    return files;
}

void Lay(const fs::path& root, const Files& files)
{
    for (const auto& [path, data] : files) {
        fs::create_directories((root / path).parent_path());
        if (data.rfind(LinkMark, 0) == 0)
            fs::create_symlink(data.substr(LinkMark.size()), root / path);
        else
            std::ofstream(root / path, std::ios::binary) << data;
    }
}

Files Take(const fs::path& root)
{
    Files files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            files[path] = LinkMark + fs::read_symlink(entry.path()).string();
            continue;
        }
        if (entry.is_directory())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        files[path] = entry.is_regular_file() ? data.str() : "not a file";
    }
    return files;
}

struct Outcome {
    int status = 0; // the exit status, or 128 + the signal that ended it
    bool timedOut = false;
    std::string output;
    Files files;
    // Inside an image: what fsck.fat found beyond lost clusters and the
    // marks a run stopped between two FAT copies may leave (or what kept
    // qemu-img or mcopy from reading the image), and apart from it the
    // lines of those marks.
    std::string fsckBeyond;
    std::string fsckInterrupted;
};

// Where the volume of an image scenario lies in its raw disk.
struct Volume {
    off_t offset; // bytes
    off_t length;
};

Volume VolumeOf(Disk disk)
{
    switch (disk) {
    case Disk::Floppy12:
    case Disk::Qcow2:
        return {0, 1474560};
    case Disk::Fat16AtSector63:
    case Disk::DynamicVhd:
    case Disk::DynamicVdi:
    case Disk::SparseVmdk:
        return {63 * 512, 131008 * 512};
    case Disk::Fat32:
        return {2048 * 512, 161792 * 512};
    case Disk::Folder:
        break;
    }
    return {0, 0};
}

// qemu-img's name of an image's format, for the converted ones.
const char* QemuFormat(Disk disk)
{
    switch (disk) {
    case Disk::DynamicVhd:
        return "vpc";
    case Disk::Qcow2:
        return "qcow2";
    case Disk::DynamicVdi:
        return "vdi";
    case Disk::SparseVmdk:
        return "vmdk";
    default:
        return nullptr;
    }
}

const char* ImageName(Disk disk)
{
    switch (disk) {
    case Disk::DynamicVhd:
        return "disk.vhd";
    case Disk::Qcow2:
        return "disk.qcow2";
    case Disk::DynamicVdi:
        return "disk.vdi";
    case Disk::SparseVmdk:
        return "disk.vmdk";
    default:
        return "disk.img";
    }
}

// Copies length bytes of from, from offset on, into a new file, leaving
// holes where from has them: the disks are mostly holes.
void CopySparse(const fs::path& from, off_t offset, off_t length, const fs::path& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool done = in >= 0 && out >= 0 && ftruncate(out, length) == 0;
    std::vector<char> buffer(1 << 16);
    for (off_t at = offset; done && at < offset + length;) {
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0 || data >= offset + length)
            break;
        const off_t hole = std::min(lseek(in, data, SEEK_HOLE), offset + length);
        for (at = data; done && at < hole;) {
            const auto piece = static_cast<std::size_t>(
                std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
            done = pread(in, buffer.data(), piece, at) == static_cast<ssize_t>(piece) &&
                   pwrite(out, buffer.data(), piece, at - offset) == static_cast<ssize_t>(piece);
            at += static_cast<off_t>(piece);
        }
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    if (!done)
        throw std::runtime_error("cannot copy " + from.string() + " to " + to.string());
}

// Makes image from the installation in folder (its ENV/ goes to the
// root). Free clusters of the raw disks hold old bytes, so that a cluster
// taken before it is written shows; the VHD's free clusters lie in blocks
// not yet allocated, the qcow2's first ones in clusters no L2 table maps.
void MakeImage(Disk disk, const fs::path& folder, const fs::path& image)
{
    const fs::path raw = image.parent_path() / "raw.img";
    const std::string at = images::Quoted(raw.string());
    fs::remove(raw);
    switch (disk) {
    case Disk::Floppy12:
    case Disk::Qcow2:
        images::MustRun("mkfs.fat -C -F 12 " + at + " 1440 >/dev/null");
        break;
    case Disk::Fat16AtSector63:
    case Disk::DynamicVhd:
    case Disk::DynamicVdi:
    case Disk::SparseVmdk:
        images::MakePartitions(raw, "64M", "start=63, size=131009, type=6, bootable\n");
        images::MustRun("mkfs.fat -F 16 -h 63 --offset=63 " + at + " 65504 >/dev/null");
        break;
    case Disk::Fat32:
        images::MakePartitions(raw, "80M", "start=2048, size=161792, type=c\n");
        images::MustRun("mkfs.fat -F 32 -s 1 --offset=2048 " + at + " 80896 >/dev/null");
        break;
    case Disk::Folder:
        return;
    }
    const std::string volume =
        images::MtoolsAt(raw, static_cast<unsigned long long>(VolumeOf(disk).offset));
    images::MustRun("mcopy -s -m -i " + volume + " " + images::Quoted((folder / "ENV").string()) +
                    " ::/");
    const fs::path filler = image.parent_path() / "FILLER.BIN";
    const bool qcow2 = disk == Disk::Qcow2;
    const bool converted = QemuFormat(disk) != nullptr;
    std::ofstream(filler, std::ios::binary) << (qcow2       ? std::string(65536, '\0')
                                                : converted ? std::string(3000000, '\0')
                                                            : Bytes(300000, 99));
    images::MustRun("mcopy -i " + volume + " " + images::Quoted(filler.string()) + " ::/");
    if (qcow2) {
        images::MakeQcow2ThatAllocatesTables(raw, image, 655360);
        return;
    }
    if (converted) {
        const std::string options =
            disk == Disk::DynamicVhd ? "-o subformat=dynamic,force_size=on " : "";
        images::MustRun(std::string("qemu-img convert -f raw -O ") + QemuFormat(disk) + " " +
                        options + at + " " + images::Quoted(image.string()));
        return;
    }
    images::MustRun("mdel -i " + volume + " ::/FILLER.BIN");
    fs::rename(raw, image);
}

// fsck.fat -n on a volume: what it finds beyond what a stopped run may
// leave, and apart from it the lines of FAT copies that differ.
void Fsck(const fs::path& volume, Outcome& outcome)
{
    const images::FsckLines lines = images::FsckAfterStop(volume);
    if (lines.status == 0)
        return;
    for (const std::string& line : lines.beyond)
        outcome.fsckBeyond += line + " / ";
    for (const std::string& line : lines.fatsDiffer)
        outcome.fsckInterrupted += line + " / ";
    if (lines.status != 1)
        outcome.fsckBeyond += "fsck.fat ended with " + std::to_string(lines.status) + "; ";
}

// The installation in the image of root's folder "run", read with other
// programs: its files as mcopy copies them out, checked by fsck.fat; any
// other name beside the image as "HOST/<name>".
void ReadImage(const fs::path& root, Disk disk, Outcome& outcome)
{
    const fs::path run = root / "run";
    for (const fs::directory_entry& entry : fs::directory_iterator(run)) {
        if (entry.path().filename() != ImageName(disk))
            outcome.files["HOST/" + entry.path().filename().string()] = "beside the image";
    }
    fs::path raw = run / ImageName(disk);
    if (disk == Disk::DynamicVhd) {
        // Whatever stopped the run, the file ends with its footer.
        const std::vector<std::uint8_t> vhd = images::ReadBytes(raw);
        if (vhd.size() < 1024 || !std::equal(vhd.begin(), vhd.begin() + 512, vhd.end() - 512))
            outcome.fsckBeyond += "the VHD has no footer at its end; ";
    }
    if (QemuFormat(disk) != nullptr) {
        raw = root / "back.img";
        const std::string image = images::Quoted((run / ImageName(disk)).string());
        if (disk != Disk::DynamicVhd) {
            const std::string wrong =
                images::CheckAfterStop(run / ImageName(disk), QemuFormat(disk));
            if (!wrong.empty())
                outcome.fsckBeyond += "qemu-img check: " + wrong;
        }
        const images::Run converted =
            images::Shell(std::string("qemu-img convert -f ") + QemuFormat(disk) + " -O raw " +
                          image + " " + images::Quoted(raw.string()));
        if (converted.status != 0) {
            outcome.fsckBeyond += "qemu-img cannot read the image: " + converted.output;
            return;
        }
    }
    const Volume volume = VolumeOf(disk);
    const fs::path cut = root / "volume.img";
    CopySparse(raw, volume.offset, volume.length, cut);
    Fsck(cut, outcome);
    const fs::path out = root / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    const images::Run copied = images::Shell("mcopy -s -n -i " + images::MtoolsAt(cut, 0) +
                                             " ::/ENV " + images::Quoted(out.string()));
    if (copied.status != 0)
        outcome.fsckBeyond += "mcopy cannot copy the installation out: " + copied.output;
    for (const auto& [path, data] : Take(out))
        outcome.files[path] = data;
}

constexpr auto RunLimit = std::chrono::seconds(10);

// Runs command in root's installation folder "run", with standard output
// to a file beside it, and ends it (and what it started) past the limit.
Outcome Start(const fs::path& root, const std::vector<std::string>& command,
              const Scenario& scenario)
{
    const char* mode = scenario.mode;
    const fs::path out = root / "output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of this process: another worker's files (an image being
    // copied) would be open for writing in the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const fs::path cwd = root / "run";
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> texts = command;
    std::string setting = std::string("ZORVELIN_MODE=") + mode;
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    char* envp[] = {setting.data(), nullptr};
    pid_t child = 0;
    Outcome outcome;
    int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        outcome.status = -1;
        return outcome;
    }

    const auto deadline = std::chrono::steady_clock::now() + RunLimit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.timedOut = true;
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.output = ReadFile(out);
    if (scenario.disk == Disk::Folder)
        outcome.files = Take(cwd);
    else
        ReadImage(root, scenario.disk, outcome);
    return outcome;
}

std::vector<std::string> Program(const Scenario& scenario)
{
    if (scenario.disk == Disk::Folder)
        return {host::Program().string(), "env\\system.ini"};
    return {host::Program().string(), std::string(ImageName(scenario.disk)) + "\\ENV\\SYSTEM.INI"};
}

// The calls of a walk: those of a run of more than four calls of one shape
// but its first two and its last two are left out.
std::vector<Call> Sampled(const std::vector<Call>& calls)
{
    std::vector<Call> kept;
    for (std::size_t i = 0; i < calls.size();) {
        std::size_t end = i;
        while (end < calls.size() && calls[end].shape == calls[i].shape)
            ++end;
        for (std::size_t at = i; at < end; ++at) {
            if (at < i + 2 || at + 2 >= end)
                kept.push_back(calls[at]);
        }
        i = end;
    }
    return kept;
}

enum class Fault { Eio, Enospc, Eintr, Kill };

// The call that lists a folder; a Call of it with occurrence 0 stands for
// every one.
const char* const Listing = "getdents64";

const char* FaultName(Fault fault)
{
    switch (fault) {
    case Fault::Eio:
        return "EIO";
    case Fault::Enospc:
        return "ENOSPC";
    case Fault::Eintr:
        return "EINTR";
    case Fault::Kill:
        return "SIGKILL";
    }
    return "?";
}

// The options of strace that trace only call and end it with fault.
std::vector<std::string> FaultAt(const Call& call, Fault fault)
{
    return traces::FaultAt(call, fault == Fault::Kill ? "signal=SIGKILL"
                                                      : std::string("error=") + FaultName(fault));
}

struct Baseline {
    const Scenario* scenario;
    fs::path image; // the image every run starts from, for an image scenario
    Files before;
    Outcome clean;
    std::vector<Call> calls;
};

struct Tally;

struct Job {
    const Baseline* baseline;
    Call call;
    Fault fault;
    Tally* tally; // the scenario's
};

// Whether path is the temporary of a replacement in the targets' folder or
// SYSTEM.INI's.
bool IsTemporary(const Scenario& scenario, const std::string& path)
{
    const std::string ini = IniFile(scenario);
    for (const std::string& folder :
         {ModeFile(scenario, "", ""), ini.substr(0, ini.rfind('/') + 1)}) {
        std::string name = path.substr(std::min(path.size(), folder.size()));
        if (path.rfind(folder, 0) == 0 && name.size() == 21 && name.rfind("zorvelin-", 0) == 0 &&
            name.ends_with(".tmp"))
            return true;
    }
    return false;
}

// The names of the run that are neither the installation's nor the clean
// run's, but a kill's temporary.
std::string NewNames(const Job& job, const Outcome& run)
{
    const Baseline& base = *job.baseline;
    std::ostringstream wrong;
    for (const auto& [path, data] : run.files) {
        if (base.before.count(path) != 0 || base.clean.files.count(path) != 0)
            continue;
        if (job.fault == Fault::Kill && IsTemporary(*base.scenario, path))
            continue;
        wrong << path << " is new; ";
    }
    return wrong.str();
}

// What is wrong with the run's outcome, or nothing.
std::string Check(const Job& job, const Outcome& run)
{
    const Baseline& base = *job.baseline;
    const Scenario& scenario = *base.scenario;
    const std::string ini = IniFile(scenario);
    std::ostringstream wrong;
    if (run.timedOut)
        wrong << "did not end within " << RunLimit.count() << " s; ";
    if (!run.fsckBeyond.empty())
        wrong << "read back: " << run.fsckBeyond << "; ";
    const std::string& now = run.files.count(ini) != 0 ? run.files.at(ini) : "(gone)";
    if (now != base.before.at(ini) && now != base.clean.files.at(ini))
        wrong << "SYSTEM.INI holds neither its old nor its switched bytes (" << now.size()
              << " bytes); ";
    for (const auto& [path, data] : base.before) {
        bool source =
            path.find("/OS2/") != std::string::npos || path.find("/DOS/") != std::string::npos ||
            path.find("/os2/") != std::string::npos || path.find("/dos/") != std::string::npos;
        if (source && (run.files.count(path) == 0 || run.files.at(path) != data))
            wrong << path << " changed; ";
    }
    wrong << NewNames(job, run);
    for (const char* name : ModeFiles) {
        const std::string target = ModeFile(scenario, "", name);
        auto found = run.files.find(target);
        auto old = base.before.find(target);
        bool same =
            found != run.files.end() && old != base.before.end() && found->second == old->second;
        bool untouched = found == run.files.end() && old == base.before.end();
        bool copied = found != run.files.end() && found->second == base.clean.files.at(target);
        if (!same && !untouched && !copied)
            wrong << target << " holds neither its old bytes nor its new ones; ";
    }
    switch (job.fault) {
    case Fault::Eio:
    case Fault::Enospc: {
        bool started = run.status == 0 || run.status == 1;
        bool loaderFailed = job.call.startUp && run.output.empty() && run.files == base.before;
        if (!started && !loaderFailed)
            wrong << "status " << run.status << "; ";
        break;
    }
    case Fault::Eintr:
        if (run.status != base.clean.status || run.output != base.clean.output ||
            run.files != base.clean.files)
            wrong << "ended otherwise than the clean run (status " << run.status << "); ";
        break;
    case Fault::Kill:
        break;
    }
    return wrong.str();
}

// After a killed run, one ordinary run completes the switch. Inside an
// image it leaves nothing but lost clusters, or FAT copies that differ
// where the kill left them so: the run mends only the FAT sectors it reads.
std::string CheckRerun(const Job& job, const Outcome& killed, const Outcome& rerun)
{
    const Baseline& base = *job.baseline;
    std::ostringstream wrong;
    if (rerun.status != 0)
        wrong << "the run after the kill ended with " << rerun.status << "; ";
    if (rerun.files != base.clean.files)
        wrong << "the run after the kill left files otherwise than a clean run; ";
    if (!rerun.fsckBeyond.empty() ||
        (!rerun.fsckInterrupted.empty() && killed.fsckInterrupted.empty()))
        wrong << "after the run after the kill, fsck.fat finds more than lost clusters: "
              << rerun.fsckBeyond << rerun.fsckInterrupted << "; ";
    return wrong.str();
}

struct Tally {
    std::atomic<int> runs{0};
    std::atomic<int> injected{0};
    std::atomic<int> byFault[4] = {};
    std::atomic<int> startUpEndings{0}; // faults in the start-up that ended it otherwise
    std::atomic<int> milliseconds{0};   // the jobs' time, added up
    int calls = 0;                      // of the clean run, walked
    std::mutex lock;
    std::vector<std::string> failures;
};

// A fresh copy of the scenario's installation in root's folder "run".
void LayInstallation(const Baseline& base, const fs::path& root)
{
    fs::remove_all(root);
    if (base.scenario->disk == Disk::Folder) {
        Lay(root / "run", base.before);
        return;
    }
    fs::create_directories(root / "run");
    // Copied by a program of its own: open for writing in this process, the
    // image would be open in every program another worker starts meanwhile,
    // and so in use.
    images::MustRun("cp --sparse=always " + images::Quoted(base.image.string()) + " " +
                    images::Quoted((root / "run" / ImageName(base.scenario->disk)).string()));
}

void RunJob(const Job& job, const fs::path& root, Tally& tally)
{
    const auto started = std::chrono::steady_clock::now();
    const Baseline& base = *job.baseline;
    LayInstallation(base, root);
    const fs::path trace = root / "trace";
    // Only the call of the fault is traced.
    Outcome run =
        Start(root, traces::Traced(trace, FaultAt(job.call, job.fault), Program(*base.scenario)),
              *base.scenario);
    ++tally.runs;
    bool injected =
        traces::Injected(trace) || (job.fault == Fault::Kill && run.status == 128 + SIGKILL);
    if (injected) {
        ++tally.injected;
        ++tally.byFault[static_cast<int>(job.fault)];
    }
    bool failed = job.fault == Fault::Eio || job.fault == Fault::Enospc;
    if (injected && failed && job.call.startUp && run.status != 0 && run.status != 1)
        ++tally.startUpEndings;
    std::string wrong = injected
                            ? Check(job, run)
                            : "the fault was not injected (the run said: " + run.output + "); ";
    if (job.fault == Fault::Kill && wrong.empty()) {
        Outcome rerun = Start(root, Program(*base.scenario), *base.scenario);
        ++tally.runs;
        wrong = CheckRerun(job, run, rerun);
    }
    if (!wrong.empty()) {
        std::lock_guard<std::mutex> guard(tally.lock);
        tally.failures.push_back(std::string(base.scenario->name) + ", " + FaultName(job.fault) +
                                 " at " + job.call.name + " #" +
                                 std::to_string(job.call.occurrence) + ": " + wrong);
    }
    tally.milliseconds += static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
}

// The clean run of a scenario under strace, with the installation and the
// calls it made.
Baseline CleanRun(const Scenario& scenario, const host::Tree& tree)
{
    Baseline base{&scenario, {}, Installation(scenario), {}, {}};
    const fs::path root = tree / "clean";
    if (scenario.disk != Disk::Folder) {
        const fs::path made = tree / "images" / scenario.name;
        fs::create_directories(made);
        Lay(made, base.before);
        base.image = made / ImageName(scenario.disk);
        MakeImage(scenario.disk, made, base.image);
        LayInstallation(base, root);
        Outcome before;
        ReadImage(root, scenario.disk, before);
        EXPECT_EQ(images::Fsck(root / "volume.img"), "");
        EXPECT_EQ(before.files, base.before) << "the image holds otherwise than what was put in";
        base.before = before.files;
    }
    LayInstallation(base, root);
    const fs::path trace = root / "trace";
    base.clean = Start(root, traces::Traced(trace, {}, Program(scenario)), scenario);
    EXPECT_EQ(base.clean.status, 0) << base.clean.output;
    if (scenario.disk == Disk::DynamicVhd || scenario.disk == Disk::DynamicVdi ||
        scenario.disk == Disk::SparseVmdk) {
        EXPECT_GT(fs::file_size(root / "run" / ImageName(scenario.disk)), fs::file_size(base.image))
            << "the copies allocated no block";
    }
    if (scenario.disk == Disk::Qcow2) {
        const fs::path image = root / "run" / ImageName(scenario.disk);
        const images::Qcow2Tables before = images::TablesOf(base.image);
        const images::Qcow2Tables after = images::TablesOf(image);
        EXPECT_GT(after.l2Tables, before.l2Tables) << "the copies needed no new L2 table";
        EXPECT_GT(after.refcountBlocks, before.refcountBlocks)
            << "the copies needed no new refcount block";
        const images::Run check = images::Shell("qemu-img check " + images::Quoted(image.string()));
        EXPECT_EQ(check.status, 0) << check.output;
    }
    if (scenario.disk != Disk::Folder) {
        // Not even a lost cluster or FSInfo's free count left unknown.
        EXPECT_EQ(images::Fsck(root / "volume.img"), "");
    }
    base.calls = CallsOf(ReadFile(trace));
    EXPECT_FALSE(base.calls.empty());
    if (scenario.disk == Disk::Folder) {
        // A file is renamed over its name only once its bytes are flushed:
        // a power cut after the rename must not leave the name empty.
        bool flushed = false;
        for (const traces::Call& call : base.calls) {
            if (call.name == "fsync" || call.name == "fdatasync")
                flushed = true;
            if (call.name.rfind("rename", 0) == 0) {
                EXPECT_TRUE(flushed) << call.name << " " << call.occurrence << " without a flush";
                flushed = false;
            }
        }
    }
    return base;
}

// The jobs of a scenario: every call failed, killed and, for the
// program's reads and writes, interrupted.
void AddJobs(const Baseline& base, Tally& tally, std::vector<Job>& jobs)
{
    if (base.scenario->disk == Disk::Folder)
        jobs.push_back({&base, {Listing, 0, false, Listing}, Fault::Eio, &tally});
    const std::vector<Call> calls =
        base.scenario->disk == Disk::Folder ? base.calls : Sampled(base.calls);
    tally.calls = static_cast<int>(calls.size());
    for (const Call& call : calls) {
        if (call.name != "brk") {
            jobs.push_back({&base, call, Fault::Eio, &tally});
            jobs.push_back({&base, call, Fault::Enospc, &tally});
        }
        jobs.push_back({&base, call, Fault::Kill, &tally});
        const bool transfer = call.name == "read" || call.name == "write" ||
                              call.name == "pread64" || call.name == "pwrite64";
        if (!call.startUp && transfer)
            jobs.push_back({&base, call, Fault::Eintr, &tally});
    }
}

// Runs every job of the scenarios in a pool of threads, then reports each
// wrong run and the counts, per scenario and in all.
void Walk(const Scenario* scenarios, std::size_t count, const char* title)
{
    const auto started = std::chrono::steady_clock::now();
    host::Tree tree;
    std::vector<Baseline> baselines;
    baselines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(scenarios[i].name);
        baselines.push_back(CleanRun(scenarios[i], tree));
        if (::testing::Test::HasFailure())
            return;
    }
    std::deque<Tally> tallies(count);
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < count; ++i)
        AddJobs(baselines[i], tallies[i], jobs);

    traces::OnWorkers(tree.Root(), jobs.size(), [&jobs](std::size_t i, const fs::path& root) {
        RunJob(jobs[i], root, *jobs[i].tally);
    });

    Tally all;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Tally& tally = tallies[i];
        for (const std::string& failure : tally.failures)
            ADD_FAILURE() << failure;
        wrong += tally.failures.size();
        std::printf("%s, %s: %d of %zu calls walked, %d runs, %d faults injected, %zu runs wrong, "
                    "%.1f s of runs\n",
                    title, scenarios[i].name, tally.calls, baselines[i].calls.size(),
                    tally.runs.load(), tally.injected.load(), tally.failures.size(),
                    tally.milliseconds.load() / 1000.0);
        all.runs += tally.runs.load();
        all.injected += tally.injected.load();
        for (int fault = 0; fault < 4; ++fault)
            all.byFault[fault] += tally.byFault[fault].load();
        all.startUpEndings += tally.startUpEndings.load();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %zu scenarios, %d runs, %d faults injected (%d EIO, %d ENOSPC, "
                "%d EINTR, %d SIGKILL), %d start-up faults that ended the run before the "
                "program began, %zu runs wrong, %.1f s\n",
                title, count, all.runs.load(), all.injected.load(), all.byFault[0].load(),
                all.byFault[1].load(), all.byFault[2].load(), all.byFault[3].load(),
                all.startUpEndings.load(), wrong, seconds);
}

TEST(StraceFaults, NoSystemCallFailureLosesOrCutsAByte)
{
    std::string longIni = ini_texts::IniInDos;
    while (longIni.size() < 20000)
        longIni += "; a comment that makes SYSTEM.INI longer than its text\r\n";
    // A write-back of these two keys crosses a page.
    std::string pagesApart = "[boot]\r\ndisplay.drv=vga.drv\r\n";
    while (pagesApart.size() < 4200)
        pagesApart += "; a comment between the two keys\r\n";
    pagesApart += "[os2]\r\ndisplay.os2=os2vga.drv\r\n";
    const Scenario scenarios[] = {
        {"switch to OS/2", "os2", ini_texts::IniInDos, Layout::AsShipped},
        {"switch to DOS", "dos", ini_texts::IniInOs2, Layout::AsShipped},
        {"SYSTEM.INI over 16 KiB", "os2", longIni, Layout::AsShipped},
        {"keys in different pages", "os2", pagesApart, Layout::AsShipped},
        {"already set up", "dos", ini_texts::IniInDos, Layout::AsShipped},
        {"stored in lowercase", "os2", ini_texts::IniInDos, Layout::Lowercase},
        {"active copies in capitals", "os2", ini_texts::IniInDos, Layout::ActiveInCaps},
        {"active copy a link", "os2", ini_texts::IniInDos, Layout::ActiveIsALink},
    };
    Walk(scenarios, std::size(scenarios), "strace fault walk");
}

TEST(StraceFaults, NoSystemCallFailureInsideAnImageLosesOrCutsAByte)
{
    // SYSTEM.INI of two of the floppy's clusters, a key in each.
    std::string twoClusters = ini_texts::IniInOs2;
    const std::size_t os2 = twoClusters.find("[os2]");
    std::string padding;
    while (padding.size() < 600)
        padding += "; a line that puts the [os2] section in the next cluster\r\n";
    twoClusters.insert(os2, padding);
    const Scenario scenarios[] = {
        {"SYSTEM.INI of two clusters", "dos", twoClusters, Layout::AsShipped, Disk::Floppy12},
        {"FAT12 floppy", "os2", ini_texts::IniInDos, Layout::AsShipped, Disk::Floppy12},
        {"FAT16 at sector 63", "os2", ini_texts::IniInDos, Layout::AsShipped,
         Disk::Fat16AtSector63},
        {"FAT32", "os2", ini_texts::IniInDos, Layout::AsShipped, Disk::Fat32},
        {"dynamic VHD", "os2", ini_texts::IniInDos, Layout::AsShipped, Disk::DynamicVhd},
    };
    Walk(scenarios, std::size(scenarios), "strace fault walk inside images");
}

// The formats of the emulators' own disks, each with something to allocate.
TEST(StraceFaults, NoSystemCallFailureInsideAVirtualDiskLosesOrCutsAByte)
{
    const Scenario scenarios[] = {
        {"qcow2", "os2", ini_texts::IniInDos, Layout::AsShipped, Disk::Qcow2},
        {"dynamic VDI", "os2", ini_texts::IniInDos, Layout::AsShipped, Disk::DynamicVdi},
        {"monolithicSparse VMDK", "os2", ini_texts::IniInDos, Layout::AsShipped, Disk::SparseVmdk},
    };
    Walk(scenarios, std::size(scenarios), "strace fault walk inside virtual disks");
}

} // namespace

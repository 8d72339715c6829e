// SPDX-License-Identifier: MIT
// The program killed inside the emulators' disks: a qcow2 image the program
// reads itself, whose copies need a new L2 table and a new refcount block,
// a dynamic VDI and a monolithicSparse VMDK whose copies need a new block
// or grain, and a qcow2 image with compressed clusters that qemu-nbd
// serves. One switch to OS/2 runs once
// under strace to list its system calls, then once for each call with a
// SIGKILL on entering it. For the served image, the program's watcher of
// the server then has it write the image out and end.
//
// After every run: no qemu-nbd on the image (nor the watcher) three seconds
// after the program ended, nothing left in the run's temporary folder (the
// socket's private folder ends with the watcher's start of the server, or
// with the program), qemu-img check finds the image sound (the image the
// program writes itself may leak a cluster a stopped allocation took,
// nothing more; a VDI its count of blocks raised before the block's map
// entry), and the disk inside, read back as raw with mtools and fsck.fat,
// holds every file with its old bytes or its new ones (fsck.fat may find
// the clusters of a stopped replacement lost, nothing else). One ordinary
// run then completes the switch.
#include "tests/support/fat_images.h"
#include "tests/support/host_tree.h"
#include "tests/support/strace_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;
using traces::Call;
using traces::CallsOf;
using traces::FaultAt;
using traces::ReadFile;

namespace {

// Copies the image that every run starts from, by a program of its own:
// open for writing in this process, the copy would be open in every program
// another worker starts meanwhile, and so in use.
void CopyImage(const fs::path& from, const fs::path& to)
{
    MustRun("cp " + Quoted(from.string()) + " " + Quoted(to.string()));
}

// Whether a process has image on its command line: qemu-nbd, or the
// program's own child that watches it.
bool ServerOn(const fs::path& image)
{
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        if (ReadFile(entry.path() / "cmdline").find(image.string()) != std::string::npos)
            return true;
    }
    return false;
}

// Waits up to three seconds for the image's server to end.
bool ServerGone(const fs::path& image)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ServerOn(image)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Installation {
    const char* name;
    const char* format;                               // qemu-img's
    fs::path image;                                   // the image as every run starts from it
    bool served;                                      // by qemu-nbd, else by the program itself
    std::map<std::string, std::string> before, after; // file in the volume: bytes
};

const char* const Files[] = {"TALVORA/SYSTEM.INI",         "TALVORA/system/gdi.exe",
                             "TALVORA/system/user.exe",    "TALVORA/system/mouse.drv",
                             "TALVORA/system/OS2/gdi.exe", "TALVORA/system/DOS/gdi.exe"};

// The image a run works on, in its folder.
fs::path ImageIn(const fs::path& folder, const Installation& installation)
{
    return folder / (std::string("disk.") + installation.format);
}

// The files of the disk inside the image, read back through a raw copy;
// a file that is not there is "(none)".
std::map<std::string, std::string> FilesIn(const fs::path& image, const char* format,
                                           const fs::path& raw)
{
    MustRun(std::string("qemu-img convert -f ") + format + " -O raw " + Quoted(image.string()) +
            " " + Quoted(raw.string()));
    std::map<std::string, std::string> files;
    for (const char* path : Files) {
        const images::Run run = images::Shell("mtype -i " + Quoted(raw.string()) + " " +
                                              Quoted(std::string("::/") + path));
        files[path] = run.status == 0 ? run.output : "(none)";
    }
    return files;
}

// What the environment gives: ZORVELIN_MODE, the search path where
// qemu-nbd is, and the run's own temporary folder.
std::vector<std::string> Environment(const fs::path& work)
{
    const char* path = getenv("PATH");
    return {"ZORVELIN_MODE=os2", std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
            "TMPDIR=" + (work / "tmp").string()};
}

// The run's temporary folder, which only this user may write.
void MakeTemporaryFolder(const fs::path& work)
{
    fs::create_directories(work / "tmp");
    fs::permissions(work / "tmp", fs::perms::owner_all);
}

// The program on the SYSTEM.INI ini, under strace with these options.
std::vector<std::string> Traced(const fs::path& trace, const std::vector<std::string>& options,
                                const fs::path& ini)
{
    return traces::Traced(trace, options, {host::Program().string(), ini.string()});
}

struct Tally {
    std::atomic<int> runs{0};
    std::atomic<int> killed{0};
    std::atomic<int> notReached{0}; // a call of a wait loop the run made fewer times
    std::mutex lock;
    std::vector<std::string> failures;
};

// What is wrong with the image after a run, or nothing.
std::string CheckImage(const Installation& installation, const fs::path& work,
                       const std::map<std::string, std::string>& expected)
{
    const fs::path image = ImageIn(work, installation);
    if (!ServerGone(image))
        return "qemu-nbd still runs three seconds after the program ended; ";
    std::ostringstream wrong;
    if (!fs::is_empty(work / "tmp"))
        wrong << "the socket's folder was left; ";
    // QEMU's own writes leave no leak.
    const std::string check =
        installation.served ? images::Shell("qemu-img check -q " + Quoted(image.string())).output
                            : images::CheckAfterStop(image, installation.format);
    if (!check.empty())
        wrong << "qemu-img check: " << check << "; ";
    const fs::path raw = work / "disk.img";
    const std::map<std::string, std::string> files = FilesIn(image, installation.format, raw);
    for (const char* path : Files) {
        const std::string& now = files.at(path);
        const bool allowed = expected.empty() ? now == installation.before.at(path) ||
                                                    now == installation.after.at(path)
                                              : now == expected.at(path);
        if (!allowed)
            wrong << path << " holds neither its old bytes nor its new ones; ";
    }
    const std::string fsck = images::FsckBeyondLostClusters(raw);
    if (!fsck.empty())
        wrong << "fsck.fat: " << fsck << "; ";
    return wrong.str();
}

void RunKill(const Installation& installation, const Call& call, const fs::path& work, Tally& tally)
{
    fs::remove_all(work);
    MakeTemporaryFolder(work);
    const fs::path image = ImageIn(work, installation);
    CopyImage(installation.image, image);
    const fs::path ini = image / "TALVORA" / "SYSTEM.INI";
    const host::RunResult run =
        host::Spawn(ZORVELIN_STRACE, Traced(work / "trace", FaultAt(call, "signal=SIGKILL"), ini),
                    Environment(work), work);
    ++tally.runs;
    const bool killed = traces::Injected(work / "trace") || run.status == -1;
    ++(killed ? tally.killed : tally.notReached);
    std::string wrong = CheckImage(installation, work, {});
    if (wrong.empty()) {
        const host::RunResult rerun = host::Spawn(
            host::Program().string(), {"zorvelin", ini.string()}, Environment(work), work);
        ++tally.runs;
        if (rerun.status != 0)
            wrong = "the run after the kill ended with " + std::to_string(rerun.status) + ": " +
                    rerun.output;
        else
            wrong = CheckImage(installation, work, installation.after);
    }
    if (!killed && run.status != 0)
        wrong += "a run the kill did not reach ended with " + std::to_string(run.status) + ": " +
                 run.output + "; ";
    if (!wrong.empty()) {
        std::lock_guard<std::mutex> guard(tally.lock);
        tally.failures.push_back(std::string(installation.name) + ", SIGKILL at " + call.name +
                                 " #" + std::to_string(call.occurrence) + ": " + wrong);
    }
}

// An image of the floppy, and the calls of a clean run on it.
struct Walked {
    Installation installation;
    std::vector<Call> calls;
};

// How a walk's image is made from the floppy.
enum class Making {
    Qcow2Tables,     // qcow2 whose copies need a new L2 table and refcount block
    Qcow2Compressed, // qcow2 with compressed clusters, which qemu-nbd serves
    Converted,       // qemu-img's conversion, after zeros that push the copies past
                     // the first VDI block
};

// A SYSTEM.INI with its two keys in two of the floppy's clusters.
std::string KeysInTwoClusters(std::string text)
{
    std::string padding;
    while (padding.size() < 600)
        padding += "; a line that puts the [os2] section in the next cluster\r\n";
    return text.insert(text.find("[os2]"), padding);
}

Walked CleanRun(const host::Tree& tree, const char* name, const char* format, Making making,
                const char* source = "src", const std::string& iniAfter = host::IniInOs2)
{
    // The name is a folder on the way: no ".INI" in it, which would be
    // taken for SYSTEM.INI's.
    const fs::path folder = tree / name;
    fs::create_directories(folder);
    const fs::path floppy = folder / "floppy.img";
    images::MakeInstallationFloppy(floppy, tree / source);
    Walked walked{{name,
                   format,
                   folder / (std::string("start.") + format),
                   making == Making::Qcow2Compressed,
                   {},
                   {}},
                  {}};
    Installation& installation = walked.installation;
    const std::string image = Quoted(installation.image.string());
    if (making == Making::Qcow2Compressed) {
        MustRun("qemu-img convert -c -f raw -O qcow2 " + Quoted(floppy.string()) + " " + image);
    } else {
        // Zeros after the installation: the copies go where the image
        // has nothing allocated yet.
        const fs::path filler = folder / "FILLER.BIN";
        const char* size = making == Making::Qcow2Tables ? "65536" : "1100000";
        MustRun(std::string("head -c ") + size + " /dev/zero > " + Quoted(filler.string()));
        MustRun("mcopy -i " + Quoted(floppy.string()) + " " + Quoted(filler.string()) + " ::/");
        if (making == Making::Qcow2Tables)
            images::MakeQcow2ThatAllocatesTables(floppy, installation.image, 655360);
        else
            MustRun(std::string("qemu-img convert -f raw -O ") + format + " " +
                    Quoted(floppy.string()) + " " + image);
    }
    installation.before = FilesIn(installation.image, format, folder / "before.img");

    const fs::path clean = folder / "clean";
    MakeTemporaryFolder(clean);
    const fs::path run = ImageIn(clean, installation);
    CopyImage(installation.image, run);
    const host::RunResult result =
        host::Spawn(ZORVELIN_STRACE, Traced(clean / "trace", {}, run / "TALVORA" / "SYSTEM.INI"),
                    Environment(clean), clean);
    EXPECT_EQ(result.status, 0) << name << ": " << result.output;
    EXPECT_TRUE(ServerGone(run));
    EXPECT_EQ(images::Shell("qemu-img check -q " + Quoted(run.string())).status, 0) << name;
    if (making == Making::Qcow2Tables) {
        const images::Qcow2Tables before = images::TablesOf(installation.image);
        const images::Qcow2Tables after = images::TablesOf(run);
        EXPECT_GT(after.l2Tables, before.l2Tables) << "the copies needed no new L2 table";
        EXPECT_GT(after.refcountBlocks, before.refcountBlocks)
            << "the copies needed no new refcount block";
    }
    if (making == Making::Converted) {
        EXPECT_GT(fs::file_size(run), fs::file_size(installation.image))
            << name << ": the copies allocated nothing";
    }
    installation.after = FilesIn(run, format, folder / "after.img");
    EXPECT_EQ(installation.after.at("TALVORA/SYSTEM.INI"), iniAfter) << name;
    walked.calls = CallsOf(ReadFile(clean / "trace"));
    EXPECT_FALSE(walked.calls.empty()) << name;
    return walked;
}

TEST(QemuNbdKills, NoKillDamagesTheImageOrLeavesTheServer)
{
    host::Tree tree;
    host::WriteInstallation(tree, "src");
    host::WriteInstallation(tree, "wide");
    tree.Write("wide/SYSTEM.INI", KeysInTwoClusters(host::IniInDos));
    const Walked walks[] = {
        CleanRun(tree, "qcow2", "qcow2", Making::Qcow2Tables),
        CleanRun(tree, "qcow2, keys in two clusters", "qcow2", Making::Converted, "wide",
                 KeysInTwoClusters(host::IniInOs2)),
        CleanRun(tree, "dynamic VDI", "vdi", Making::Converted),
        CleanRun(tree, "monolithicSparse VMDK", "vmdk", Making::Converted),
        CleanRun(tree, "compressed qcow2 served", "qcow2", Making::Qcow2Compressed),
    };
    if (::testing::Test::HasFailure())
        return;

    struct Job {
        const Installation* installation;
        const Call* call;
    };
    std::vector<Job> jobs;
    for (const Walked& walked : walks) {
        for (const Call& call : walked.calls)
            jobs.push_back({&walked.installation, &call});
    }
    Tally tally;
    traces::OnWorkers(tree.Root(), jobs.size(), [&](std::size_t i, const fs::path& work) {
        RunKill(*jobs[i].installation, *jobs[i].call, work, tally);
    });

    for (const std::string& failure : tally.failures)
        ADD_FAILURE() << failure;
    for (const Walked& walked : walks)
        std::printf("kill walk, %s: %zu calls in the run\n", walked.installation.name,
                    walked.calls.size());
    std::printf("kill walk: %d runs, %d kills, %d calls not reached, %zu runs wrong\n",
                tally.runs.load(), tally.killed.load(), tally.notReached.load(),
                tally.failures.size());
}

} // namespace

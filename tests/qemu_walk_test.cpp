// The program killed inside a qcow2 image that qemu-nbd serves: one switch
// to OS/2 runs once under strace to list its system calls, then once for
// each call with a SIGKILL on entering it. The program's watcher of the
// server then has it write the image out and end.
//
// After every run: no qemu-nbd on the image (nor the watcher) three seconds
// after the program ended, qemu-img check finds the image sound, and the
// disk inside, read back as raw with mtools and fsck.fat, holds every file
// with its old bytes or its new ones (fsck.fat may find the clusters of a
// stopped replacement lost, nothing else). One ordinary run then completes
// the switch.
#include "tests/fat_images.h"
#include "tests/host_tree.h"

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

namespace {

// One system call of the clean run: its name and its occurrence among the
// calls of that name, from 1.
struct Call {
    std::string name;
    int occurrence;
};

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

std::vector<Call> CallsOf(const std::string& trace)
{
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.find('(');
        if (open == std::string::npos || open == 0 ||
            !std::all_of(line.begin(), line.begin() + static_cast<long>(open), [](unsigned char c) {
                return std::islower(c) || std::isdigit(c) || c == '_';
            }))
            continue;
        const std::string name = line.substr(0, open);
        const int occurrence = ++seen[name];
        if (name != "execve" || occurrence > 1)
            calls.push_back({name, occurrence});
    }
    return calls;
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
    fs::path qcow2;                                   // the image as every run starts from it
    std::map<std::string, std::string> before, after; // file in the volume: bytes
};

const char* const Files[] = {"TALVORA/SYSTEM.INI",         "TALVORA/system/gdi.exe",
                             "TALVORA/system/user.exe",    "TALVORA/system/mouse.drv",
                             "TALVORA/system/OS2/gdi.exe", "TALVORA/system/DOS/gdi.exe"};

// The files of the disk inside the qcow2, read back through a raw copy;
// a file that is not there is "(none)".
std::map<std::string, std::string> FilesIn(const fs::path& qcow2, const fs::path& raw)
{
    MustRun("qemu-img convert -f qcow2 -O raw " + Quoted(qcow2.string()) + " " +
            Quoted(raw.string()));
    std::map<std::string, std::string> files;
    for (const char* path : Files) {
        const images::Run run = images::Shell("mtype -i " + Quoted(raw.string()) + " " +
                                              Quoted(std::string("::/") + path));
        files[path] = run.status == 0 ? run.output : "(none)";
    }
    return files;
}

// What the environment gives: ZORVELIN_MODE, and the search path where
// qemu-nbd is.
std::vector<std::string> Environment()
{
    const char* path = getenv("PATH");
    return {"ZORVELIN_MODE=os2", std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
}

std::vector<std::string> Traced(const fs::path& trace, const std::vector<std::string>& options,
                                const fs::path& ini)
{
    std::vector<std::string> command = {ZORVELIN_STRACE, "-qq", "-o", trace.string()};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"--", host::Program().string(), ini.string()});
    return command;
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
    const fs::path qcow2 = work / "disk.qcow2";
    if (!ServerGone(qcow2))
        return "qemu-nbd still runs three seconds after the program ended; ";
    std::ostringstream wrong;
    const images::Run check = images::Shell("qemu-img check -q -f qcow2 " + Quoted(qcow2.string()));
    if (check.status != 0)
        wrong << "qemu-img check: " << check.output << "; ";
    const fs::path raw = work / "disk.img";
    const std::map<std::string, std::string> files = FilesIn(qcow2, raw);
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
    fs::create_directories(work);
    const fs::path qcow2 = work / "disk.qcow2";
    fs::copy_file(installation.qcow2, qcow2);
    const fs::path ini = qcow2 / "TALVORA" / "SYSTEM.INI";
    const std::string injection =
        "inject=" + call.name + ":signal=SIGKILL:when=" + std::to_string(call.occurrence);
    const host::RunResult run = host::Spawn(
        ZORVELIN_STRACE, Traced(work / "trace", {"-e", "trace=" + call.name, "-e", injection}, ini),
        Environment(), work);
    ++tally.runs;
    const bool killed =
        ReadFile(work / "trace").find("INJECTED") != std::string::npos || run.status == -1;
    ++(killed ? tally.killed : tally.notReached);
    std::string wrong = CheckImage(installation, work, {});
    if (wrong.empty()) {
        const host::RunResult rerun =
            host::Spawn(host::Program().string(), {"zorvelin", ini.string()}, Environment(), work);
        ++tally.runs;
        if (rerun.status != 0)
            wrong = "the run after the kill ended with " + std::to_string(rerun.status) + ": " +
                    rerun.output;
        else
            wrong = CheckImage(installation, work, installation.after);
    }
    if (!killed && run.status != 0)
        wrong += "a run the kill did not reach ended with " + std::to_string(run.status) + "; ";
    if (!wrong.empty()) {
        std::lock_guard<std::mutex> guard(tally.lock);
        tally.failures.push_back("SIGKILL at " + call.name + " #" +
                                 std::to_string(call.occurrence) + ": " + wrong);
    }
}

TEST(QemuNbdKills, NoKillDamagesTheImageOrLeavesTheServer)
{
    host::Tree tree;
    host::WriteInstallation(tree, "src");
    const fs::path floppy = tree / "floppy.img";
    images::MakeInstallationFloppy(floppy, tree / "src");
    Installation installation;
    installation.qcow2 = tree / "start.qcow2";
    MustRun("qemu-img convert -f raw -O qcow2 " + Quoted(floppy.string()) + " " +
            Quoted(installation.qcow2.string()));
    installation.before = FilesIn(installation.qcow2, tree / "before.img");

    // The clean run, traced.
    const fs::path clean = tree / "clean";
    fs::create_directories(clean);
    const fs::path qcow2 = clean / "disk.qcow2";
    fs::copy_file(installation.qcow2, qcow2);
    const host::RunResult run =
        host::Spawn(ZORVELIN_STRACE, Traced(clean / "trace", {}, qcow2 / "TALVORA" / "SYSTEM.INI"),
                    Environment(), clean);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(ServerGone(qcow2));
    installation.after = FilesIn(qcow2, clean / "after.img");
    ASSERT_EQ(installation.after.at("TALVORA/SYSTEM.INI"), host::IniInOs2);
    const std::vector<Call> calls = CallsOf(ReadFile(clean / "trace"));
    ASSERT_FALSE(calls.empty());

    Tally tally;
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::max(2U, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            const fs::path work = tree / ("worker-" + std::to_string(w));
            for (std::size_t i; (i = next++) < calls.size();)
                RunKill(installation, calls[i], work, tally);
        });
    }
    for (std::thread& worker : pool)
        worker.join();

    for (const std::string& failure : tally.failures)
        ADD_FAILURE() << failure;
    std::printf("qcow2 kill walk: %zu calls in the run, %d runs, %d kills, "
                "%d calls not reached, %zu runs wrong\n",
                calls.size(), tally.runs.load(), tally.killed.load(), tally.notReached.load(),
                tally.failures.size());
}

} // namespace

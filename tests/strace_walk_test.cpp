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
// run; a SIGKILL may leave a temporary of a replacement beside the targets,
// and one ordinary run after it completes the switch and removes it.
//
// The calls before the program's first look at its installation are the
// loader's and the C library's start-up: a fault there may end the run in
// any way (the loader's status 127, or a crash of the loader itself), as
// long as nothing was printed or touched. brk never fails with an error
// code (it reports the break it left), so it is only killed, not failed.
#include "tests/host_tree.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An installation: each file's path below the scratch folder, and its bytes.
using Files = std::map<std::string, std::string>;

// How the installation's names are stored.
enum class Layout {
    AsShipped,     // folders in capitals, mode files in lowercase
    Lowercase,     // every name in lowercase
    ActiveInCaps,  // the active copies as GDI.EXE and USER.EXE beside OS2\gdi.exe
    ActiveIsALink, // the active gdi.exe a symbolic link to DOS\gdi.exe
};

struct Scenario {
    const char* name;
    const char* mode; // ZORVELIN_MODE
    std::string ini;
    Layout layout;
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

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

struct Outcome {
    int status = 0; // the exit status, or 128 + the signal that ended it
    bool timedOut = false;
    std::string output;
    Files files;
};

constexpr auto RunLimit = std::chrono::seconds(10);

// Runs command in root's installation folder "run", with standard output
// to a file beside it, and ends it (and what it started) past the limit.
Outcome Start(const fs::path& root, const std::vector<std::string>& command, const char* mode)
{
    const fs::path out = root / "output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
    outcome.files = Take(cwd);
    return outcome;
}

std::vector<std::string> Program()
{
    return {host::Program().string(), "env\\system.ini"};
}

// One system call of the clean run: its name and its occurrence among the
// calls of that name, from 1.
struct Call {
    std::string name;
    int occurrence;
    bool startUp; // before the program's first look at its installation
};

std::vector<Call> CallsOf(const std::string& trace)
{
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    bool startUp = true;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::size_t open = line.find('(');
        if (open == std::string::npos || open == 0 ||
            !std::all_of(line.begin(), line.begin() + static_cast<long>(open), [](unsigned char c) {
                return std::islower(c) || std::isdigit(c) || c == '_';
            }))
            continue;
        std::string name = line.substr(0, open);
        if (name == "execve" && calls.empty() && seen.empty()) {
            seen[name] = 1;
            continue;
        }
        std::string upper = line;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        startUp = startUp && upper.find("SYSTEM.INI") == std::string::npos;
        calls.push_back({name, ++seen[name], startUp});
    }
    return calls;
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

std::string Injection(const Call& call, Fault fault)
{
    std::string what =
        fault == Fault::Kill ? "signal=SIGKILL" : std::string("error=") + FaultName(fault);
    std::string when = call.occurrence == 0 ? "" : ":when=" + std::to_string(call.occurrence);
    return "inject=" + call.name + ":" + what + when;
}

struct Baseline {
    const Scenario* scenario;
    Files before;
    Outcome clean;
    std::vector<Call> calls;
};

struct Job {
    const Baseline* baseline;
    Call call;
    Fault fault;
};

// Whether path is the temporary of a replacement in the targets' folder.
bool IsTemporary(const Scenario& scenario, const std::string& path)
{
    const std::string folder = ModeFile(scenario, "", "");
    std::string name = path.substr(std::min(path.size(), folder.size()));
    return path.rfind(folder, 0) == 0 && name.size() == 21 && name.rfind("zorvelin-", 0) == 0 &&
           name.ends_with(".tmp");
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

// After a killed run, one ordinary run completes the switch.
std::string CheckRerun(const Job& job, const Outcome& rerun)
{
    const Baseline& base = *job.baseline;
    std::ostringstream wrong;
    if (rerun.status != 0)
        wrong << "the run after the kill ended with " << rerun.status << "; ";
    if (rerun.files != base.clean.files)
        wrong << "the run after the kill left files otherwise than a clean run; ";
    return wrong.str();
}

struct Tally {
    std::atomic<int> runs{0};
    std::atomic<int> injected{0};
    std::atomic<int> byFault[4] = {};
    std::atomic<int> startUpEndings{0}; // faults in the start-up that ended it otherwise
    std::mutex lock;
    std::vector<std::string> failures;
};

void RunJob(const Job& job, const fs::path& root, Tally& tally)
{
    const Baseline& base = *job.baseline;
    fs::remove_all(root);
    Lay(root / "run", base.before);
    const fs::path trace = root / "trace";
    // Only the call of the fault is traced.
    std::vector<std::string> command = {ZORVELIN_STRACE,
                                        "-qq",
                                        "-o",
                                        trace.string(),
                                        "-e",
                                        "trace=" + job.call.name,
                                        "-e",
                                        Injection(job.call, job.fault),
                                        "--"};
    for (const std::string& part : Program())
        command.push_back(part);
    Outcome run = Start(root, command, base.scenario->mode);
    ++tally.runs;
    bool injected = ReadFile(trace).find("INJECTED") != std::string::npos ||
                    (job.fault == Fault::Kill && run.status == 128 + SIGKILL);
    if (injected) {
        ++tally.injected;
        ++tally.byFault[static_cast<int>(job.fault)];
    }
    bool failed = job.fault == Fault::Eio || job.fault == Fault::Enospc;
    if (injected && failed && job.call.startUp && run.status != 0 && run.status != 1)
        ++tally.startUpEndings;
    std::string wrong = injected ? Check(job, run) : "the fault was not injected; ";
    if (job.fault == Fault::Kill && wrong.empty()) {
        Outcome rerun = Start(root, Program(), base.scenario->mode);
        ++tally.runs;
        wrong = CheckRerun(job, rerun);
    }
    if (!wrong.empty()) {
        std::lock_guard<std::mutex> guard(tally.lock);
        tally.failures.push_back(std::string(base.scenario->name) + ", " + FaultName(job.fault) +
                                 " at " + job.call.name + " #" +
                                 std::to_string(job.call.occurrence) + ": " + wrong);
    }
}

TEST(StraceFaults, NoSystemCallFailureLosesOrCutsAByte)
{
    std::string longIni = images::IniInDos;
    while (longIni.size() < 20000)
        longIni += "; a comment that makes SYSTEM.INI longer than its image\r\n";
    const Scenario scenarios[] = {
        {"switch to OS/2", "os2", images::IniInDos, Layout::AsShipped},
        {"switch to DOS", "dos", images::IniInOs2, Layout::AsShipped},
        {"SYSTEM.INI over 16 KiB", "os2", longIni, Layout::AsShipped},
        {"already set up", "dos", images::IniInDos, Layout::AsShipped},
        {"stored in lowercase", "os2", images::IniInDos, Layout::Lowercase},
        {"active copies in capitals", "os2", images::IniInDos, Layout::ActiveInCaps},
        {"active copy a link", "os2", images::IniInDos, Layout::ActiveIsALink},
    };
    host::Tree tree;
    std::vector<Baseline> baselines;
    baselines.reserve(std::size(scenarios));
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        Baseline base{&scenario, Installation(scenario), {}, {}};
        const fs::path root = tree / "clean";
        fs::remove_all(root);
        Lay(root / "run", base.before);
        const fs::path trace = root / "trace";
        std::vector<std::string> command = {ZORVELIN_STRACE, "-qq", "-o", trace.string(), "--"};
        for (const std::string& part : Program())
            command.push_back(part);
        base.clean = Start(root, command, scenario.mode);
        ASSERT_EQ(base.clean.status, 0) << base.clean.output;
        base.calls = CallsOf(ReadFile(trace));
        ASSERT_FALSE(base.calls.empty());
        baselines.push_back(base);
    }

    std::vector<Job> jobs;
    for (const Baseline& base : baselines) {
        jobs.push_back({&base, {Listing, 0, false}, Fault::Eio});
        for (const Call& call : base.calls) {
            if (call.name != "brk") {
                jobs.push_back({&base, call, Fault::Eio});
                jobs.push_back({&base, call, Fault::Enospc});
            }
            jobs.push_back({&base, call, Fault::Kill});
            if (!call.startUp && (call.name == "read" || call.name == "write"))
                jobs.push_back({&base, call, Fault::Eintr});
        }
    }

    Tally tally;
    std::atomic<std::size_t> next{0};
    unsigned workers = std::max(2U, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            const fs::path root = tree / ("worker-" + std::to_string(w));
            for (std::size_t i; (i = next++) < jobs.size();)
                RunJob(jobs[i], root, tally);
        });
    }
    for (std::thread& worker : pool)
        worker.join();

    for (const std::string& failure : tally.failures)
        ADD_FAILURE() << failure;
    std::printf("strace fault walk: %zu scenarios, %d runs, %d faults injected (%d EIO, %d ENOSPC, "
                "%d EINTR, %d SIGKILL), %d start-up faults that ended the run before the "
                "program began, %zu runs wrong\n",
                std::size(scenarios), tally.runs.load(), tally.injected.load(),
                tally.byFault[0].load(), tally.byFault[1].load(), tally.byFault[2].load(),
                tally.byFault[3].load(), tally.startUpEndings.load(), tally.failures.size());
}

} // namespace

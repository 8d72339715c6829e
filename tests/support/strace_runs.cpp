// SPDX-License-Identifier: MIT
#include "tests/support/strace_runs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace traces {

namespace {

// Turns strace output into a list of calls and builds the commands that trace a program or make a
// chosen call fail. CallsOf numbers each call among those of its name, FaultAt turns that number
// into strace options, Traced puts options and program into one command, and Injected tells from
// the trace whether a fault struck. OnWorkers spreads jobs over threads.
std::string ShapeOf(const std::string& name, const std::string& line)
{
    if (name != "pread64" && name != "pwrite64")
        return name;
    // Keeps the byte count and drops the offset: a pread64 ending in ", 512, 1024) = 512" becomes
    // "pread64, 512".
    const std::size_t last = line.rfind(", ");
    const std::size_t before = last == std::string::npos ? last : line.rfind(", ", last - 1);
    return before == std::string::npos ? name : name + line.substr(before, last - before);
}

} // namespace

std::vector<Call> CallsOf(const std::string& trace)
{
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    bool startUp = true;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::size_t open = line.find('(');
        // Lines that do not open with a bare call name, such as signal and exit notices, are
        // passed over.
        if (open == std::string::npos || open == 0 ||
            !std::all_of(line.begin(), line.begin() + static_cast<long>(open), [](unsigned char c) {
                return std::islower(c) || std::isdigit(c) || c == '_';
            }))
            continue;
        std::string name = line.substr(0, open);
        // The execve that starts the program is counted but not listed, so a later one gets number
        // 2.
        if (name == "execve" && calls.empty() && seen.empty()) {
            seen[name] = 1;
            continue;
        }
        std::string upper = line;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // The first call whose line names SYSTEM.INI, in any case, ends the start-up; that call
        // already counts as past it.
        startUp = startUp && upper.find("SYSTEM.INI") == std::string::npos;
        calls.push_back({name, ++seen[name], startUp, ShapeOf(name, line)});
    }
    return calls;
}

std::vector<std::string> Traced(const std::filesystem::path& trace,
                                const std::vector<std::string>& options,
                                const std::vector<std::string>& command)
{
    std::vector<std::string> traced = {ZORVELIN_STRACE, "-qq", "-o", trace.string()};
    traced.insert(traced.end(), options.begin(), options.end());
    traced.push_back("--");
    traced.insert(traced.end(), command.begin(), command.end());
    return traced;
}

std::vector<std::string> FaultAt(const Call& call, const std::string& fault)
{
    // Occurrence 0 leaves out when=, so every call of that name is hit; fsync with 3 and error=EIO
    // gives inject=fsync:error=EIO:when=3.
    const std::string when = call.occurrence == 0 ? "" : ":when=" + std::to_string(call.occurrence);
    return {"-e", "trace=" + call.name, "-e", "inject=" + call.name + ":" + fault + when};
}

bool Injected(const std::filesystem::path& trace)
{
    return ReadFile(trace).find("INJECTED") != std::string::npos;
}

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

void OnWorkers(const std::filesystem::path& tree, std::size_t count,
               const std::function<void(std::size_t, const std::filesystem::path&)>& job)
{
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::max(2U, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            const std::filesystem::path work = tree / ("worker-" + std::to_string(w));
            // The atomic counter gives each index to one worker, which runs its jobs one after
            // another, so jobs sharing a folder never overlap.
            for (std::size_t i; (i = next++) < count;)
                job(i, work);
        });
    }
    for (std::thread& worker : pool)
        worker.join();
}

} // namespace traces

// SPDX-License-Identifier: MIT
// Helpers of the walks that run the built program under strace: the
// system calls of a traced run, strace's fault injection at one of them,
// and a pool of threads for the runs.
#ifndef ZORVELIN_STRACE_RUNS_H
#define ZORVELIN_STRACE_RUNS_H

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace traces {

// One system call of a traced run: its name and its occurrence among the
// calls of that name, from 1.
struct Call {
    std::string name;
    int occurrence;
    bool startUp; // before the program's first look at its installation
    // The call's name and, for a read or write at an offset, its length:
    // a long run of calls of one shape (a block of zeros written in
    // pieces) can be walked at its ends only.
    std::string shape;
};

// The calls of strace's output (one process, lines as strace -qq writes
// them), after the execve that started the program.
std::vector<Call> CallsOf(const std::string& trace);

// strace (ZORVELIN_STRACE) running command with these options, its output
// to the file trace.
std::vector<std::string> Traced(const std::filesystem::path& trace,
                                const std::vector<std::string>& options,
                                const std::vector<std::string>& command);
// The options that trace only call's name and end call with fault
// ("signal=SIGKILL", "error=EIO"); occurrence 0 stands for every call of
// the name.
std::vector<std::string> FaultAt(const Call& call, const std::string& fault);
// Whether strace's output in the file trace shows a fault injected.
bool Injected(const std::filesystem::path& trace);

// A file's bytes; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// Runs job(i, work) for every i below count on a pool of threads, one a
// core and at least two, each with its own work folder in tree.
void OnWorkers(const std::filesystem::path& tree, std::size_t count,
               const std::function<void(std::size_t, const std::filesystem::path&)>& job);

} // namespace traces

#endif

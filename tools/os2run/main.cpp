// SPDX-License-Identifier: MIT
// build/os2run [--name TEXT] PROGRAM [ARGUMENT...]: runs the NE part of
// PROGRAM on this host as OS/2 would start it, and ends with its status.
//
// Sections:
//   1. The runner's own command line and the machine mode.
//   2. The environment segment: variables, full path, command line.
//   3. Loading: segments, the entry points of the served calls, relocation.
//   4. The start registers and the run.
//
// May assume: the runner is started by the tests or by hand, never by the
// program itself. Its own failures go to standard error as one line, with
// a status of 70 or more (tools/os2run/os2run.h); the program's output is
// the only thing on standard output.
#include "platform/hosted/mode_setting.h"
#include "platform/text_stream/line_ends.h"
#include "tools/os2run/family_api.h"
#include "tools/quote_argument.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace os2run {

namespace {

namespace fs = std::filesystem;

// --- 1. Command line and mode ------------------------------------------------

// A switch of a 16,000-byte SYSTEM.INI with three 400 KB copies takes
// fewer than a million instructions; a loop that never ends stops here,
// after about a quarter of a second.
constexpr std::uint64_t InstructionLimit = 20000000;

struct Options {
    std::string firstString; // the program's name as its starter passes it
    std::string program;
    std::vector<std::string> arguments;
};

Options ReadOptions(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    Options options;
    std::size_t at = 0;
    bool named = words.size() >= 2 && words[0] == "--name";
    if (named) {
        options.firstString = words[1];
        at = 2;
    }
    if (at >= words.size())
        throw Failure{RunnerError, "usage: os2run [--name TEXT] PROGRAM [ARGUMENT...]"};
    options.program = words[at];
    if (!named)
        options.firstString = options.program;
    options.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(at + 1), words.end());
    return options;
}

std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        throw Failure{RunnerError, "cannot read " + path};
    if (!in.is_open())
        throw Failure{RunnerError, "cannot open " + path};
    return bytes;
}

// --- 2. The environment segment -----------------------------------------------

struct Environment {
    std::vector<std::uint8_t> bytes;
    std::uint16_t commandLine; // the offset of the first string
};

void Append(std::vector<std::uint8_t>& bytes, const std::string& text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
}

Environment BuildEnvironment(const Options& options)
{
    Environment environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        Append(environment.bytes, *variable);
    environment.bytes.push_back(0);
    Append(environment.bytes, fs::absolute(options.program).lexically_normal().string());
    environment.commandLine = static_cast<std::uint16_t>(environment.bytes.size());
    Append(environment.bytes, options.firstString);
    Append(environment.bytes, JoinCommandLine(options.arguments));
    environment.bytes.push_back(0);
    if (environment.bytes.size() > 0x10000)
        throw Failure{RunnerError, "the environment and command line exceed 64 KiB"};
    return environment;
}

// --- 3. Loading ------------------------------------------------------------------

// Each served call's entry point: a NOP that the runner hooks, then the
// RETF N that takes the call's arguments off the stack.
constexpr std::uint16_t EntrySize = 4;

std::vector<std::uint8_t> EntryPoints()
{
    std::vector<std::uint8_t> code;
    for (const ServedCall& call : ServedCalls) {
        code.insert(code.end(), {0x90, 0xCA, static_cast<std::uint8_t>(call.argumentBytes),
                                 static_cast<std::uint8_t>(call.argumentBytes >> 8)});
    }
    return code;
}

struct Loaded {
    Targets targets;
    std::uint16_t environment;
};

Loaded Load(Machine& machine, Program& program, const Environment& environment)
{
    std::vector<std::uint8_t> entries = EntryPoints();
    Loaded loaded{};
    loaded.targets.callSelector = machine.AddSegment(entries.size(), Machine::Kind::Code);
    loaded.targets.callEntrySize = EntrySize;
    machine.Load(loaded.targets.callSelector, entries);
    loaded.environment = machine.AddSegment(environment.bytes.size(), Machine::Kind::Data);
    machine.Load(loaded.environment, environment.bytes);

    for (const Segment& segment : program.segments)
        loaded.targets.segmentSelectors.push_back(machine.AddSegment(
            segment.memory.size(), segment.data ? Machine::Kind::Data : Machine::Kind::Code));
    Relocate(program, loaded.targets);
    for (std::size_t i = 0; i < program.segments.size(); ++i)
        machine.Load(loaded.targets.segmentSelectors[i], program.segments[i].memory);
    return loaded;
}

// --- 4. Start and run ---------------------------------------------------------------

StartRegisters Registers(const Program& program, const Loaded& loaded,
                         const Environment& environment)
{
    const std::vector<std::uint16_t>& selectors = loaded.targets.segmentSelectors;
    std::size_t top = program.segments[program.stackSegment - 1].memory.size();
    StartRegisters start{};
    start.code = {selectors[program.codeSegment - 1], program.ip};
    // SP 0 is the top of the automatic data segment, 64 KiB wrapping to 0.
    start.stack = {selectors[program.stackSegment - 1],
                   program.sp != 0 ? program.sp : static_cast<std::uint16_t>(top)};
    start.ds = selectors[program.autoData - 1];
    start.ax = loaded.environment;
    start.bx = environment.commandLine;
    start.cx = program.autoDataSize;
    return start;
}

// What the loader refuses is said of the file.
template <typename Step> auto OfFile(const std::string& path, Step step)
{
    try {
        return step();
    } catch (Failure& failure) {
        if (failure.status == FileRefused)
            failure.message = path + ": " + failure.message;
        throw;
    }
}

int Run(int argc, char** argv)
{
    Options options = ReadOptions(argc, argv);
    Program program =
        OfFile(options.program, [&] { return ReadProgram(ReadFile(options.program)); });
    BYTE mode = 1;
    if (!hosted::ReadModeSetting(std::getenv(hosted::ModeVariable), &mode)) {
        // In the words of build/zorvelin, and with the line end of the
        // program whose output this stands in for.
        WriteWithLineEnds(hosted::BadModeLine, sizeof hosted::BadModeLine - 1,
                          [](const char* piece, USHORT count) {
                              WriteStandardOutput(piece, count);
                              return true;
                          });
        return 1;
    }
    // Output to a closed pipe must not end the run halfway.
    std::signal(SIGPIPE, SIG_IGN);

    Environment environment = BuildEnvironment(options);
    Machine machine;
    Loaded loaded = OfFile(options.program, [&] { return Load(machine, program, environment); });
    machine.SetCallSegment(loaded.targets.callSelector, EntrySize,
                           [&](unsigned entry) { ServeCall(machine, entry, mode); });
    return machine.Run(Registers(program, loaded, environment), InstructionLimit);
}

} // namespace

} // namespace os2run

int main(int argc, char** argv)
{
    try {
        return os2run::Run(argc, argv);
    } catch (const os2run::Failure& failure) {
        std::fprintf(stderr, "os2run: %s\n", failure.message.c_str());
        return failure.status;
    }
}

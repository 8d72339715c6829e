// SPDX-License-Identifier: MIT
// Helpers for tests that work on real files: a scratch folder removed
// afterwards, file stamps, and runs of programs.
#ifndef ZORVELIN_HOST_TREE_H
#define ZORVELIN_HOST_TREE_H

#include "tests/support/ini_texts.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace host {

class Tree {
  public:
    Tree();
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::filesystem::path& Root() const
    {
        return root_;
    }
    std::filesystem::path operator/(const std::string& relative) const
    {
        return root_ / relative;
    }

    // Writes a file, making the folders on the way.
    void Write(const std::string& relative, const std::string& data) const;
    std::string Read(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    // The names in a folder, sorted.
    std::vector<std::string> List(const std::string& relative) const;

  private:
    std::filesystem::path root_;
};

// Last-access and last-write times of a file.
struct Stamps {
    timespec access;
    timespec write;
};
Stamps StampsOf(const std::filesystem::path& file);
void SetStamps(const std::filesystem::path& file, const Stamps& stamps);
// A local time as a timespec, with the given nanoseconds.
timespec LocalTime(int year, int month, int day, int hour, int minute, int second,
                   long nanoseconds);
// The time as the packed form holds it: whole seconds, rounded down to even.
timespec ToTwoSeconds(timespec time);
// Nanoseconds since the epoch: comparable, and readable in a failure.
long long Nanoseconds(const timespec& time);

// An installation in the folder dir of tree, set up for DOS: SYSTEM.INI
// as IniInDos, SYSTEM\DOS\ and SYSTEM\OS2\ with their three mode files
// (each holding "<system> <name>", some stored in capitals), and in
// SYSTEM\ the DOS gdi.exe (stored as GDI.EXE) and user.exe, but no
// mouse.drv. Every file has its own old stamps.
using ini_texts::IniInDos;
using ini_texts::IniInOs2;
void WriteInstallation(const Tree& tree, const std::string& dir);

struct RunResult {
    int status;
    std::string output;
    int starts = 1; // 2 when the host failed to start the program the first time
};

// Runs executable with exactly these arguments, argument 0 first (an empty
// list starts it with no arguments at all), and this environment, in the
// folder cwd; returns its exit status and what it wrote to standard output.
RunResult Spawn(const std::string& executable, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, const std::filesystem::path& cwd);
// What a started child writes to the read end output of its pipe (the
// write end closed here), to its end, and the child's exit status (-1 when
// a signal ended it). Closes output.
RunResult OutputAndStatus(pid_t child, int output);

// The host the end-to-end tests run the built program on. A test binary
// links one runner: runner_posix.cpp for build/zorvelin on this host,
// runner_wine.cpp for build/windows/zorvelin.exe under Wine, runner_image.cpp
// for build/zorvelin on the case's folder made into a disk image. The tests are
// the same; what differs between the hosts is asked of these.

// Runs the program with exactly these arguments, argument 0 first (an
// empty list starts it with no arguments at all), in the folder cwd, with
// ZORVELIN_MODE set to mode unless there is none. The executable is the
// built program unless another is named.
RunResult RunProgram(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
                     const std::optional<std::string>& mode,
                     const std::filesystem::path& executable = {});

// What the file system the program works on can hold, as the runner shows
// it: a case that needs what it cannot hold is skipped there.
enum class Capability {
    Links,           // symbolic and hard links
    LongNames,       // names beyond 8.3: longer, with spaces, or two differing in case
    ImmutableFiles,  // files the host refuses to replace
    ProgramInside,   // the program started from a folder of the installation
    PathsAsTyped,    // a path reaches the program as the case typed it
    Temporaries,     // a replacement written first to a file of its own
    ExactWriteTimes, // else to the 2 seconds of the packed form
    AccessTimes,     // else the day only
    CaseOfNewNames,  // a new file keeps the case of its name, else capitals
    ServedImages,    // qcow2 and VHDX images, through qemu-nbd
    LinksSeen,       // the program sees a link as a link (Wine shows it as its target)
    ChildProcess,    // the program runs as the test's child: its limits and tracer hold
};
bool Can(Capability capability);

// A last-write time as the program's file system holds it.
timespec Stored(timespec write);
// A file's stamps as a copy or a rewrite of it keeps them.
Stamps Kept(const Stamps& stamps);
// The name a file the program creates is given.
std::string Created(const std::string& name);

// The built program.
std::filesystem::path Program();

// The file name the program has on its host, for a copy started by it.
std::string ProgramFileName();

// A file's path as the program sees it on its host.
std::string NativePath(const std::filesystem::path& file);

// A disk image's path as the program names it in its own lines about the
// image: as the host has it on POSIX; in capitals on Windows, as the path
// the image was reached by.
std::string ImageName(const std::filesystem::path& image);

// Text as the program writes it on its host: each line feed as the host's
// line ending.
std::string Lines(const std::string& text);

// Text with each line feed as CR LF, the line ending of DOS, OS/2 and
// Windows.
std::string WithCrLf(const std::string& text);

} // namespace host

#endif

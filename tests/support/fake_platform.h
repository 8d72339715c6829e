// SPDX-License-Identifier: MIT
// A test double of the platform layer: files in memory, standard output
// captured, every file call recorded, and one call made to fail on a
// countdown, so that each call site of the switcher can be hit in turn.
#ifndef ZORVELIN_FAKE_PLATFORM_H
#define ZORVELIN_FAKE_PLATFORM_H

#include "platform/platform.h"

#include <map>
#include <string>
#include <vector>

namespace fake {

struct File {
    std::string data;
    FILESTATUS status{};
    bool readOnly = false;
};

enum class Fault {
    Error,      // the call fails with an error code (a write after half its bytes)
    Uncounted,  // a write fails after half its bytes and reports none written
    ShortWrite, // a write reports success but writes half of its bytes
    ShortRead,  // a read reports success but delivers half of what is there
};

// One counted file call: what it was, on which file, how many bytes it
// moved (a read: delivered; a write: asked for) and whether it failed.
struct FileCall {
    std::string operation; // "DosOpen", "DosRead", ...
    std::string path;
    bool writable = false; // the handle (or the open) is for writing
    std::size_t bytes = 0;
    bool failed = false;
};

struct Platform {
    BYTE mode = 1;
    std::map<std::string, File> files; // keyed by the path exactly as passed
    std::string output;
    std::vector<std::string> calls; // e.g. "DosRead 16384 -> 16384"

    // The failAt-th file call (1-based) fails; 0 fails none. A ShortWrite
    // or an Uncounted hits only a write and a ShortRead only a read: any
    // other call counts but does not fail.
    int failAt = 0;
    Fault fault = Fault::Error;
    bool sticky = false; // every file call from failAt on fails
    int fileCalls = 0;
    bool injected = false;
    std::vector<FileCall> fileCallLog; // every counted call, in order

    // A run that makes more file calls than this is ended (status -1) as a
    // run that would not stop; 0 sets no limit.
    int callLimit = 0;
    bool runaway = false;
};

// The platform the calls go to; reset by each Run.
Platform& Current();

struct RunResult {
    int status;
    std::string output;
};

// Runs the whole switcher with these arguments (argument 0 first) and
// returns its exit status, whether it ended through DosExit or returned.
RunResult Run(Platform& platform, const std::vector<std::string>& arguments);

// Runs one phase that may end the process; returns the exit status, or -1
// when the phase returned.
int RunPhase(Platform& platform, void (*phase)());

// An installation at C:\ENV in DOS mode, with both sets of mode files
// (each "<system> <name>") and the DOS set active in SYSTEM\.
Platform Installation(BYTE mode);

// How many handles are open at the moment.
std::size_t OpenHandles();

// A FILESTATUS whose stamps all read as the given packed date and time.
FILESTATUS Stamped(USHORT date, USHORT time);

} // namespace fake

#endif

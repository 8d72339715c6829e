// SPDX-License-Identifier: MIT
// Process start-up on a POSIX host: the machine mode from the environment,
// argument 0, and the hand-over to the switcher.
//
// May assume: a Linux-style /proc/self/exe names the running executable.
// The standard descriptors are open (on /dev/null where the caller closed
// them) before anything else is.
// This host has no machine mode of its own; ZORVELIN_MODE stands for it.
// Besides it, the program reads PATH and TMPDIR, for qemu-nbd, and TZ,
// through the C library's time conversions.
#include "platform/hosted/mode_setting.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platform/posix/qemu_nbd.h"
#include "switcher/switcher.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

BYTE Mode = 1; // a POSIX host runs in protected mode

// The C library looks TZ up in the environment at every conversion to or
// from a stamp, going through every variable: once ZORVELIN_MODE is read,
// the environment is cut down to TZ alone, so that a large one costs
// nothing. With TZ unset the GNU C library checks its zone file again at
// every conversion; named, the file is read once, and both mean the same
// zone. Other C libraries read the default zone once anyway.
char* OwnEnvironment[2];

void KeepOnlyTimeZone()
{
    char* zone = nullptr;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (strncmp(*entry, "TZ=", 3) == 0) {
            zone = *entry;
            break;
        }
    }
#ifdef __GLIBC__
    static char DefaultZone[] = "TZ=:/etc/localtime";
    if (zone == nullptr)
        zone = DefaultZone;
#endif
    OwnEnvironment[0] = zone;
    environ = OwnEnvironment;
}

char OwnPath[PATH_MAX];
char* OwnArguments[] = {OwnPath, nullptr};

// A standard descriptor the caller left closed would be the next file the
// program opens: its messages would go into an image, and a socket could
// become standard input. /dev/null takes each such place first (open gives
// the lowest free descriptor, and the ones below are open by then).
void FillStandardDescriptors()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) < 0 && open("/dev/null", O_RDWR | O_NOCTTY) != descriptor)
            _exit(127); // no safe place for it, and nothing opened yet
    }
}

} // namespace

USHORT DosGetMachineMode(BYTE* mode)
{
    *mode = Mode;
    return NO_ERROR;
}

int main(int argc, char** argv)
{
    FillStandardDescriptors();
    if (!hosted::ReadModeSetting(getenv(hosted::ModeVariable), &Mode)) {
        WriteStandardOutput(hosted::BadModeLine, sizeof hosted::BadModeLine - 1);
        return 1;
    }
    // A message to a closed pipe must not end the run halfway; nor a write
    // past a file size limit, which fails as on a full disk instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // The strings stay where they are when environ is cut down.
    posix::KeepServerSettings(getenv("PATH"), getenv("TMPDIR"));
    KeepOnlyTimeZone();

    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') {
        ssize_t length = readlink("/proc/self/exe", OwnPath, sizeof OwnPath - 1);
        OwnPath[length > 0 ? length : 0] = '\0';
        argc = 1;
        argv = OwnArguments;
    }
    // The switcher uppercases the path it is given; the lookup tries the
    // user's own spelling of each name first.
    posix::KeepTypedPath(argv[argc == 2 ? 1 : 0]);
    DosExit(EXIT_PROCESS, static_cast<USHORT>(SwitcherMain(argc, argv)));
}

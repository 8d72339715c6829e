// Process start-up on a POSIX host: the machine mode from the environment,
// argument 0, and the hand-over to the switcher.
//
// May assume: a Linux-style /proc/self/exe names the running executable.
// This host has no machine mode of its own; ZORVELIN_MODE stands for it,
// and it is the only environment variable the program reads. Under the GNU
// C library an unset TZ is given its default zone file by name, before any
// stamp is converted.
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "switcher/switcher.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

BYTE Mode = 1; // a POSIX host runs in protected mode

bool ReadModeSetting()
{
    const char* setting = getenv("ZORVELIN_MODE");
    if (setting == nullptr)
        return true;
    if (strcmp(setting, "dos") == 0)
        Mode = 0;
    else if (strcmp(setting, "os2") == 0)
        Mode = 1;
    else
        return false;
    return true;
}

// With TZ unset the GNU C library checks its zone file again at every
// conversion to a stamp; named, the file is read once. Both mean the same
// zone, and a TZ that is set, even empty, is left as it is. Other C
// libraries read the default zone once anyway, and setting a variable
// would cost them an allocation.
void NameTimeZone()
{
#ifdef __GLIBC__
    setenv("TZ", ":/etc/localtime", 0);
#endif
}

char OwnPath[PATH_MAX];
char* OwnArguments[] = {OwnPath, nullptr};

} // namespace

USHORT DosGetMachineMode(BYTE* mode)
{
    *mode = Mode;
    return NO_ERROR;
}

int main(int argc, char** argv)
{
    static const char BadMode[] = "ZORVELIN_MODE must be dos or os2\n";
    if (!ReadModeSetting()) {
        WriteStandardOutput(BadMode, sizeof BadMode - 1);
        return 1;
    }
    // A message to a closed pipe must not end the run halfway.
    signal(SIGPIPE, SIG_IGN);
    NameTimeZone();

    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') {
        ssize_t length = readlink("/proc/self/exe", OwnPath, sizeof OwnPath - 1);
        OwnPath[length > 0 ? length : 0] = '\0';
        argc = 1;
        argv = OwnArguments;
    }
    // The switcher uppercases the path it is given; the lookup tries the
    // user's own spelling of each name first.
    posix::KeepTypedPath(argv[argc == 2 ? 1 : 0]);
    return SwitcherMain(argc, argv);
}

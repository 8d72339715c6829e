// SPDX-License-Identifier: MIT
// Links the switcher with nothing but this stub platform: no C library, no
// C++ runtime, no start files. The program is never run; the link is the
// check that the switcher needs nothing beyond the platform header.
#include "platform/platform.h"
#include "switcher/switcher.h"

USHORT DosGetMachineMode(BYTE* mode)
{
    *mode = 1;
    return ERROR_INVALID_FUNCTION;
}

USHORT DosOpen(const char*, HFILE*, USHORT*, ULONG, USHORT, USHORT, USHORT, ULONG)
{
    return ERROR_INVALID_FUNCTION;
}

USHORT DosRead(HFILE, void*, USHORT, USHORT* bytesRead)
{
    *bytesRead = 0;
    return ERROR_INVALID_FUNCTION;
}

USHORT DosWrite(HFILE, const void*, USHORT, USHORT* bytesWritten)
{
    *bytesWritten = 0;
    return ERROR_INVALID_FUNCTION;
}

USHORT DosClose(HFILE)
{
    return ERROR_INVALID_FUNCTION;
}

USHORT DosQFileInfo(HFILE, USHORT, FILESTATUS*, USHORT)
{
    return ERROR_INVALID_FUNCTION;
}

USHORT DosSetFileInfo(HFILE, USHORT, const FILESTATUS*, USHORT)
{
    return ERROR_INVALID_FUNCTION;
}

void DosExit(USHORT, USHORT)
{
    for (;;) {
    }
}

void WriteStandardOutput(const char*, USHORT) {}

extern "C" void _start()
{
    static char name[] = "ZORVELIN";
    static char* arguments[] = {name, nullptr};
    DosExit(EXIT_PROCESS, static_cast<USHORT>(SwitcherMain(1, arguments)));
}

// SPDX-License-Identifier: MIT
// Holds a file open as another Windows program would, for the tests that
// the Windows program refuses an image in use: run under Wine in the tests'
// session as "wine_hold FILE READY RELEASE [shared-lock|as-a-run]". Opens
// FILE for reading, sharing reading and writing (as a viewer does), with
// shared-lock also takes a shared lock on the whole file, with as-a-run
// opens it for writing too, sharing deleting as well (as a run of the
// program holds its temporary), writes "held"
// into the existing file READY, and keeps FILE open until RELEASE exists,
// or at most a minute. Ends with 0, or 1 when FILE cannot be opened or
// locked.
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    const bool locked = argc == 5 && lstrcmpA(argv[4], "shared-lock") == 0;
    const bool asARun = argc == 5 && lstrcmpA(argv[4], "as-a-run") == 0;
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | (asARun ? FILE_SHARE_DELETE : 0);
    HANDLE held = CreateFileA(argv[1], GENERIC_READ | (asARun ? GENERIC_WRITE : 0), sharing,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    OVERLAPPED from{};
    if (locked && !LockFileEx(held, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &from))
        return 1;
    HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (ready != INVALID_HANDLE_VALUE) {
        WriteFile(ready, "held", 4, &written, nullptr);
        CloseHandle(ready);
    }
    for (int wait = 0; wait < 1200 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES;
         ++wait)
        Sleep(50);
    CloseHandle(held);
    return 0;
}

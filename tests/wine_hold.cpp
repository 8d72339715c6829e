// Holds a file open as another Windows program would, for the tests that
// the Windows program refuses an image in use: run under Wine in the tests'
// session as "wine_hold FILE READY RELEASE [shared-lock]". Opens FILE for
// reading, sharing reading and writing (as a viewer does), with
// shared-lock also takes a shared lock on the whole file, writes "held"
// into the existing file READY, and keeps FILE open until RELEASE exists,
// or at most a minute. Ends with 0, or 1 when FILE cannot be opened or
// locked.
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    OVERLAPPED from{};
    if (argc == 5 && !LockFileEx(held, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &from))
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

// SPDX-License-Identifier: MIT
// Starts a Windows program with exactly the command line the tests give it,
// which Wine's own start-up cannot do: it puts the executable's full path
// first. Run under Wine by the tests' Windows runner (runner_wine.cpp).
//
// Takes the program's path from ZORVELIN_START_PROGRAM and its command line
// from ZORVELIN_START_LINE, removes both from the environment the program
// inherits, hands it this process's standard handles and ends with its exit
// status (127 when it cannot be started). Once the system has started the
// program, it writes "started" into the existing file ZORVELIN_START_MARK,
// so that the runner can tell a start that failed from a program that ran
// and failed.
#include <windows.h>

namespace {

char Program[MAX_PATH];
char Line[32768];
char Mark[MAX_PATH];

bool Take(const char* name, char* value, DWORD capacity)
{
    SetLastError(0);
    DWORD length = GetEnvironmentVariableA(name, value, capacity);
    SetEnvironmentVariableA(name, nullptr);
    return length < capacity && (length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND);
}

} // namespace

int main()
{
    if (!Take("ZORVELIN_START_PROGRAM", Program, sizeof Program) ||
        !Take("ZORVELIN_START_LINE", Line, sizeof Line) ||
        !Take("ZORVELIN_START_MARK", Mark, sizeof Mark))
        return 127;
    // Opened before the start: once the program runs, only the write is left.
    HANDLE mark =
        CreateFileA(Mark, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark == INVALID_HANDLE_VALUE)
        return 127;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(Program, Line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started))
        return 127;
    DWORD written = 0;
    WriteFile(mark, "started", 7, &written, nullptr);
    CloseHandle(mark);
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 127;
    GetExitCodeProcess(started.hProcess, &status);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return static_cast<int>(status);
}

// SPDX-License-Identifier: MIT
// Process start-up on a Windows host: the machine mode from the
// environment, the arguments from the raw command line, and the hand-over
// to the switcher.
//
// May assume: the system hands the program one command line of at most
// 32,767 characters, whose first string is the name the program was started
// by, as the starting process wrote it. This host has no machine mode of its
// own; ZORVELIN_MODE stands for it, and it is the only environment variable
// the program reads.
#include "platform/command_string/command_line.h"
#include "platform/hosted/mode_setting.h"
#include "platform/windows/win32.h"
#include "switcher/switcher.h"

namespace {

BYTE Mode = 1; // a Windows host runs in protected mode

// ZORVELIN_MODE's setting, when it is set and short enough to be either
// mode's name.
bool ReadModeVariable()
{
    char setting[8];
    SetLastError(NO_ERROR);
    DWORD length = GetEnvironmentVariableA(hosted::ModeVariable, setting, sizeof setting);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return hosted::ReadModeSetting(nullptr, &Mode);
    if (length >= sizeof setting)
        return false; // longer than either value
    setting[length] = '\0';
    return hosted::ReadModeSetting(setting, &Mode);
}

constexpr unsigned LineCapacity = 32768;

// The split command line: a store one byte longer than the longest line,
// and as many pointers as the splitter can ever need for it.
char Store[LineCapacity + 1];
char* Arguments[LineCapacity / 2 + 2];

char OwnPath[LineCapacity];
char* OwnArguments[] = {OwnPath, nullptr};

// A standard output handle that names nothing (a caller that handed a
// handle it did not let the program inherit) could come to name the next
// file the program opens, and the messages would go into an image: it is
// dropped before anything is opened.
void DropStaleStandardOutput()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    SetLastError(NO_ERROR);
    if (GetFileType(out) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE)
        SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
}

} // namespace

USHORT DosGetMachineMode(BYTE* mode)
{
    *mode = Mode;
    return NO_ERROR;
}

int main()
{
    DropStaleStandardOutput();
    if (!ReadModeVariable()) {
        WriteStandardOutput(hosted::BadModeLine, sizeof hosted::BadModeLine - 1);
        return 1;
    }

    const char* line = GetCommandLineA();
    auto length = static_cast<unsigned>(lstrlenA(line));
    if (length >= LineCapacity)
        length = LineCapacity - 1;
    int count = SplitCommandLine(line, length, Store, sizeof Store, Arguments,
                                 static_cast<int>(sizeof Arguments / sizeof Arguments[0]));
    char** arguments = Arguments;
    // An empty first string: the executable's own full path stands for it.
    if (count < 1 || Arguments[0][0] == '\0') {
        DWORD got = GetModuleFileNameA(nullptr, OwnPath, sizeof OwnPath);
        OwnPath[got < sizeof OwnPath ? got : 0] = '\0';
        count = 1;
        arguments = OwnArguments;
    }
    return SwitcherMain(count, arguments);
}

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
#include "platform/windows/win32.h"
#include "switcher/switcher.h"

namespace {

BYTE Mode = 1; // a Windows host runs in protected mode

bool Same(const char* a, const char* b)
{
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

bool ReadModeSetting()
{
    char setting[8];
    SetLastError(NO_ERROR);
    DWORD length = GetEnvironmentVariableA("ZORVELIN_MODE", setting, sizeof setting);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return true;
    if (length >= sizeof setting)
        return false; // longer than either value
    setting[length] = '\0';
    if (Same(setting, "dos"))
        Mode = 0;
    else if (Same(setting, "os2"))
        Mode = 1;
    else
        return false;
    return true;
}

constexpr unsigned LineCapacity = 32768;

// The split command line: a store one byte longer than the longest line,
// and as many pointers as the splitter can ever need for it.
char Store[LineCapacity + 1];
char* Arguments[LineCapacity / 2 + 2];

char OwnPath[LineCapacity];
char* OwnArguments[] = {OwnPath, nullptr};

} // namespace

USHORT DosGetMachineMode(BYTE* mode)
{
    *mode = Mode;
    return NO_ERROR;
}

int main()
{
    static const char BadMode[] = "ZORVELIN_MODE must be dos or os2\n";
    if (!ReadModeSetting()) {
        WriteStandardOutput(BadMode, sizeof BadMode - 1);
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

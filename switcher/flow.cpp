// SPDX-License-Identifier: MIT
// The program's entry and flow: the MachineMode, the SYSTEM.INI path from
// the command line, the phases in their fixed order and the exit status.
#include "switcher/message.h"
#include "switcher/switcher.h"
#include "switcher/text.h"

BYTE MachineMode;
char IniPath[PathCapacity];
char TargetPath[PathCapacity];
char TransferBuffer[TransferCapacity];

static const char ProgramName[] = "ZORVELIN";
static const char IniName[] = "SYSTEM.INI";

void EndProcess(USHORT status)
{
    DosExit(EXIT_PROCESS, status);
}

void PrintUsage()
{
    PrintMessage("Usage: zorvelin [path\\system.ini]");
    PrintMessage("       Changes SYSTEM.INI to use the appropriate display driver");
    PrintMessage("       and copies appropriate files for DOS or OS/2.");
    PrintMessage("       NOTE: The path is only needed if running in DOS from");
    PrintMessage("             a different directory.");
    EndProcess(1);
}

[[noreturn]] static void RefuseLongPath(const char* path)
{
    PrintMessage("%s: path too long", path);
    EndProcess(1);
}

// Copies a command-line text into IniPath, uppercased, or ends the run when
// it does not fit.
static void TakeIntoIniPath(const char* text)
{
    if (!PlaceText(IniPath, PathCapacity, 0, text))
        RefuseLongPath(text);
    UppercaseText(IniPath);
}

void LocateIni(int argumentCount, char** arguments)
{
    if (argumentCount == 1) {
        TakeIntoIniPath(arguments[0]);
        int name = FindText(IniPath, ProgramName);
        // Without its own name in it, the path tells nothing about where
        // SYSTEM.INI is: the executable was renamed.
        if (name == NotFound)
            PrintUsage();
        if (!PlaceText(IniPath, PathCapacity, static_cast<USHORT>(name), IniName))
            RefuseLongPath(arguments[0]);
        return;
    }
    if (argumentCount == 2) {
        TakeIntoIniPath(arguments[1]);
        if (FindText(IniPath, IniName) == NotFound)
            PrintUsage();
        return;
    }
    PrintUsage();
}

int SwitcherMain(int argumentCount, char** arguments)
{
    DosGetMachineMode(&MachineMode);
    LocateIni(argumentCount, arguments);
    LoadIniImage();
    SwitchOutcome outcome = SwitchDisplayKeys();
    if (outcome == SetForOs2 || outcome == SetForDos)
        WriteIniImage();
    // The INI work is finished here: the copies reuse the TransferBuffer.
    // A failed copy is reported but does not change the exit status.
    CopyModeFiles();
    return 0;
}

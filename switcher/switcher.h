// The mode switcher: its shared buffers, the MachineMode and its phases, in
// the order the flow runs them.
//
// All state is static and lives as long as the process. The TransferBuffer
// holds the INI image until the write-back is done and is then reused for
// every chunk of the mode-file copies; IniPath holds the SYSTEM.INI path
// and is then reused for the source path of each mode file.
#ifndef ZORVELIN_SWITCHER_H
#define ZORVELIN_SWITCHER_H

#include "platform/platform.h"

constexpr USHORT PathCapacity = 128; // 127 characters and a NUL terminator
constexpr USHORT TransferCapacity = 16384;

extern BYTE MachineMode; // 0: real mode (DOS), 1: protected mode (OS/2)
extern char IniPath[PathCapacity];
extern char TargetPath[PathCapacity];
extern char TransferBuffer[TransferCapacity];
extern USHORT IniImageLength; // bytes of the image in TransferBuffer
extern FILESTATUS IniStatus;  // SYSTEM.INI's stamps, from load to write-back

enum SwitchOutcome {
    SetForOs2,
    AlreadyDos,
    SetForDos,
    AlreadyOs2,
    NoParkedKey,
};

// The whole run: returns the exit status of a completed run. Fatal errors
// end the process through EndProcess instead.
int SwitcherMain(int argumentCount, char** arguments);

[[noreturn]] void EndProcess(USHORT status);

void LocateIni(int argumentCount, char** arguments);
[[noreturn]] void PrintUsage();

void LoadIniImage();
void WriteIniImage();

SwitchOutcome SwitchDisplayKeys();

int CopyModeFiles();
void CopyModeFile(const char* name, USHORT sourceTail, USHORT targetTail);

#endif

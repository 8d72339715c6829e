// SPDX-License-Identifier: MIT
// The mode switcher: its shared buffers, the MachineMode and its phases, in
// the order the flow runs them.
//
// All state is static and lives as long as the process. The TransferBuffer
// holds the INI text until the write-back is done and is then reused for
// every chunk of the mode-file copies; IniPath holds the SYSTEM.INI path
// and is then reused for the source path of each mode file.
#ifndef ZORVELIN_SWITCHER_H
#define ZORVELIN_SWITCHER_H

#include "platform/platform.h"

constexpr USHORT PathCapacity = 128; // 127 characters and a NUL terminator
constexpr USHORT TransferCapacity = 16384;

// How the program opens files: an existing one for reading, and for
// writing one that replaces the file there or is created. SYSTEM.INI is
// written in place, opened as it exists: the switch never changes its
// length, so it is never cut. Other processes may open SYSTEM.INI
// meanwhile, but nobody may write a mode file while it is copied: the
// system then refuses a replace of the target that would cut its own
// source through another name of the same file.
constexpr USHORT OpenExistingFlags = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS; // 0x0001
constexpr USHORT ReadMode = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;                    // 0x0040
constexpr USHORT SourceMode = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY;                 // 0x0020
constexpr USHORT ReplaceFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS; // 0x0012
constexpr USHORT WriteMode = OPEN_SHARE_DENYNONE | OPEN_ACCESS_WRITEONLY;                  // 0x0041

extern BYTE MachineMode; // 0: real mode (DOS), 1: protected mode (OS/2)
extern char IniPath[PathCapacity];
extern char TargetPath[PathCapacity];
extern char TransferBuffer[TransferCapacity];
extern USHORT IniTextLength; // bytes of SYSTEM.INI's text in TransferBuffer
extern FILESTATUS IniStatus; // SYSTEM.INI's stamps, from load to write-back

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
// Puts the bytes that SwitchDisplayKeys overwrote back into the text and
// returns the length of the text's head that holds them (0 when it
// changed nothing).
USHORT UndoKeySwitch();

void CopyModeFiles();
void CopyModeFile(const char* name, USHORT sourceTail, USHORT targetTail);

#endif

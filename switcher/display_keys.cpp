// SPDX-License-Identifier: MIT
// The display-key switch: from the first two "display." texts in the INI
// INI text and the MachineMode, decide what the installation needs and
// exchange the two key names by overwriting five bytes of the text. The
// bytes it overwrites are kept, so that a failed write-back can put them
// back.
//
// Only the text counts, not the line or section it stands on. A key's
// suffix is the three bytes behind its period; a suffix byte past the end
// of the text holds no "o" and is never written.
#include "switcher/message.h"
#include "switcher/switcher.h"
#include "switcher/text.h"

static const char KeyText[] = "display.";
static constexpr USHORT SuffixOffset = sizeof KeyText - 1;

static char SuffixByte(int key, USHORT offset)
{
    USHORT at = static_cast<USHORT>(key + offset);
    return at < IniTextLength ? TransferBuffer[at] : '\0';
}

// The bytes of the text the switch overwrote, and where they were.
struct ChangedByte {
    USHORT at;
    char old;
};
static ChangedByte Changed[5];
static USHORT ChangedCount;

static void SetSuffixByte(int key, USHORT offset, char c)
{
    USHORT at = static_cast<USHORT>(key + offset);
    if (at >= IniTextLength || TransferBuffer[at] == c)
        return;
    Changed[ChangedCount++] = {at, TransferBuffer[at]};
    TransferBuffer[at] = c;
}

USHORT UndoKeySwitch()
{
    USHORT end = 0;
    for (USHORT i = 0; i < ChangedCount; ++i) {
        TransferBuffer[Changed[i].at] = Changed[i].old;
        if (Changed[i].at >= end)
            end = static_cast<USHORT>(Changed[i].at + 1);
    }
    ChangedCount = 0;
    return end;
}

// Makes parked the active display.drv and renames other to park it under
// the suffix of the system it serves ("os2" or "dos"), writing only the
// bytes that differ in the expected key names.
static void ExchangeKeys(int parked, int other, bool parkAsOs2)
{
    if (parkAsOs2) {
        SetSuffixByte(parked, SuffixOffset + 1, 'r');
        SetSuffixByte(parked, SuffixOffset + 2, 'v');
        SetSuffixByte(other, SuffixOffset, 'o');
        SetSuffixByte(other, SuffixOffset + 1, 's');
        SetSuffixByte(other, SuffixOffset + 2, '2');
    } else {
        SetSuffixByte(parked, SuffixOffset, 'd');
        SetSuffixByte(parked, SuffixOffset + 1, 'r');
        SetSuffixByte(parked, SuffixOffset + 2, 'v');
        SetSuffixByte(other, SuffixOffset + 1, 'o');
        SetSuffixByte(other, SuffixOffset + 2, 's');
    }
}

SwitchOutcome SwitchDisplayKeys()
{
    ChangedCount = 0;
    int first = FindInBytes(TransferBuffer, IniTextLength, 0, KeyText);
    if (first == NotFound) {
        PrintMessage("No display driver found");
        EndProcess(1);
    }
    int second =
        FindInBytes(TransferBuffer, IniTextLength, static_cast<USHORT>(first + 1), KeyText);
    if (second == NotFound) {
        PrintMessage("Only one display driver found");
        EndProcess(1);
    }

    // display.os2: the OS/2 driver is parked.
    bool firstParked = SuffixByte(first, SuffixOffset) == 'o';
    if (firstParked || SuffixByte(second, SuffixOffset) == 'o') {
        if (MachineMode != 1) {
            PrintMessage("TALVORA already in DOS mode");
            return AlreadyDos;
        }
        PrintMessage("Setting %s for OS/2", IniPath);
        ExchangeKeys(firstParked ? first : second, firstParked ? second : first, false);
        return SetForOs2;
    }

    // display.dos: the DOS driver is parked.
    firstParked = SuffixByte(first, SuffixOffset + 1) == 'o';
    if (firstParked || SuffixByte(second, SuffixOffset + 1) == 'o') {
        if (MachineMode != 0) {
            PrintMessage("TALVORA already in OS/2 mode");
            return AlreadyOs2;
        }
        PrintMessage("Setting %s for DOS", IniPath);
        ExchangeKeys(firstParked ? first : second, firstParked ? second : first, true);
        return SetForDos;
    }
    return NoParkedKey;
}

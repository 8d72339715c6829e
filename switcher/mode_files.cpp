// SPDX-License-Identifier: MIT
// The mode-file copy: gdi.exe, user.exe and mouse.drv of the running system
// go from SYSTEM\OS2\ or SYSTEM\DOS\ into SYSTEM\, each target given its
// source's stamps before any data. Each copy stands alone: a failed one is
// reported and the next is tried, and none changes the exit status.
#include "switcher/message.h"
#include "switcher/switcher.h"
#include "switcher/text.h"

static const char* const ModeFiles[] = {"gdi.exe", "user.exe", "mouse.drv"};

// Names the path that would not fit, pieced together from its parts.
static void ReportLongPath(const char* directory, const char* subdirectory, const char* name)
{
    const char* parts[] = {directory, subdirectory, name};
    PrintMessage("%s%s%s: path too long", parts, 3);
}

void CopyModeFiles()
{
    // LocateIni put or found "SYSTEM.INI" in IniPath, so ".INI" is there.
    USHORT cut = static_cast<USHORT>(FindText(IniPath, ".INI"));
    IniPath[cut] = '\0';
    PlaceText(TargetPath, PathCapacity, 0, IniPath); // same capacity: it fits
    const char* suffix = MachineMode != 0 ? "\\OS2\\" : "\\DOS\\";
    if (!PlaceText(IniPath, PathCapacity, cut, suffix)) {
        for (const char* name : ModeFiles)
            ReportLongPath(IniPath, suffix, name);
        return;
    }
    // The source tail lies past the target tail, so the target fits too.
    PlaceText(TargetPath, PathCapacity, cut, "\\");
    for (const char* name : ModeFiles)
        CopyModeFile(name, static_cast<USHORT>(cut + TextLength(suffix)),
                     static_cast<USHORT>(cut + 1));
}

// Writes name at tail, or reports the path that would not fit.
static bool PlaceName(char* path, USHORT tail, const char* name)
{
    if (PlaceText(path, PathCapacity, tail, name))
        return true;
    path[tail] = '\0';
    ReportLongPath(path, "", name);
    return false;
}

// Copies chunk by chunk through the TransferBuffer until a chunk comes up
// short; a failed read or write ends the copy and is reported, and so is a
// copy that ends short of the source's size (a read that delivered less
// than the file still held).
static bool CopyData(HFILE source, HFILE target, ULONG size)
{
    ULONG copied = 0;
    for (;;) {
        USHORT got = 0;
        USHORT code = DosRead(source, TransferBuffer, TransferCapacity, &got);
        if (code != NO_ERROR) {
            PrintMessage("Can't read %s - %d", IniPath, code);
            return false;
        }
        USHORT put = 0;
        code = DosWrite(target, TransferBuffer, got, &put);
        if (code == NO_ERROR && put != got)
            code = ERROR_DISK_FULL;
        if (code != NO_ERROR) {
            PrintMessage("Can't write %s - %d", TargetPath, code);
            return false;
        }
        copied += put;
        if (put == TransferCapacity)
            continue;
        if (copied >= size)
            return true;
        PrintMessage("Can't read %s - %d", IniPath, ERROR_READ_FAULT);
        return false;
    }
}

void CopyModeFile(const char* name, USHORT sourceTail, USHORT targetTail)
{
    if (!PlaceName(IniPath, sourceTail, name) || !PlaceName(TargetPath, targetTail, name))
        return;

    HFILE source = 0;
    HFILE target = 0;
    USHORT action = 0;
    USHORT code =
        DosOpen(IniPath, &source, &action, 0, FILE_NORMAL, OpenExistingFlags, SourceMode, 0);
    if (code != NO_ERROR) {
        PrintMessage("Can't open %s - %d", IniPath, code);
        return;
    }
    // Without the source's stamps and size the copy could be neither
    // stamped nor checked: the target is left as it is.
    FILESTATUS status = {};
    code = DosQFileInfo(source, FIL_STANDARD, &status, sizeof status);
    if (code != NO_ERROR) {
        PrintMessage("Can't read %s - %d", IniPath, code);
        DosClose(source);
        return;
    }
    code = DosOpen(TargetPath, &target, &action, 0, FILE_NORMAL, ReplaceFlags, WriteMode, 0);
    if (code != NO_ERROR) {
        PrintMessage("Can't open %s - %d", TargetPath, code);
        DosClose(source);
        return;
    }
    // The target is empty now: its data go in even when its stamps cannot
    // be set.
    code = DosSetFileInfo(target, FIL_STANDARD, &status, sizeof status);
    if (code != NO_ERROR)
        PrintMessage("Can't set the stamps of %s - %d", TargetPath, code);
    bool copied = CopyData(source, target, status.cbFile);
    DosClose(source);
    code = DosClose(target);
    if (copied && code != NO_ERROR)
        PrintMessage("Can't write %s - %d", TargetPath, code);
}

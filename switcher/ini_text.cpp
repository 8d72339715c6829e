// SPDX-License-Identifier: MIT
// SYSTEM.INI as one text: loaded whole (up to the TransferBuffer's size)
// with its stamps, and written back in place over the file with those
// stamps set again. The file is never parsed into sections or lines.
#include "switcher/message.h"
#include "switcher/switcher.h"

USHORT IniTextLength;
FILESTATUS IniStatus;

void LoadIniImage()
{
    HFILE file = 0;
    USHORT action = 0;
    USHORT opened =
        DosOpen(IniPath, &file, &action, 0, FILE_NORMAL, OpenExistingFlags, ReadMode, 0);
    if (opened != NO_ERROR) {
        if (opened != ERROR_ALREADY_REPORTED)
            PrintMessage("%s: file not found", IniPath);
        EndProcess(1);
    }
    // The stamps are needed for the write-back, and the size tells whether
    // the read delivered the whole file (or a full text of a longer one):
    // a text cut short would cut the file when it is written back.
    USHORT count = 0;
    USHORT code = DosQFileInfo(file, FIL_STANDARD, &IniStatus, sizeof IniStatus);
    if (code == NO_ERROR)
        code = DosRead(file, TransferBuffer, TransferCapacity, &count);
    if (code == NO_ERROR && count < TransferCapacity && count < IniStatus.cbFile)
        code = ERROR_READ_FAULT;
    IniTextLength = code == NO_ERROR ? count : 0;
    DosClose(file);
    if (code != NO_ERROR) {
        PrintMessage("Can't read %s - %d", IniPath, code);
        EndProcess(1);
    }
}

static USHORT OpenIniForWriting(HFILE* file)
{
    USHORT action = 0;
    return DosOpen(IniPath, file, &action, 0, FILE_NORMAL, OpenExistingFlags, WriteMode, 0);
}

// Writes the text's first length bytes from the start of the file and
// closes it. A write that fails or comes out short is a failure whatever
// count it reports: a host may have written bytes and report none.
static USHORT WriteHead(HFILE file, USHORT length)
{
    USHORT written = 0;
    USHORT code = DosWrite(file, TransferBuffer, length, &written);
    if (code == NO_ERROR && written != length)
        code = ERROR_DISK_FULL;
    USHORT closed = DosClose(file);
    return code != NO_ERROR ? code : closed;
}

// Whether the file's first length bytes are the text's. A put-back that
// fails where the failed write-back stopped leaves the old bytes whole.
static bool HoldsTextHead(USHORT length)
{
    HFILE file = 0;
    USHORT action = 0;
    if (DosOpen(IniPath, &file, &action, 0, FILE_NORMAL, OpenExistingFlags, ReadMode, 0) !=
        NO_ERROR)
        return false;
    constexpr USHORT PieceSize = 256;
    char piece[PieceSize];
    bool same = true;
    for (USHORT at = 0; same && at < length;) {
        USHORT want = length - at < PieceSize ? static_cast<USHORT>(length - at) : PieceSize;
        USHORT got = 0;
        same = DosRead(file, piece, want, &got) == NO_ERROR && got == want;
        for (USHORT i = 0; same && i < want; ++i)
            same = piece[i] == TransferBuffer[at + i];
        at = static_cast<USHORT>(at + want);
    }
    DosClose(file);
    return same;
}

// After a failed write-back the file may hold any of the switched bytes,
// whatever count the failed write reported: the old bytes go back over the
// whole head the switch changed, from the start of the file.
static void PutBackOldBytes()
{
    USHORT end = UndoKeySwitch();
    if (end == 0)
        return; // the switch changed nothing
    HFILE file = 0;
    USHORT code = OpenIniForWriting(&file);
    if (code == NO_ERROR) {
        // The old bytes get their old stamps again; should that fail, the
        // bytes still go back.
        DosSetFileInfo(file, FIL_STANDARD, &IniStatus, sizeof IniStatus);
        code = WriteHead(file, end);
    }
    if (code != NO_ERROR && !HoldsTextHead(end))
        PrintMessage("Can't put back the old bytes of %s - %d", IniPath, code);
}

void WriteIniImage()
{
    // The switch keeps the file's length, so the text goes over the file
    // in place and nothing is ever cut: a failed or interrupted write
    // leaves old bytes or switched ones, and every byte past a full text
    // of a longer file stays.
    HFILE file = 0;
    USHORT code = OpenIniForWriting(&file);
    if (code != NO_ERROR) {
        PrintMessage("Can't open %s - %d", IniPath, code);
        EndProcess(1);
    }
    code = DosSetFileInfo(file, FIL_STANDARD, &IniStatus, sizeof IniStatus);
    if (code != NO_ERROR)
        PrintMessage("Can't set the stamps of %s - %d", IniPath, code);
    code = WriteHead(file, IniTextLength);
    if (code != NO_ERROR) {
        PrintMessage("Can't write %s - %d", IniPath, code);
        PutBackOldBytes();
        EndProcess(1);
    }
}

// SYSTEM.INI as one image: loaded whole (up to the TransferBuffer's size)
// with its stamps, and written back in place over the file with those
// stamps set again. The file is never parsed into sections or lines.
#include "switcher/message.h"
#include "switcher/switcher.h"

USHORT IniImageLength;
FILESTATUS IniStatus;

void LoadIniImage()
{
    HFILE file = 0;
    USHORT action = 0;
    if (DosOpen(IniPath, &file, &action, 0, FILE_NORMAL, OpenExistingFlags, ReadMode, 0) !=
        NO_ERROR) {
        PrintMessage("%s: file not found", IniPath);
        EndProcess(1);
    }
    // The stamps are needed for the write-back, and the size tells whether
    // the read delivered the whole file (or a full image of a longer one):
    // an image cut short would cut the file when it is written back.
    USHORT count = 0;
    USHORT code = DosQFileInfo(file, FIL_STANDARD, &IniStatus, sizeof IniStatus);
    if (code == NO_ERROR)
        code = DosRead(file, TransferBuffer, TransferCapacity, &count);
    if (code == NO_ERROR && count < TransferCapacity && count < IniStatus.cbFile)
        code = ERROR_READ_FAULT;
    IniImageLength = code == NO_ERROR ? count : 0;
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

// Writes the image's first length bytes from the start of the file and
// closes it. A write that fails or comes out short still counts as done
// once its first needed bytes are in: the bytes past them hold the same
// data already.
static USHORT WriteHead(HFILE file, USHORT length, USHORT needed, USHORT* written)
{
    USHORT code = DosWrite(file, TransferBuffer, length, written);
    if (*written >= needed)
        code = NO_ERROR;
    else if (code == NO_ERROR)
        code = ERROR_DISK_FULL;
    USHORT closed = DosClose(file);
    return code != NO_ERROR ? code : closed;
}

// After a failed write-back the file may hold some of the switched bytes,
// but only within what the failed write reached: the old bytes go back
// over them, again from the start of the file.
static void PutBackOldBytes(USHORT reached)
{
    USHORT end = UndoKeySwitch();
    USHORT needed = reached < end ? reached : end;
    if (needed == 0)
        return; // the failed write changed nothing
    HFILE file = 0;
    USHORT code = OpenIniForWriting(&file);
    if (code == NO_ERROR) {
        // The old bytes get their old stamps again; should that fail, the
        // bytes still go back.
        DosSetFileInfo(file, FIL_STANDARD, &IniStatus, sizeof IniStatus);
        USHORT written = 0;
        code = WriteHead(file, end, needed, &written);
    }
    if (code != NO_ERROR)
        PrintMessage("Can't put back the old bytes of %s - %d", IniPath, code);
}

void WriteIniImage()
{
    // The switch keeps the file's length, so the image goes over the file
    // in place and nothing is ever cut: a failed or interrupted write
    // leaves old bytes or switched ones, and every byte past a full image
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
    USHORT written = 0;
    code = WriteHead(file, IniImageLength, IniImageLength, &written);
    if (code != NO_ERROR) {
        PrintMessage("Can't write %s - %d", IniPath, code);
        PutBackOldBytes(written);
        EndProcess(1);
    }
}

// SYSTEM.INI as one image: loaded whole (up to the TransferBuffer's size)
// with its stamps, and written back over the file with those stamps set
// again. The file is never parsed into sections or lines.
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

void WriteIniImage()
{
    // A full image may be only the head of a longer file: it is written in
    // place, so that every byte past it stays. Anything shorter is the
    // whole file and replaces it.
    USHORT flags = IniImageLength == TransferCapacity ? OpenExistingFlags : ReplaceFlags;
    HFILE file = 0;
    USHORT action = 0;
    USHORT code = DosOpen(IniPath, &file, &action, 0, FILE_NORMAL, flags, WriteMode, 0);
    if (code != NO_ERROR) {
        PrintMessage("Can't open %s - %d", IniPath, code);
        EndProcess(1);
    }
    // Once open for writing the file may be empty already: its data go in
    // even when its stamps cannot be set.
    code = DosSetFileInfo(file, FIL_STANDARD, &IniStatus, sizeof IniStatus);
    if (code != NO_ERROR)
        PrintMessage("Can't set the stamps of %s - %d", IniPath, code);
    USHORT written = 0;
    code = DosWrite(file, TransferBuffer, IniImageLength, &written);
    if (code == NO_ERROR && written != IniImageLength)
        code = ERROR_DISK_FULL;
    USHORT closed = DosClose(file);
    if (code == NO_ERROR)
        code = closed;
    if (code != NO_ERROR) {
        PrintMessage("Can't write %s - %d", IniPath, code);
        EndProcess(1);
    }
}

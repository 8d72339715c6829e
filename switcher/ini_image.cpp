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
    DosQFileInfo(file, FIL_STANDARD, &IniStatus, sizeof IniStatus);
    USHORT count = 0;
    // A failed read leaves an empty image, which has no display driver.
    if (DosRead(file, TransferBuffer, TransferCapacity, &count) != NO_ERROR)
        count = 0;
    IniImageLength = count;
    DosClose(file);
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
    DosSetFileInfo(file, FIL_STANDARD, &IniStatus, sizeof IniStatus);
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

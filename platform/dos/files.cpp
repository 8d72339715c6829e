// SPDX-License-Identifier: MIT
// File services on DOS, through INT 21h.
//
// Sections:
//   1. Stamps set again at the close.
//   2. DosOpen: open (3Dh), extended open or create (6Ch), create (3Ch).
//   3. DosRead, DosWrite, DosClose.
//   4. DosQFileInfo, DosSetFileInfo: the file's date and time (57h).
//
// May assume: DOS 3.0 or later, so the open mode's sharing bits are
// understood. The error codes are DOS's own, returned as the call gives
// them. DOS keeps one stamp per file, the last write: it stands for all
// three stamps of the record, and only it can be set.
#include "platform/bare/closing_stamps.h"
#include "platform/common/file_requests.h"
#include "platform/dos/dos.h"

using dos::CallDos;
using dos::Offset;
using dos::Registers;

// --- 1. Stamps set again at the close ------------------------------------

namespace {

// The last-write stamp set through DosSetFileInfo, set again just before
// the close: some DOS versions give a file that was written the time of
// the close.
struct Stamp {
    USHORT date;
    USHORT time;
};

ClosingStamps<Stamp, 4> AtClose;

USHORT SetStamp(HFILE handle, USHORT date, USHORT time)
{
    Registers r{0x5701, handle, time, date, 0, 0, false};
    CallDos(r);
    return r.carry ? r.ax : NO_ERROR;
}

USHORT Close(HFILE handle)
{
    Registers r{0x3E00, handle, 0, 0, 0, 0, false};
    CallDos(r);
    return r.carry ? r.ax : NO_ERROR;
}

} // namespace

// --- 2. DosOpen ----------------------------------------------------------

namespace {

constexpr USHORT IsDevice = 0x0080; // IOCTL device information: a device, not a file

// Only files are opened: a device name (CON, NUL, ...) would read the
// keyboard or swallow what is written.
USHORT RefuseDevice(HFILE handle)
{
    Registers r{0x4400, handle, 0, 0, 0, 0, false};
    CallDos(r);
    if (r.carry || (r.dx & IsDevice) == 0)
        return NO_ERROR;
    Close(handle);
    return ERROR_ACCESS_DENIED;
}

USHORT OpenFile(const char* fileName, USHORT openFlags, USHORT openMode, USHORT attribute,
                HFILE* handle)
{
    if (openFlags == OPEN_ACTION_OPEN_IF_EXISTS) {
        Registers r{
            static_cast<USHORT>(0x3D00 | (openMode & 0xFF)), 0, 0, Offset(fileName), 0, 0, false};
        CallDos(r);
        *handle = r.ax;
        return r.carry ? r.ax : NO_ERROR;
    }
    // Extended open or create takes the same action flags and mode.
    Registers r{0x6C00, openMode, attribute, openFlags, Offset(fileName), 0, false};
    CallDos(r);
    if (r.carry && r.ax == ERROR_INVALID_FUNCTION &&
        openFlags == (OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS)) {
        // A DOS before 4.0: create, which also truncates a file that exists.
        r = Registers{0x3C00, 0, attribute, Offset(fileName), 0, 0, false};
        CallDos(r);
    }
    *handle = r.ax;
    return r.carry ? r.ax : NO_ERROR;
}

} // namespace

USHORT DosOpen(const char* fileName, HFILE* handle, USHORT* action, ULONG /*size*/,
               USHORT attribute, USHORT openFlags, USHORT openMode, ULONG /*reserved*/)
{
    HFILE opened = 0;
    USHORT code = OpenFile(fileName, openFlags, openMode, attribute, &opened);
    if (code == NO_ERROR)
        code = RefuseDevice(opened);
    if (code != NO_ERROR)
        return code;
    *handle = opened;
    *action = 1; // informational only
    return NO_ERROR;
}

// --- 3. DosRead, DosWrite, DosClose --------------------------------------

namespace {

// One read (3Fh) or write (40h) of the rest.
USHORT Transfer(USHORT function, HFILE handle, USHORT buffer, USHORT count, USHORT* done)
{
    return TransferAll(count, done, [&](USHORT at, USHORT* moved) -> USHORT {
        Registers r{
            function, handle, static_cast<USHORT>(count - at), static_cast<USHORT>(buffer + at), 0,
            0,        false};
        CallDos(r);
        *moved = r.carry ? 0 : r.ax;
        return r.carry ? r.ax : NO_ERROR;
    });
}

} // namespace

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    return Transfer(0x3F00, handle, Offset(buffer), count, bytesRead);
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    // A write of 0 bytes never reaches DOS: it would cut the file there.
    return Transfer(0x4000, handle, Offset(buffer), count, bytesWritten);
}

// A failed re-stamp is no failure of the close: the data are complete.
USHORT DosClose(HFILE handle)
{
    Stamp stamp{};
    if (AtClose.Take(handle, stamp))
        SetStamp(handle, stamp.date, stamp.time);
    return Close(handle);
}

// --- 4. DosQFileInfo, DosSetFileInfo -------------------------------------

namespace {

// The file's length, by a move to its end and back (42h).
USHORT FileLength(HFILE handle, ULONG* length)
{
    Registers here{0x4201, handle, 0, 0, 0, 0, false};
    CallDos(here);
    if (here.carry)
        return here.ax;
    Registers end{0x4202, handle, 0, 0, 0, 0, false};
    CallDos(end);
    if (end.carry)
        return end.ax;
    *length = static_cast<ULONG>(end.dx) << 16 | end.ax;
    Registers back{0x4200, handle, here.dx, here.ax, 0, 0, false};
    CallDos(back);
    return back.carry ? back.ax : NO_ERROR;
}

} // namespace

USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* info, USHORT size)
{
    USHORT checked = CheckInfoRequest(level, size);
    if (checked != NO_ERROR)
        return checked;
    Registers r{0x5700, handle, 0, 0, 0, 0, false};
    CallDos(r);
    if (r.carry)
        return r.ax;
    ULONG length = 0;
    USHORT code = FileLength(handle, &length);
    if (code != NO_ERROR)
        return code;
    *info = FILESTATUS{r.dx, r.cx, r.dx, r.cx, r.dx, r.cx, length, length, FILE_NORMAL};
    return NO_ERROR;
}

USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    USHORT checked = CheckInfoRequest(level, size);
    if (checked != NO_ERROR)
        return checked;
    USHORT date = info->fdateLastWrite;
    USHORT time = info->ftimeLastWrite;
    if (date == 0 && time == 0)
        return NO_ERROR; // no stamp to give
    USHORT code = SetStamp(handle, date, time);
    if (code != NO_ERROR)
        return code;
    return AtClose.Put(handle, Stamp{date, time}) ? NO_ERROR : ERROR_TOO_MANY_OPEN_FILES;
}

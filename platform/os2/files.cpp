// SPDX-License-Identifier: MIT
// File services on OS/2: each operation is the family-API call of the same
// name, its near pointers handed over as far pointers into the data segment.
//
// Sections:
//   1. Stamps set again at the close, and the calls on a handle.
//   2. DosOpen, DosQFileInfo, DosSetFileInfo.
//   3. DosRead, DosWrite, DosClose.
//
// May assume: the program opens at most two files at a time. The error
// codes are the system's own, returned as the call gives them. The system
// opens what the name names, so a device name (CON, NUL) is opened as that
// device: the eight calls of this program cannot tell a device from a file.
#include "platform/bare/closing_stamps.h"
#include "platform/common/file_requests.h"
#include "platform/os2/os2.h"

using os2::CallFamily;
using os2::DataSelector;
using os2::Offset;

// --- 1. Stamps set again at the close, and the calls on a handle -----------

namespace {

ClosingStamps<FILESTATUS, 4> AtClose;

// The two calls that take a handle, a level and a record.
USHORT CallInfo(os2::Call call, HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    const USHORT words[] = {handle, level, DataSelector(), Offset(info), size};
    return CallFamily(call, words, sizeof words / sizeof words[0]);
}

USHORT Close(HFILE handle)
{
    const USHORT words[] = {handle};
    return CallFamily(os2::CallClose, words, 1);
}

} // namespace

// --- 2. DosOpen, DosQFileInfo, DosSetFileInfo ------------------------------

USHORT DosOpen(const char* fileName, HFILE* handle, USHORT* action, ULONG size, USHORT attribute,
               USHORT openFlags, USHORT openMode, ULONG reserved)
{
    using os2::High;
    using os2::Low;
    USHORT ds = DataSelector();
    const USHORT words[] = {ds,           Offset(fileName), ds,         Offset(handle),
                            ds,           Offset(action),   High(size), Low(size),
                            attribute,    openFlags,        openMode,   High(reserved),
                            Low(reserved)};
    return CallFamily(os2::CallOpen, words, sizeof words / sizeof words[0]);
}

USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* info, USHORT size)
{
    return CallInfo(os2::CallQFileInfo, handle, level, info, size);
}

USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    USHORT code = CallInfo(os2::CallSetFileInfo, handle, level, info, size);
    if (code != NO_ERROR)
        return code;
    return AtClose.Put(handle, *info) ? NO_ERROR : ERROR_TOO_MANY_OPEN_FILES;
}

// --- 3. DosRead, DosWrite, DosClose ----------------------------------------

namespace {

// Reads or writes the rest, one call at a time.
USHORT Transfer(os2::Call call, HFILE handle, USHORT buffer, USHORT count, USHORT* done)
{
    return TransferAll(count, done, [&](USHORT at, USHORT* moved) -> USHORT {
        USHORT got = 0;
        USHORT ds = DataSelector();
        const USHORT words[] = {
            handle, ds,          static_cast<USHORT>(buffer + at), static_cast<USHORT>(count - at),
            ds,     Offset(&got)};
        // The system reports the bytes moved also when the call fails.
        USHORT code = CallFamily(call, words, sizeof words / sizeof words[0]);
        *moved = got;
        return code;
    });
}

} // namespace

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    return Transfer(os2::CallRead, handle, Offset(buffer), count, bytesRead);
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    return Transfer(os2::CallWrite, handle, Offset(buffer), count, bytesWritten);
}

// A failed re-stamp is no failure of the close: the data are complete.
USHORT DosClose(HFILE handle)
{
    FILESTATUS status{};
    if (AtClose.Take(handle, status))
        CallInfo(os2::CallSetFileInfo, handle, FIL_STANDARD, &status, sizeof status);
    return Close(handle);
}

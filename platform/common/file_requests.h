// SPDX-License-Identifier: MIT
// What the file calls ask of every host, taken apart once: DosOpen's flags
// and mode and its action report, the read and write loop, the information
// level of the stamp calls, and the range of the packed date and time form.
//
// For the host layers; includes nothing but the platform header.
#ifndef ZORVELIN_FILE_REQUESTS_H
#define ZORVELIN_FILE_REQUESTS_H

#include "platform/platform.h"

// DosOpen's flags and mode.
struct OpenRequest {
    USHORT ifExists; // OPEN_ACTION_FAIL_IF_EXISTS, _OPEN_IF_EXISTS or _REPLACE_IF_EXISTS
    bool createIfNew;
    bool reading;
    bool writing;
    bool denyWrite; // others may not write the file while it is open
};

// Fills request from DosOpen's flags and mode; ERROR_INVALID_PARAMETER for
// a combination that names no open.
inline USHORT DecodeOpen(USHORT openFlags, USHORT openMode, OpenRequest& request)
{
    auto ifExists = static_cast<USHORT>(openFlags & 0x000F);
    auto ifNew = static_cast<USHORT>((openFlags >> 4) & 0x000F);
    auto access = static_cast<USHORT>(openMode & 0x0007);
    if (ifExists > OPEN_ACTION_REPLACE_IF_EXISTS || ifNew > 1 || (openFlags & 0xFF00) != 0 ||
        openFlags == 0 || access > OPEN_ACCESS_READWRITE)
        return ERROR_INVALID_PARAMETER;
    // Deny-read-write (0x10) denies writing too.
    auto sharing = static_cast<USHORT>(openMode & 0x0070);
    request = {ifExists, ifNew == 1, access != OPEN_ACCESS_WRITEONLY,
               access != OPEN_ACCESS_READONLY,
               sharing == 0x0010 || sharing == OPEN_SHARE_DENYWRITE};
    return NO_ERROR;
}

// What DosOpen reports through its action out-argument.
inline USHORT OpenAction(bool existed, const OpenRequest& request)
{
    enum : USHORT { FileExisted = 1, FileCreated = 2, FileReplaced = 3 };
    return !existed                                            ? FileCreated
           : request.ifExists == OPEN_ACTION_REPLACE_IF_EXISTS ? FileReplaced
                                                               : FileExisted;
}

// DosRead's and DosWrite's loop: move(bytes done so far, &bytes moved) does
// one read or write of the rest and returns an error code. The loop ends
// when all count bytes are moved, when a call moves none (the end of the
// file, or no room) or when one fails; *done counts what was moved in any
// case, the bytes a failing call reports moved included.
template <typename Move> USHORT TransferAll(USHORT count, USHORT* done, Move move)
{
    *done = 0;
    while (*done < count) {
        USHORT moved = 0;
        USHORT code = move(*done, &moved);
        *done = static_cast<USHORT>(*done + moved);
        if (code != NO_ERROR)
            return code;
        if (moved == 0)
            break;
    }
    return NO_ERROR;
}

// DosQFileInfo and DosSetFileInfo take a whole level-1 record: anything
// else is ERROR_INVALID_LEVEL or ERROR_BUFFER_OVERFLOW.
inline USHORT CheckInfoRequest(USHORT level, USHORT size)
{
    if (level != FIL_STANDARD)
        return ERROR_INVALID_LEVEL;
    if (size < sizeof(FILESTATUS))
        return ERROR_BUFFER_OVERFLOW;
    return NO_ERROR;
}

// One stamp in the packed form. The form holds 1980-01-01 to 2107-12-31 in
// local time, to 2 seconds; a stamp outside that range is held as its
// nearer end.
struct PackedStamp {
    USHORT date;
    USHORT time;
};
constexpr PackedStamp EarliestStamp = {(1 << 5) | 1, 0}; // 1980-01-01 00:00:00
constexpr PackedStamp LatestStamp = {(127 << 9) | (12 << 5) | 31,
                                     (23 << 11) | (59 << 5) | 29}; // 2107-12-31 23:59:58

#endif

// File services on a POSIX host.
//
// Sections:
//   1. Open files: the handle table and what each handle carries.
//   2. DosOpen: open flags and mode, and the read-only attribute.
//   3. DosRead, DosWrite, DosClose.
//   4. Stamps: the packed date and time form, DosQFileInfo, DosSetFileInfo.
//
// May assume: the program opens at most two files at a time, all from one
// thread. Only regular files are opened: a directory or a device fails with
// ERROR_ACCESS_DENIED. A file with no write permission bit at all counts as
// read-only, as the DOS attribute does, whoever runs the program.
#include "platform/file_requests.h"
#include "platform/posix/posix.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

using posix::ErrorCode;

// --- 1. Open files -------------------------------------------------------

namespace {

struct OpenFile {
    // Stamps set through DosSetFileInfo, set again at the close, since
    // every write moves the last-write time.
    timespec stamps[2]; // last access, last write
    int fd;
    bool used;
    bool readable;
    bool writable;
    bool stamped;
};

OpenFile Files[8];

OpenFile* FindFile(HFILE handle)
{
    for (OpenFile& file : Files) {
        if (file.used && file.fd == handle)
            return &file;
    }
    return nullptr;
}

OpenFile* FreeSlot()
{
    for (OpenFile& file : Files) {
        if (!file.used)
            return &file;
    }
    return nullptr;
}

constexpr mode_t AnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

} // namespace

// --- 2. DosOpen ----------------------------------------------------------

// Checks the open file, which is the one that counts, and gives a file to
// be replaced or created its initial size.
static USHORT CheckOpened(int fd, bool exists, bool writing, bool replace, ULONG size)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return ErrorCode(errno);
    if (!S_ISREG(status.st_mode) || (exists && writing && (status.st_mode & AnyWriteBit) == 0))
        return ERROR_ACCESS_DENIED;
    if (fd > 0xFFFF)
        return ERROR_TOO_MANY_OPEN_FILES;
    bool setSize = writing && (exists ? replace : size != 0);
    if (setSize && ftruncate(fd, static_cast<off_t>(size)) != 0)
        return ErrorCode(errno);
    return NO_ERROR;
}

USHORT DosOpen(const char* fileName, HFILE* handle, USHORT* action, ULONG size, USHORT attribute,
               USHORT openFlags, USHORT openMode, ULONG /*reserved*/)
{
    OpenRequest request{};
    USHORT code = DecodeOpen(openFlags, openMode, request);
    if (code != NO_ERROR)
        return code;
    OpenFile* slot = FreeSlot();
    if (slot == nullptr)
        return ERROR_TOO_MANY_OPEN_FILES;

    char hostPath[PATH_MAX];
    bool exists = false;
    struct stat status {};
    code = posix::ResolvePath(fileName, hostPath, sizeof hostPath, &exists, &status);
    if (code != NO_ERROR)
        return code;
    if (exists) {
        if (request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS)
            return ERROR_OPEN_FAILED;
        // A device is not even opened: opening some has effects of its own.
        // The read-only test waits for the open file, in CheckOpened.
        if (!S_ISREG(status.st_mode))
            return ERROR_ACCESS_DENIED;
    } else if (!request.createIfNew) {
        return ERROR_FILE_NOT_FOUND;
    }

    // O_NONBLOCK keeps a device that took the file's place meanwhile from
    // blocking the open; it changes nothing for a regular file.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= !request.writing ? O_RDONLY : !request.reading ? O_WRONLY : O_RDWR;
    if (!exists)
        flags |= O_CREAT;
    mode_t permissions = (attribute & FILE_READONLY) != 0 ? 0444 : 0666;
    int fd = open(hostPath, flags, permissions);
    if (fd < 0)
        return ErrorCode(errno);

    code = CheckOpened(fd, exists, request.writing,
                       request.ifExists == OPEN_ACTION_REPLACE_IF_EXISTS, size);
    if (code != NO_ERROR) {
        close(fd);
        return code;
    }

    *slot = OpenFile{{}, fd, true, request.reading, request.writing, false};
    *handle = static_cast<HFILE>(fd);
    *action = OpenAction(exists, request);
    return NO_ERROR;
}

// --- 3. DosRead, DosWrite, DosClose ----------------------------------------

// One read or write with move(bytes done so far), tried again when a
// signal interrupts it.
template <typename Move> static USHORT Transfer(USHORT count, USHORT* done, Move move)
{
    return TransferAll(count, done, [&](USHORT at, USHORT* moved) -> USHORT {
        ssize_t got = 0;
        do {
            got = move(at);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return ErrorCode(errno);
        *moved = static_cast<USHORT>(got);
        return NO_ERROR;
    });
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    *bytesRead = 0;
    OpenFile* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;
    if (!file->readable)
        return ERROR_ACCESS_DENIED;
    char* at = static_cast<char*>(buffer);
    return Transfer(count, bytesRead,
                    [&](USHORT done) { return read(file->fd, at + done, count - done); });
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    *bytesWritten = 0;
    OpenFile* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;
    if (!file->writable)
        return ERROR_ACCESS_DENIED;
    const char* at = static_cast<const char*>(buffer);
    return Transfer(count, bytesWritten,
                    [&](USHORT done) { return write(file->fd, at + done, count - done); });
}

USHORT DosClose(HFILE handle)
{
    OpenFile* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;
    if (file->stamped)
        futimens(file->fd, file->stamps);
    file->used = false;
    // Linux releases the descriptor even when close reports EINTR.
    if (close(file->fd) != 0 && errno != EINTR)
        return ErrorCode(errno);
    return NO_ERROR;
}

// --- 4. Stamps -------------------------------------------------------------

namespace {

// The packed form of a stamp, or the nearer end of the form's range.
PackedStamp Pack(time_t seconds)
{
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr || local.tm_year < 80)
        return EarliestStamp;
    if (local.tm_year > 207)
        return LatestStamp;
    auto date = static_cast<USHORT>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                    local.tm_mday);
    auto time =
        static_cast<USHORT>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    return {date, time};
}

// Fills out from a packed stamp; a stamp of all zero bits leaves the file's
// stamp as it is. Returns false for a stamp that names no real moment.
bool Unpack(USHORT date, USHORT time, timespec& out)
{
    if (date == 0 && time == 0) {
        out = {0, UTIME_OMIT};
        return true;
    }
    tm local{};
    local.tm_year = 80 + (date >> 9);
    local.tm_mon = ((date >> 5) & 0x0F) - 1;
    local.tm_mday = date & 0x1F;
    local.tm_hour = time >> 11;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_sec = (time & 0x1F) * 2;
    local.tm_isdst = -1;
    if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday == 0 || local.tm_hour > 23 ||
        local.tm_min > 59 || local.tm_sec > 59)
        return false;
    time_t seconds = mktime(&local);
    if (seconds == static_cast<time_t>(-1))
        return false;
    out = {seconds, 0};
    return true;
}

ULONG Clamp32(long long value)
{
    return value < 0 ? 0 : value > 0xFFFFFFFFLL ? 0xFFFFFFFFUL : static_cast<ULONG>(value);
}

} // namespace

USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* info, USHORT size)
{
    USHORT code = CheckInfoRequest(level, size);
    if (code != NO_ERROR)
        return code;
    OpenFile* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;

    struct statx extended {};
    time_t created = 0;
    if (statx(file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &extended) != 0) {
        if (errno != ENOSYS)
            return ErrorCode(errno);
        // A kernel without statx: everything but the birth time from fstat.
        struct stat status {};
        if (fstat(file->fd, &status) != 0)
            return ErrorCode(errno);
        extended.stx_atime.tv_sec = status.st_atime;
        extended.stx_mtime.tv_sec = status.st_mtime;
        extended.stx_size = static_cast<unsigned long long>(status.st_size);
        extended.stx_blocks = static_cast<unsigned long long>(status.st_blocks);
        extended.stx_mode = static_cast<unsigned short>(status.st_mode);
    }
    created = (extended.stx_mask & STATX_BTIME) != 0 ? extended.stx_btime.tv_sec
                                                     : extended.stx_mtime.tv_sec;
    PackedStamp creation = Pack(created);
    PackedStamp access = Pack(extended.stx_atime.tv_sec);
    PackedStamp write = Pack(extended.stx_mtime.tv_sec);
    *info = FILESTATUS{
        creation.date,
        creation.time,
        access.date,
        access.time,
        write.date,
        write.time,
        Clamp32(static_cast<long long>(extended.stx_size)),
        Clamp32(static_cast<long long>(extended.stx_blocks) * 512),
        static_cast<USHORT>((extended.stx_mode & AnyWriteBit) == 0 ? FILE_READONLY : FILE_NORMAL)};
    return NO_ERROR;
}

// The creation stamp cannot be set on this host and is passed over.
USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    USHORT code = CheckInfoRequest(level, size);
    if (code != NO_ERROR)
        return code;
    OpenFile* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;
    if (!file->writable)
        return ERROR_ACCESS_DENIED;
    timespec stamps[2];
    if (!Unpack(info->fdateLastAccess, info->ftimeLastAccess, stamps[0]) ||
        !Unpack(info->fdateLastWrite, info->ftimeLastWrite, stamps[1]))
        return ERROR_INVALID_PARAMETER;
    if (futimens(file->fd, stamps) != 0)
        return ErrorCode(errno);
    file->stamped = true;
    file->stamps[0] = stamps[0];
    file->stamps[1] = stamps[1];
    return NO_ERROR;
}

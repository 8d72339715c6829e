// File services on a POSIX host.
//
// Sections:
//   1. The host's calls for the shared table of open files.
//   2. DosOpen, DosRead, DosWrite, DosClose.
//   3. Stamps: the packed date and time form, DosQFileInfo, DosSetFileInfo.
//
// May assume: the table and the order of DosOpen's checks are the shared
// ones of platform/open_files.h. Only regular files are opened: a directory
// or a device fails with ERROR_ACCESS_DENIED. A file with no write
// permission bit at all counts as read-only, as the DOS attribute does,
// whoever runs the program. A file is known by its device and inode.
//
// A file opened for reading only is read up to the size it had when it was
// opened, as its stamps and size were queried then: once that much is read,
// no further read asks for its end. Until its first read, the status taken
// at the open also answers DosQFileInfo. A file that is replaced is written
// over in place, and what is left of its old bytes past the new ones is cut
// off at the close: cutting it first would make the file system free its
// blocks only to take them again, which costs more than all the writes.
#include "platform/open_files.h"
#include "platform/posix/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using posix::ErrorCode;

// --- 1. The host's calls -------------------------------------------------

namespace {

constexpr mode_t AnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

// What DosOpen and DosQFileInfo need of an open file's status.
struct Status {
    FileIdentity identity;
    bool isFile;
    mode_t mode;
    off_t size;
    unsigned long long blocks; // of 512 bytes
    time_t created, accessed, written;
};

// The status of the open file fd. The host keeps no creation time that
// every file system has: the last-write time stands for it.
USHORT QueryStatus(int fd, Status* out)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return ErrorCode(errno);
    *out = Status{{static_cast<unsigned long long>(status.st_dev),
                   static_cast<unsigned long long>(status.st_ino)},
                  S_ISREG(status.st_mode),
                  status.st_mode,
                  status.st_size,
                  static_cast<unsigned long long>(status.st_blocks),
                  status.st_mtime,
                  status.st_atime,
                  status.st_mtime};
    return NO_ERROR;
}

struct PosixSystem {
    using Handle = int;
    struct Stamps {
        timespec times[2]; // last access, last write
    };
    struct State {
        off_t unread;  // opened for reading only: its size at the open less what is read; else -1
        off_t oldSize; // replaced: the size of its old bytes, cut at the close; else -1
        off_t written;
        // Opened for reading only and not read yet: its status at the open
        // still stands, as nothing of this process has moved its stamps.
        bool statusKept;
        Status status;
    };

    static USHORT Open(const char* fileName, const OpenRequest& request, USHORT attribute,
                       int* opened, bool* existed)
    {
        char hostPath[PATH_MAX];
        posix::Lookup found{};
        USHORT code = posix::ResolvePath(fileName, hostPath, sizeof hostPath, &found);
        if (code != NO_ERROR)
            return code;
        *existed = found.exists;
        if (found.exists) {
            if (request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS)
                return ERROR_OPEN_FAILED;
            // A device is not even opened: opening some has effects of their
            // own. The other checks wait for the open file.
            if (!found.isFile)
                return ERROR_ACCESS_DENIED;
        } else if (!request.createIfNew) {
            return ERROR_FILE_NOT_FOUND;
        }
        // O_NONBLOCK keeps a device that took the file's place meanwhile from
        // blocking the open; it changes nothing for a regular file. No
        // O_CLOEXEC: the program starts no other process, and some C
        // libraries add a call of their own to every open that asks for it.
        int flags = O_NOCTTY | O_NONBLOCK;
        flags |= !request.writing ? O_RDONLY : !request.reading ? O_WRONLY : O_RDWR;
        if (!*existed)
            flags |= O_CREAT;
        mode_t permissions = (attribute & FILE_READONLY) != 0 ? 0444 : 0666;
        *opened = open(hostPath, flags, permissions);
        return *opened < 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT Inspect(int fd, const OpenRequest& request, FileFacts* facts, State* state)
    {
        Status status{};
        USHORT code = QueryStatus(fd, &status);
        if (code != NO_ERROR)
            return code;
        *facts = FileFacts{status.identity, status.isFile, (status.mode & AnyWriteBit) == 0};
        bool readOnly = !request.writing;
        *state = State{readOnly ? status.size : -1, -1, 0, readOnly, status};
        return NO_ERROR;
    }

    // A replaced file is cut at its close, to the bytes written by then.
    static USHORT SetSize(int fd, ULONG size, State* state)
    {
        if (size == 0) {
            state->oldSize = state->status.size;
            return NO_ERROR;
        }
        return ftruncate(fd, static_cast<off_t>(size)) != 0 ? ErrorCode(errno) : NO_ERROR;
    }

    // Cuts off what is left of a replaced file's old bytes past the new ones.
    static USHORT Finish(int fd, State& state)
    {
        if (state.oldSize <= state.written)
            return NO_ERROR;
        state.oldSize = -1;
        return ftruncate(fd, state.written) != 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static void Restamp(int fd, const Stamps& stamps)
    {
        futimens(fd, stamps.times);
    }

    static USHORT Close(int fd)
    {
        // Linux releases the descriptor even when close reports EINTR.
        return close(fd) != 0 && errno != EINTR ? ErrorCode(errno) : NO_ERROR;
    }
};

OpenFiles<PosixSystem> Files;

// One read or write, tried again when a signal interrupts it.
template <typename Call> USHORT Moved(USHORT* moved, Call call)
{
    ssize_t got = 0;
    do {
        got = call();
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return ErrorCode(errno);
    *moved = static_cast<USHORT>(got);
    return NO_ERROR;
}

} // namespace

// --- 2. DosOpen, DosRead, DosWrite, DosClose -------------------------------

USHORT DosOpen(const char* fileName, HFILE* handle, USHORT* action, ULONG size, USHORT attribute,
               USHORT openFlags, USHORT openMode, ULONG /*reserved*/)
{
    return Files.Open(fileName, openFlags, openMode, attribute, size, handle, action);
}

// One read of up to rest bytes, and no more than *unread when that is known.
static USHORT ReadSome(int fd, char* into, USHORT rest, off_t& unread, USHORT* moved)
{
    if (unread >= 0 && unread < rest)
        rest = static_cast<USHORT>(unread);
    *moved = 0;
    if (rest == 0)
        return NO_ERROR; // the end, as known
    USHORT code = Moved(moved, [&] { return read(fd, into, rest); });
    if (unread > 0)
        unread -= *moved;
    return code;
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    char* bytes = static_cast<char*>(buffer);
    return Files.Transfer(handle, Use::Reading, count, bytesRead,
                          [&](auto& file, USHORT at, USHORT rest, USHORT* moved) {
                              file.state.statusKept = false;
                              return ReadSome(file.handle, bytes + at, rest, file.state.unread,
                                              moved);
                          });
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    const char* bytes = static_cast<const char*>(buffer);
    return Files.Transfer(handle, Use::Writing, count, bytesWritten,
                          [&](auto& file, USHORT at, USHORT rest, USHORT* moved) {
                              USHORT code = Moved(
                                  moved, [&] { return write(file.handle, bytes + at, rest); });
                              file.state.written += *moved;
                              return code;
                          });
}

USHORT DosClose(HFILE handle)
{
    return Files.Close(handle);
}

// --- 3. Stamps -------------------------------------------------------------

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
    OpenFiles<PosixSystem>::Entry* file = nullptr;
    USHORT code = Files.FindForInfo(handle, level, size, Use::Any, &file);
    if (code != NO_ERROR)
        return code;

    Status status{};
    if (file->state.statusKept) {
        status = file->state.status;
    } else {
        code = QueryStatus(file->handle, &status);
        if (code != NO_ERROR)
            return code;
    }
    PackedStamp creation = Pack(status.created);
    PackedStamp access = Pack(status.accessed);
    PackedStamp write = Pack(status.written);
    *info = FILESTATUS{
        creation.date,
        creation.time,
        access.date,
        access.time,
        write.date,
        write.time,
        Clamp32(static_cast<long long>(status.size)),
        Clamp32(static_cast<long long>(status.blocks) * 512),
        static_cast<USHORT>((status.mode & AnyWriteBit) == 0 ? FILE_READONLY : FILE_NORMAL)};
    return NO_ERROR;
}

// The creation stamp cannot be set on this host and is passed over.
USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    OpenFiles<PosixSystem>::Entry* file = nullptr;
    USHORT code = Files.FindForInfo(handle, level, size, Use::Writing, &file);
    if (code != NO_ERROR)
        return code;
    timespec stamps[2];
    if (!Unpack(info->fdateLastAccess, info->ftimeLastAccess, stamps[0]) ||
        !Unpack(info->fdateLastWrite, info->ftimeLastWrite, stamps[1]))
        return ERROR_INVALID_PARAMETER;
    if (futimens(file->handle, stamps) != 0)
        return ErrorCode(errno);
    file->stamped = true;
    file->stamps = {{stamps[0], stamps[1]}};
    return NO_ERROR;
}

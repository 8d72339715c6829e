// File services on a POSIX host.
//
// Sections:
//   1. The host's calls for the shared table of open files, and the
//      temporaries that replacements are written to.
//   2. DosOpen, DosRead, DosWrite, DosClose.
//   3. Stamps: the packed date and time form, DosQFileInfo, DosSetFileInfo.
//
// A path through a disk image, and every handle of a file inside one, goes
// to the image's files (images.cpp) instead.
//
// May assume: the table and the order of DosOpen's checks are the shared
// ones of platform/hosted/open_files.h. Only regular files are opened: a directory
// or a device fails with ERROR_ACCESS_DENIED. A file with no write
// permission bit at all counts as read-only, as the DOS attribute does,
// whoever runs the program. A file is known by its device and inode.
//
// A replacement is written to a temporary in its target's folder, given the
// old file's permission bits (and owner, where this process may), and at
// its close flushed and renamed over the name: the name holds the old file
// or the new one, never a mix or an empty file. A read ends where the
// host's read says the file ends, not at the size the file had at its open.
#include "platform/hosted/open_files.h"
#include "platform/posix/posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using posix::ErrorCode;

// --- 1. The host's calls -------------------------------------------------

namespace {

constexpr mode_t AnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t PermissionBits = 0777;

FileFacts FactsOf(const struct stat& status)
{
    return FileFacts{{static_cast<unsigned long long>(status.st_dev),
                      static_cast<unsigned long long>(status.st_ino)},
                     S_ISREG(status.st_mode),
                     (status.st_mode & AnyWriteBit) == 0};
}

// The length of path's folder with its last slash; 0 for a bare name.
size_t FolderLength(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path + 1);
}

// The folder whose leftover temporaries were removed last: each folder's
// once a run is enough.
char CleanedFolder[PATH_MAX];

// Removes the temporaries that a killed run left in the folder of path.
void RemoveLeftovers(const char* path)
{
    size_t length = FolderLength(path);
    char folder[PATH_MAX];
    memcpy(folder, path, length);
    folder[length] = '\0';
    if (length < sizeof CleanedFolder && strcmp(folder, CleanedFolder) == 0)
        return;
    DIR* listing = opendir(length == 0 ? "." : folder);
    if (listing == nullptr)
        return;
    char leftover[PATH_MAX];
    for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        if (IsTemporaryName(entry->d_name) && length + TemporaryNameLength < sizeof leftover) {
            memcpy(leftover, folder, length);
            memcpy(leftover + length, entry->d_name, TemporaryNameLength + 1);
            unlink(leftover);
        }
    }
    closedir(listing);
    memcpy(CleanedFolder, folder, length + 1);
}

// Opens a new temporary beside target, named in temporary; the mode is
// that of a new file, and permissions are set by the caller.
USHORT OpenTemporary(const char* target, int flags, mode_t permissions, char* temporary,
                     int* opened)
{
    *opened = -1;
    size_t length = FolderLength(target);
    if (length + TemporaryNameLength >= PATH_MAX)
        return ERROR_FILENAME_EXCED_RANGE;
    memcpy(temporary, target, length);
    auto number = static_cast<unsigned long>(getpid());
    for (int attempt = 0; attempt < 64; ++attempt) {
        TemporaryName(number + static_cast<unsigned long>(attempt), temporary + length);
        *opened = open(temporary, flags | O_CREAT | O_EXCL, permissions);
        if (*opened >= 0 || errno != EEXIST)
            break;
    }
    if (*opened < 0) {
        temporary[0] = '\0';
        return ErrorCode(errno);
    }
    return NO_ERROR;
}

// Gives the new file fd the old file's permission bits, and its owner
// where the old one had another and this process may give it.
USHORT TakeOver(int fd, const struct stat& old)
{
    if (old.st_uid != geteuid() || old.st_gid != getegid())
        (void)fchown(fd, old.st_uid, old.st_gid); // else the new file is this user's
    return fchmod(fd, old.st_mode & PermissionBits) != 0 ? ErrorCode(errno) : NO_ERROR;
}

struct PosixSystem {
    using Handle = int;
    struct Stamps {
        timespec times[2]; // last access, last write
    };
    // old: the file the name reached at the open, when it existed.
    using State = ReplacementState<struct stat, PATH_MAX>;

    static USHORT Open(const char* fileName, const OpenRequest& request, USHORT attribute,
                       int* opened, State* state, bool* existed)
    {
        posix::Lookup found{};
        USHORT code = posix::ResolvePath(fileName, state->target, sizeof state->target, &found);
        if (code != NO_ERROR)
            return code;
        *existed = found.exists;
        if (found.exists) {
            if (request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS)
                return ERROR_OPEN_FAILED;
            // A device is not even opened: opening some has effects of their
            // own. The other checks wait for the open file.
            if (!S_ISREG(found.status.st_mode))
                return ERROR_ACCESS_DENIED;
            state->existed = true;
            state->old = found.status;
        } else if (!request.createIfNew) {
            return ERROR_FILE_NOT_FOUND;
        }
        // O_NONBLOCK keeps a device that took the file's place meanwhile from
        // blocking the open; it changes nothing for a regular file. No
        // O_CLOEXEC: the program starts no other process, and some C
        // libraries add a call of their own to every open that asks for it.
        int flags = O_NOCTTY | O_NONBLOCK;
        flags |= !request.writing ? O_RDONLY : !request.reading ? O_WRONLY : O_RDWR;
        mode_t permissions = (attribute & FILE_READONLY) != 0 ? 0444 : 0666;
        if (OpenFiles<PosixSystem>::IsReplacement(request)) {
            RemoveLeftovers(state->target);
            code = OpenTemporary(state->target, flags, found.exists ? 0600 : permissions,
                                 state->temporary, opened);
            if (code == NO_ERROR && found.exists)
                code = TakeOver(*opened, found.status);
            if (code != NO_ERROR && *opened >= 0)
                Close(*opened, *state, false);
            return code;
        }
        *opened = open(state->target, flags | (found.exists ? 0 : O_CREAT), permissions);
        return *opened < 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT Inspect(int fd, const State& state, FileFacts* facts)
    {
        if (state.temporary[0] != '\0' && state.existed) {
            *facts = FactsOf(state.old);
            return NO_ERROR;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0)
            return ErrorCode(errno);
        *facts = FactsOf(status);
        return NO_ERROR;
    }

    static USHORT SetSize(int fd, ULONG size, State* /*state*/)
    {
        return ftruncate(fd, static_cast<off_t>(size)) != 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static void Restamp(int fd, const Stamps& stamps)
    {
        futimens(fd, stamps.times);
    }

    // A replacement goes over its name only once its bytes are on the disk:
    // a power cut must not leave an empty file under the name.
    static USHORT Close(int fd, State& state, bool keep)
    {
        bool replacing = state.temporary[0] != '\0';
        USHORT code = NO_ERROR;
        if (replacing && keep && fsync(fd) != 0)
            code = ErrorCode(errno);
        // Linux releases the descriptor even when close reports EINTR.
        if (close(fd) != 0 && errno != EINTR && code == NO_ERROR)
            code = ErrorCode(errno);
        if (!replacing)
            return code;
        if (keep && code == NO_ERROR && rename(state.temporary, state.target) != 0)
            code = ErrorCode(errno);
        if (!keep || code != NO_ERROR)
            unlink(state.temporary);
        state.temporary[0] = '\0';
        return code;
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
    return hosted::OpenOnWay(
        posix::Images(), fileName, openFlags, openMode, attribute, size, handle, action,
        [&] { return Files.Open(fileName, openFlags, openMode, attribute, size, handle, action); },
        [&](const char** inside) { return posix::AttachImageOnWay(fileName, inside); });
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    if (volume::ImageFiles::Holds(handle))
        return posix::Images().Files().Read(handle, buffer, count, bytesRead);
    char* bytes = static_cast<char*>(buffer);
    return Files.Transfer(handle, Use::Reading, count, bytesRead,
                          [&](auto& file, USHORT at, USHORT rest, USHORT* moved) {
                              return Moved(moved,
                                           [&] { return read(file.handle, bytes + at, rest); });
                          });
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    if (volume::ImageFiles::Holds(handle))
        return posix::Images().Files().Write(handle, buffer, count, bytesWritten);
    const char* bytes = static_cast<const char*>(buffer);
    return Files.Transfer(handle, Use::Writing, count, bytesWritten,
                          [&](auto& file, USHORT at, USHORT rest, USHORT* moved) {
                              return Moved(moved,
                                           [&] { return write(file.handle, bytes + at, rest); });
                          });
}

USHORT DosClose(HFILE handle)
{
    if (volume::ImageFiles::Holds(handle))
        return posix::Images().Files().Close(handle);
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
    if (volume::ImageFiles::Holds(handle))
        return posix::Images().Files().QueryStatus(handle, level, info, size);
    OpenFiles<PosixSystem>::Entry* file = nullptr;
    USHORT code = Files.FindForInfo(handle, level, size, Use::Any, &file);
    if (code != NO_ERROR)
        return code;

    struct stat status {};
    if (fstat(file->handle, &status) != 0)
        return ErrorCode(errno);
    // The host keeps no creation time that every file system has: the
    // last-write time stands for it.
    const PackedStamp write = Pack(status.st_mtime);
    const PackedStamp creation = write;
    const PackedStamp access = Pack(status.st_atime);
    *info = FILESTATUS{
        creation.date,
        creation.time,
        access.date,
        access.time,
        write.date,
        write.time,
        Clamp32(static_cast<long long>(status.st_size)),
        Clamp32(static_cast<long long>(status.st_blocks) * 512),
        static_cast<USHORT>((status.st_mode & AnyWriteBit) == 0 ? FILE_READONLY : FILE_NORMAL)};
    return NO_ERROR;
}

// The creation stamp cannot be set on this host and is passed over.
USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    if (volume::ImageFiles::Holds(handle))
        return posix::Images().Files().SetStatus(handle, level, info, size);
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

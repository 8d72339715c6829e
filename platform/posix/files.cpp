// SPDX-License-Identifier: MIT
// File services on a POSIX host: the primitive calls under the shared
// algorithm of platform/hosted/host_files.h.
//
// Sections:
//   1. Stamps: the packed date and time form.
//   2. The host's calls: lookup, opens, the temporaries, reads and writes,
//      DosQFileInfo's record and DosSetFileInfo's stamps.
//   3. DosOpen, DosRead, DosWrite, DosClose, DosQFileInfo, DosSetFileInfo.
//
// May assume: Linux's open-file-description locks. Only regular files are
// opened: a directory or a device fails with ERROR_ACCESS_DENIED. A file
// with no write permission bit at all counts as read-only, as the DOS
// attribute does, whoever runs the program. A file is known by its device
// and inode. A read ends where the host's read says the file ends, not at
// the size the file had at its open.
//
// A temporary is given the old file's permission bits (and owner, where
// this process may), and holds a write lock while it is open: a sweep
// removes only a leftover of this user that it can lock. A file with more
// than one name is written in place, so that its other names keep seeing it.
#include "platform/hosted/host_files.h"
#include "platform/posix/posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using posix::ErrorCode;

namespace {

// --- 1. Stamps ---------------------------------------------------------------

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

// --- 2. The host's calls -------------------------------------------------

constexpr mode_t AnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t PermissionBits = 0777;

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

// A lock on the whole file: F_WRLCK or F_RDLCK.
bool LockWhole(int fd, short type, bool wait)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int code = 0;
    do {
        code = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (code != 0 && wait && errno == EINTR);
    return code == 0;
}

// Gives the new file fd the old file's permission bits, and its owner where
// the old one had another and this process may give it; keepOwner: the
// owner must go with it.
USHORT TakeOver(int fd, const struct stat& old, bool keepOwner)
{
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(fd, old.st_uid, old.st_gid) != 0 && keepOwner)
        return ERROR_ACCESS_DENIED;
    return fchmod(fd, old.st_mode & PermissionBits) != 0 ? ErrorCode(errno) : NO_ERROR;
}

int OpenFlags(const OpenRequest& request)
{
    // O_NONBLOCK keeps a device that took the file's place meanwhile from
    // blocking the open; it changes nothing for a regular file. No
    // O_CLOEXEC: the program starts no other process, and some C
    // libraries add a call of their own to every open that asks for it.
    int flags = O_NOCTTY | O_NONBLOCK;
    return flags | (!request.writing ? O_RDONLY : !request.reading ? O_WRONLY : O_RDWR);
}

mode_t NewFileBits(USHORT attribute)
{
    return (attribute & FILE_READONLY) != 0 ? 0444 : 0666;
}

// Whether the user uid, of the group gid, has a permission by a file's
// bits: userBit is the owner's (S_IRUSR or S_IXUSR).
bool Allows(const struct stat& file, uid_t uid, gid_t gid, mode_t userBit)
{
    if (uid == 0)
        return true;
    if (uid == file.st_uid)
        return (file.st_mode & userBit) != 0;
    if (gid == file.st_gid)
        return (file.st_mode & (userBit >> 3)) != 0;
    return (file.st_mode & (userBit >> 6)) != 0;
}

// Whether everyone who may read the file written has the permission on
// file: its owner (the owner that this process is has it already), its
// group where its bits let the group read it, others where they let them.
bool AllowsReadersOf(const struct stat& written, const struct stat& file, mode_t userBit)
{
    const mode_t groupBit = userBit >> 3;
    const mode_t othersBit = userBit >> 6;
    bool owner =
        written.st_uid == geteuid() || Allows(file, written.st_uid, written.st_gid, userBit);
    bool group = (written.st_mode & S_IRGRP) == 0 || (file.st_mode & othersBit) != 0 ||
                 (file.st_gid == written.st_gid && (file.st_mode & groupBit) != 0);
    bool others = (written.st_mode & S_IROTH) == 0 || (file.st_mode & othersBit) != 0;
    return owner && group && others;
}

// The path of the open file fd in path, which holds PATH_MAX bytes.
bool PathOf(int fd, char* path)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, PATH_MAX - 1);
    if (length <= 0 || path[0] != '/')
        return false;
    path[length] = '\0';
    return true;
}

// Whether folder (without its last slash, "/" for the root) lies on path's way.
bool OnTheWayTo(const char* folder, const char* path)
{
    size_t length = strlen(folder);
    return length == 1 || (strncmp(folder, path, length) == 0 && path[length] == '/');
}

// Whether the readers of the file written (open as writtenFd) may search
// every folder on the way to the open file readFd that is not on the way
// to the file written too: a folder they cannot pass keeps them from both.
bool FoldersAllowReadersOf(const struct stat& written, int writtenFd, int readFd)
{
    char target[PATH_MAX];
    char path[PATH_MAX];
    if (!PathOf(writtenFd, target) || !PathOf(readFd, path))
        return false;
    for (char* slash = strrchr(path, '/'); slash != nullptr; slash = strrchr(path, '/')) {
        slash[slash == path ? 1 : 0] = '\0';
        if (OnTheWayTo(path, target))
            return true;
        struct stat folder {};
        if (stat(path, &folder) != 0 || !AllowsReadersOf(written, folder, S_IXUSR))
            return false;
    }
    return true;
}

struct PosixHost {
    using Handle = int;
    using Status = struct stat;
    struct Stamps {
        timespec times[2]; // last access, last write
    };
    static constexpr unsigned PathCapacity = PATH_MAX;
    static constexpr USHORT ExistsCode = ERROR_OPEN_FAILED;
    static constexpr bool MovesOpenFiles = true;

    static USHORT LookUp(const char* fileName, char* path, struct stat* status, bool* exists)
    {
        posix::Lookup found{};
        USHORT code = posix::ResolvePath(fileName, path, PATH_MAX, &found);
        *exists = code == NO_ERROR && found.exists;
        if (*exists)
            *status = found.status;
        return code;
    }

    static FileFacts FactsOf(const struct stat& status)
    {
        return FileFacts{{static_cast<unsigned long long>(status.st_dev),
                          static_cast<unsigned long long>(status.st_ino)},
                         S_ISREG(status.st_mode),
                         (status.st_mode & AnyWriteBit) == 0};
    }

    static USHORT StatusOf(int fd, struct stat* status)
    {
        return fstat(fd, status) != 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static ULONG SizeOf(const struct stat& status)
    {
        return static_cast<ULONG>(status.st_size);
    }

    // Whoever may read the file written must be able to read the file read
    // itself, by its bits and its folders'.
    static bool MayPass(int read, int written)
    {
        struct stat source {};
        struct stat target {};
        return fstat(read, &source) == 0 && fstat(written, &target) == 0 &&
               AllowsReadersOf(target, source, S_IRUSR) &&
               FoldersAllowReadersOf(target, written, read);
    }

    static bool MayReplace(const struct stat& status, bool /*keepOwner*/)
    {
        return status.st_nlink == 1;
    }

    static USHORT OpenHere(const char* path, const OpenRequest& request, USHORT attribute,
                           bool exists, int* opened)
    {
        *opened = open(path, OpenFlags(request) | (exists ? 0 : O_CREAT), NewFileBits(attribute));
        return *opened < 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT OpenToCopy(const char* path, int* opened)
    {
        *opened = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
        return *opened < 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT FinalPath(const char* path, char* final)
    {
        return realpath(path, final) == nullptr ? ErrorCode(errno) : NO_ERROR;
    }

    // The length of path's folder with its last slash; 0 for a bare name.
    static unsigned FolderLength(const char* path)
    {
        const char* slash = strrchr(path, '/');
        return slash == nullptr ? 0 : static_cast<unsigned>(slash - path + 1);
    }

    // The lock is had once the sweep of another run let go of it: a file it
    // removed meanwhile has no name left, and another name is tried.
    static USHORT CreateNew(const char* path, const OpenRequest& request, USHORT attribute,
                            const struct stat* old, bool keepOwner, int* opened)
    {
        *opened = open(path, OpenFlags(request) | O_CREAT | O_EXCL,
                       old != nullptr ? 0600 : NewFileBits(attribute));
        if (*opened < 0)
            return errno == EEXIST ? ErrorFileExists : ErrorCode(errno);
        struct stat status {};
        USHORT code =
            LockWhole(*opened, F_WRLCK, true) ? StatusOf(*opened, &status) : ErrorCode(errno);
        if (code == NO_ERROR && status.st_nlink == 0)
            code = ErrorFileExists;
        else if (code == NO_ERROR && old != nullptr)
            code = TakeOver(*opened, *old, keepOwner);
        if (code != NO_ERROR) {
            if (code != ErrorFileExists)
                unlink(path);
            close(*opened);
            *opened = -1;
        }
        return code;
    }

    static bool FolderRefuses(USHORT code)
    {
        return code == ERROR_ACCESS_DENIED;
    }

    static bool RandomNumber(unsigned long* number)
    {
        unsigned int bits = 0;
        ssize_t got = 0;
        do {
            got = getrandom(&bits, sizeof bits, 0);
        } while (got < 0 && errno == EINTR);
        *number = bits;
        return got == static_cast<ssize_t>(sizeof bits);
    }

    template <typename Visit> static void ListFolder(const char* folder, Visit visit)
    {
        DIR* listing = opendir(folder[0] == '\0' ? "." : folder);
        if (listing == nullptr)
            return;
        for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing))
            visit(entry->d_name);
        closedir(listing);
    }

    // Only a regular file of this user, not a link, that no run holds and
    // that is still the file of that name.
    static void RemoveLeftover(const char* path)
    {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return;
        struct stat status {};
        struct stat named {};
        if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
            LockWhole(fd, F_RDLCK, false) && lstat(path, &named) == 0 &&
            named.st_dev == status.st_dev && named.st_ino == status.st_ino)
            unlink(path);
        close(fd);
    }

    static USHORT Read(int fd, char* bytes, USHORT count, USHORT* moved)
    {
        return Moved(moved, [&] { return read(fd, bytes, count); });
    }

    static USHORT Write(int fd, const char* bytes, USHORT count, USHORT* moved)
    {
        return Moved(moved, [&] { return write(fd, bytes, count); });
    }

    static USHORT Skip(int fd, ULONG offset)
    {
        return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT SetSize(int fd, ULONG size)
    {
        return ftruncate(fd, static_cast<off_t>(size)) != 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static void Restamp(int fd, const Stamps& stamps)
    {
        futimens(fd, stamps.times);
    }

    static void RestoreStamps(int fd, const struct stat& status)
    {
        const timespec stamps[2] = {status.st_atim, status.st_mtim};
        futimens(fd, stamps);
    }

    static USHORT Flush(int fd)
    {
        return fsync(fd) != 0 ? ErrorCode(errno) : NO_ERROR;
    }

    // Linux releases the descriptor even when close reports EINTR.
    static USHORT Close(int fd)
    {
        return close(fd) != 0 && errno != EINTR ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT MoveOver(const char* from, const char* to)
    {
        return rename(from, to) != 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT ReplaceOver(const char* from, const char* to)
    {
        return MoveOver(from, to);
    }

    static void Remove(const char* path)
    {
        unlink(path);
    }

    // The host keeps no creation time that every file system has: the
    // last-write time stands for it.
    static USHORT Describe(int fd, FILESTATUS* info)
    {
        struct stat status {};
        if (fstat(fd, &status) != 0)
            return ErrorCode(errno);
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
    static USHORT Stamp(int fd, const FILESTATUS& info, Stamps* kept)
    {
        timespec stamps[2];
        if (!Unpack(info.fdateLastAccess, info.ftimeLastAccess, stamps[0]) ||
            !Unpack(info.fdateLastWrite, info.ftimeLastWrite, stamps[1]))
            return ERROR_INVALID_PARAMETER;
        if (futimens(fd, stamps) != 0)
            return ErrorCode(errno);
        *kept = {{stamps[0], stamps[1]}};
        return NO_ERROR;
    }

    static hosted::ImageOnWay& Images()
    {
        return posix::Images();
    }

    static USHORT AttachImageOnWay(const char* fileName, const char** inside)
    {
        return posix::AttachImageOnWay(fileName, inside);
    }
};

using Files = hosted::HostFiles<PosixHost>;

} // namespace

// --- 3. The Dos* calls ---------------------------------------------------------

#include "platform/hosted/dos_calls.inc"

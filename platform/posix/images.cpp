// SPDX-License-Identifier: MIT
// Disk images on a POSIX host: the image file as the disk module's block
// device, its lock, and the one image of the run.
//
// May assume: Linux's open-file-description locks and /proc. The image
// file is opened for reading and writing, or for reading alone where that
// is all this process may (then the files inside refuse writing as
// read-only files do), and locked whole for the run, with an OFD lock and
// with flock, a write lock or a read lock: a lock that cannot be had means
// another program (an emulator) uses the image, and nothing is read or
// written. So does another process that has the file open for writing
// (many emulators lock nothing): the kernel tells through a lease where
// this user may take one, else /proc's descriptors tell, as far as this
// user may see them. The descriptor and its locks last until the process
// ends. A VMDK's other files (its extents) are opened and locked the same
// way, from the image's own folder.
//
// A format QEMU reads and this program does not (VHDX), and a qcow2 image
// with compressed clusters or internal snapshots, is served by qemu-nbd
// where it is installed, unless its header names another file (a backing
// file, a data file, a parent): then it is refused. The program's own OFD
// lock is let go first, since QEMU would meet it: from then on QEMU's lock
// guards the image, beside the flock kept. A user that locks the image in
// between makes qemu-nbd fail, and the image is reported in use; nothing
// has been written by then.
#include "disk/named_file.h"
#include "platform/hosted/image_lines.h"
#include "platform/posix/posix.h"
#include "platform/posix/qemu_nbd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix {

namespace {

// Positioned reads and writes of the image file.
struct PosixCalls {
    using Handle = int;

    static USHORT ReadAt(int fd, disk::Offset offset, void* into, ULONG count, ULONG* got)
    {
        ssize_t done = 0;
        do {
            done = pread(fd, into, count, static_cast<off_t>(offset));
        } while (done < 0 && errno == EINTR);
        *got = done < 0 ? 0 : static_cast<ULONG>(done);
        // The medium under the image failed: DOS's data error, as the
        // Windows host's read gives it.
        if (done < 0 && errno == EIO)
            return ERROR_CRC;
        return done < 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT WriteAt(int fd, disk::Offset offset, const void* from, ULONG count, ULONG* put)
    {
        ssize_t done = 0;
        do {
            done = pwrite(fd, from, count, static_cast<off_t>(offset));
        } while (done < 0 && errno == EINTR);
        *put = done < 0 ? 0 : static_cast<ULONG>(done);
        return done < 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT Flush(int fd)
    {
        return fsync(fd) != 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT Truncate(int fd, disk::Offset size)
    {
        int done = 0;
        do {
            done = ftruncate(fd, static_cast<off_t>(size));
        } while (done != 0 && errno == EINTR);
        return done != 0 ? ErrorCode(errno) : NO_ERROR;
    }
};

hosted::ImageFile<PosixCalls> File;
ServedImage Server;
hosted::ImageOnWay Attached;
char ImageName[PATH_MAX]; // the image's host path, for messages

// Opens the image for reading and writing, or for reading where that is
// all this process may or the file has no write permission bit at all (a
// read-only file, as for the files the layer opens, whoever runs the
// program); *readOnly tells which.
int OpenImage(const char* path, const struct stat& status, bool* readOnly)
{
    *readOnly = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    int fd = *readOnly ? -1 : open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && (*readOnly || errno == EACCES || errno == EPERM || errno == EROFS)) {
        *readOnly = true;
        fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    }
    return fd;
}

// Whether descriptor of process (both as /proc names them) is open for
// writing, by the flags its fdinfo shows.
bool WritingDescriptor(const char* process, const char* descriptor)
{
    char path[2 * NAME_MAX + 16];
    snprintf(path, sizeof path, "/proc/%s/fdinfo/%s", process, descriptor);
    const int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0)
        return false;
    char text[256];
    const ssize_t got = read(info, text, sizeof text - 1);
    close(info);
    text[got > 0 ? got : 0] = '\0';
    const char* flags = strstr(text, "flags:");
    return flags != nullptr && (strtoul(flags + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY;
}

// Whether a process other than this one has the file open for writing, as
// its descriptors in /proc show. Another user's process, whose descriptors
// this user cannot see, does not count: nothing about it can be known.
bool OpenForWritingElsewhere(const struct stat& image)
{
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return false;
    char self[24];
    snprintf(self, sizeof self, "%ld", static_cast<long>(getpid()));
    bool found = false;
    while (const dirent* process = found ? nullptr : readdir(processes)) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9' ||
            strcmp(process->d_name, self) == 0)
            continue;
        char path[NAME_MAX + 16];
        snprintf(path, sizeof path, "/proc/%s/fd", process->d_name);
        const int folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* descriptors = folder < 0 ? nullptr : fdopendir(folder);
        if (descriptors == nullptr) {
            if (folder >= 0)
                close(folder);
            continue;
        }
        while (const dirent* descriptor = found ? nullptr : readdir(descriptors)) {
            struct stat status {};
            found = descriptor->d_name[0] != '.' &&
                    fstatat(folder, descriptor->d_name, &status, 0) == 0 &&
                    status.st_ino == image.st_ino && status.st_dev == image.st_dev &&
                    WritingDescriptor(process->d_name, descriptor->d_name);
        }
        closedir(descriptors);
    }
    closedir(processes);
    return found;
}

// Whether the file is open for writing anywhere, by the kernel's own
// count: a read lease is granted only when it is not. *known is false when
// the lease could not tell (this user neither owns the file nor may lease
// others', or the file system has no leases). Asked before this process
// opens the file itself.
bool OpenForWritingByLease(const char* path, bool* known)
{
    *known = false;
    const int probe = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        return false;
    // A writer that opens the file meanwhile breaks the lease with a
    // signal that would end this process.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &old);
    const bool leased = fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
    const bool writers = !leased && errno == EAGAIN;
    if (leased)
        fcntl(probe, F_SETLEASE, F_UNLCK);
    close(probe);
    sigaction(SIGIO, &old, nullptr);
    *known = leased || writers;
    return writers;
}

// The whole file, a write lock (a read lock on a file only read), as an
// OFD lock and as a flock: programs use either. False with errno when
// either cannot be had.
bool LockWhole(int fd, bool readOnly)
{
    struct flock lock {};
    lock.l_type = readOnly ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 &&
           flock(fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
}

// Whether a lock failed because another program holds one.
bool HeldByAnother(int error)
{
    return error == EAGAIN || error == EACCES || error == EWOULDBLOCK;
}

// The file's locks, and no other process with it open for writing, locks or
// none (writersKnown: the lease told already, before the file was opened).
bool InUse(int fd, bool readOnly, const struct stat& file, bool writersKnown, USHORT* code)
{
    *code = NO_ERROR;
    if (!LockWhole(fd, readOnly)) {
        *code = HeldByAnother(errno) ? disk::ERROR_IMAGE_IN_USE : ErrorCode(errno);
        return *code == disk::ERROR_IMAGE_IN_USE;
    }
    if (!writersKnown && OpenForWritingElsewhere(file)) {
        *code = disk::ERROR_IMAGE_IN_USE;
        return true;
    }
    return false;
}

USHORT LockImage(int fd, bool readOnly, const struct stat& image, bool writersKnown)
{
    USHORT code = NO_ERROR;
    if (InUse(fd, readOnly, image, writersKnown, &code))
        return hosted::ReportLockRefused(ImageName, true);
    return code == NO_ERROR ? NO_ERROR : hosted::ReportLockRefused(ImageName, false);
}

// QEMU takes OFD locks of its own on the image it serves, which this
// process's would meet; the flock stays.
void LeaveOfdLock(int fd)
{
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLK, &lock);
}

// The other files of the image (a VMDK's extents): regular files of the
// image's own folder, reached by no link, opened and locked as the image
// is. They stay open with it; when the image is not attached, they close.
class Extents final : public disk::ExtentOpener {
  public:
    bool readOnly = false;

    USHORT Open(const char* name, disk::BlockDevice** extent) override
    {
        if (count == disk::Vmdk::MostExtents)
            return ERROR_TOO_MANY_OPEN_FILES;
        char path[PATH_MAX];
        const char* slash = strrchr(ImageName, '/');
        const size_t folder = slash != nullptr ? static_cast<size_t>(slash - ImageName) + 1 : 0;
        const size_t length = strlen(name);
        if (folder + length >= sizeof path)
            return ERROR_FILENAME_EXCED_RANGE;
        memcpy(path, ImageName, folder);
        memcpy(path + folder, name, length + 1);
        bool writersKnown = false;
        if (OpenForWritingByLease(path, &writersKnown))
            return disk::ERROR_IMAGE_IN_USE;
        const int fd =
            open(path, (readOnly ? O_RDONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0)
            return errno == ENOENT  ? ERROR_FILE_NOT_FOUND
                   : errno == ELOOP ? ERROR_PATH_NOT_FOUND
                                    : ErrorCode(errno);
        struct stat status {};
        USHORT code = fstat(fd, &status) != 0 ? ErrorCode(errno) : NO_ERROR;
        if (code == NO_ERROR && !S_ISREG(status.st_mode))
            code = ERROR_PATH_NOT_FOUND;
        if (code == NO_ERROR)
            InUse(fd, readOnly, status, writersKnown, &code);
        if (code != NO_ERROR) {
            close(fd);
            return code;
        }
        fds[count] = fd;
        files[count].Take(fd, static_cast<disk::Offset>(status.st_size));
        *extent = &files[count++];
        return NO_ERROR;
    }

    bool HasLockFolder() override
    {
        char path[PATH_MAX];
        const size_t length = strlen(ImageName);
        if (length + 5 > sizeof path)
            return false;
        memcpy(path, ImageName, length);
        memcpy(path + length, ".lck", 5);
        struct stat status {};
        return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
    }

    void CloseAll()
    {
        while (count > 0)
            close(fds[--count]);
    }

  private:
    hosted::ImageFile<PosixCalls> files[disk::Vmdk::MostExtents];
    int fds[disk::Vmdk::MostExtents] = {};
    unsigned count = 0;
};

Extents ImageExtents;

bool ServedByQemu(const char* format)
{
    return QemuFormat(format) != nullptr && HaveQemuNbd();
}

// Has qemu-nbd serve the image named in ImageName and attaches its disk.
USHORT ServeImage(bool readOnly)
{
    const ServerStart start =
        Server.Open(ImageName, QemuFormat(Attached.Files().ToServe()), readOnly);
    if (start == ServerStart::InUse)
        return hosted::ReportInUse(ImageName);
    if (start != ServerStart::Served) {
        char what[256];
        snprintf(what, sizeof what, "%s%s%s", StartProblem(start),
                 Server.Detail()[0] != '\0' ? ": " : "", Server.Detail());
        return hosted::ReportImage(ImageName, what);
    }
    const USHORT code =
        Attached.Files().AttachDisk(Server.Disk(), ImageName, readOnly || Server.ReadOnly());
    if (code != NO_ERROR)
        Server.Close();
    return code;
}

// The image on the way of a path, for the attach of image_on_way.h.
struct PosixImages {
    using Handle = int;
    struct Place {
        char host[PATH_MAX]; // the image file's host path
        struct stat status;  // of the file the path met
    };

    static USHORT FindOnWay(const char* fileName, Place* place, const char** inside)
    {
        Lookup found{};
        ResolvePath(fileName, place->host, sizeof place->host, &found);
        if (found.fileOnWay == 0 || found.rest == nullptr || *found.rest == '\0')
            return ERROR_PATH_NOT_FOUND;
        place->host[found.fileOnWay] = '\0';
        place->status = found.status;
        *inside = found.rest;
        return NO_ERROR;
    }

    static FileIdentity IdentityOf(const struct stat& status)
    {
        return {static_cast<unsigned long long>(status.st_dev),
                static_cast<unsigned long long>(status.st_ino)};
    }

    static bool IsAttached(const Place& place, const FileIdentity& attached)
    {
        return IdentityOf(place.status) == attached;
    }

    static const char* NameImage(const char* /*fileName*/, const Place& place, const char* inside)
    {
        memcpy(posix::ImageName, place.host, strlen(place.host) + 1);
        return inside;
    }

    static const char* ImageName()
    {
        return posix::ImageName;
    }

    // A lease that cannot be had means another process has the file open
    // for writing.
    static USHORT OpenImage(const Place& place, int* fd, bool* readOnly)
    {
        *fd = -1;
        if (OpenForWritingByLease(ImageName(), &writersKnown))
            return hosted::ReportLockRefused(ImageName(), true);
        *fd = posix::OpenImage(ImageName(), place.status, readOnly);
        return *fd < 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT Identify(int fd, const Place& place, FileIdentity* identity)
    {
        struct stat opened {};
        if (fstat(fd, &opened) != 0)
            return ErrorCode(errno);
        *identity = IdentityOf(opened);
        if (!S_ISREG(opened.st_mode) || !(*identity == IdentityOf(place.status)))
            return ERROR_PATH_NOT_FOUND; // no longer the file the path met
        return NO_ERROR;
    }

    static USHORT LockImage(int fd, bool readOnly)
    {
        struct stat opened {};
        if (fstat(fd, &opened) != 0)
            return ErrorCode(errno);
        return posix::LockImage(fd, readOnly, opened, writersKnown);
    }

    static USHORT SizeOf(int fd, disk::Offset* size)
    {
        struct stat opened {};
        if (fstat(fd, &opened) != 0)
            return ErrorCode(errno);
        *size = static_cast<disk::Offset>(opened.st_size);
        return NO_ERROR;
    }

    static void CloseImage(int fd)
    {
        close(fd);
    }

    static hosted::ImageFile<PosixCalls>& File()
    {
        return posix::File;
    }

    // A VMDK's extents beside it; a format QEMU reads left to qemu-nbd.
    static USHORT AttachFile(hosted::ImageFiles& files, const Place& /*place*/, bool readOnly)
    {
        ImageExtents.readOnly = readOnly;
        USHORT code = files.Attach(File(), ImageName(), readOnly, ServedByQemu, &ImageExtents);
        if (code != NO_ERROR)
            ImageExtents.CloseAll();
        return code;
    }

    // Refused when the image names another file. The descriptor keeps its
    // flock; its OFD lock gives way to QEMU's.
    static USHORT ServeImage(int fd, bool readOnly)
    {
        disk::NamedFile named{};
        USHORT code = disk::FindNamedFile(File(), &named);
        if (code == NO_ERROR && named.what != nullptr)
            code = hosted::ReportNamedFile(ImageName(), named);
        if (code != NO_ERROR)
            return code;
        LeaveOfdLock(fd);
        return posix::ServeImage(readOnly);
    }

  private:
    static inline bool writersKnown = false; // whether the lease told of writers
};

} // namespace

hosted::ImageOnWay& Images()
{
    return Attached;
}

bool ReleaseImage()
{
    const USHORT code = Server.Close();
    if (code == NO_ERROR)
        return true;
    if (code == ERROR_ALREADY_REPORTED)
        return false;
    hosted::ReportImage(ImageName, "qemu-nbd could not write the image to disk");
    return false;
}

USHORT AttachImageOnWay(const char* fileName, const char** inside)
{
    return hosted::ImageAttach<PosixImages>::OnWay(Attached, fileName, inside);
}

} // namespace posix

// Disk images on a POSIX host: the image file as the volume module's block
// device, its lock, and the one image of the run.
//
// May assume: Linux's open-file-description locks. The image file is
// opened for reading and writing, or for reading alone where that is all
// this process may (then the files inside refuse writing as read-only
// files do), and locked whole, a write lock or a read lock, for the run:
// a lock that cannot be had means another program (an emulator) uses the
// image, and nothing is read or written. The descriptor and its lock last
// until the process ends.
//
// A format QEMU reads and this program does not (qcow2, VDI, VMDK, VHDX) is
// served by qemu-nbd where it is installed. The program's own lock is let
// go first, since QEMU would meet it: from then on QEMU's lock guards the
// image. A user that locks the image in between makes qemu-nbd fail, and
// the image is reported in use; nothing has been written by then.
#include "platform/posix/posix.h"
#include "platform/posix/qemu_nbd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix {

namespace {

// Positioned reads and writes of the image file.
struct PosixCalls {
    using Handle = int;

    static USHORT ReadAt(int fd, volume::Offset offset, void* into, ULONG count, ULONG* got)
    {
        ssize_t done = 0;
        do {
            done = pread(fd, into, count, static_cast<off_t>(offset));
        } while (done < 0 && errno == EINTR);
        *got = done < 0 ? 0 : static_cast<ULONG>(done);
        return done < 0 ? ErrorCode(errno) : NO_ERROR;
    }

    static USHORT WriteAt(int fd, volume::Offset offset, const void* from, ULONG count, ULONG* put)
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
};

hosted::ImageFile<PosixCalls> File;
ServedImage Server;
hosted::ImageOnWay Attached;
char ImageName[PATH_MAX]; // the image's host path, for messages
dev_t ImageDevice = 0;
ino_t ImageNumber = 0;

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

// The whole file, a write lock (a read lock on an image only read).
USHORT LockImage(int fd, bool readOnly)
{
    struct flock lock {};
    lock.l_type = readOnly ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return NO_ERROR;
    return hosted::LockRefused(ImageName, errno == EAGAIN || errno == EACCES);
}

bool ServedByQemu(const char* format)
{
    return QemuFormat(format) != nullptr && HaveQemuNbd();
}

// Has qemu-nbd serve the image named in ImageName and attaches its disk.
USHORT ServeImage(bool readOnly)
{
    const ServerStart start =
        Server.Open(ImageName, QemuFormat(Attached.Files().RefusedFormat()), readOnly);
    if (start != ServerStart::Served) {
        hosted::Say(ImageName);
        hosted::Say(start == ServerStart::InUse ? " " : ": ");
        hosted::Say(StartProblem(start));
        hosted::Say("\n");
        return ERROR_ALREADY_REPORTED;
    }
    const USHORT code =
        Attached.Files().AttachDisk(Server.Disk(), ImageName, readOnly || Server.ReadOnly());
    if (code != NO_ERROR)
        Server.Close();
    return code;
}

// Opens, locks and attaches the image file named in ImageName.
USHORT AttachImage(const struct stat& status)
{
    bool readOnly = false;
    int fd = OpenImage(ImageName, status, &readOnly);
    if (fd < 0)
        return ErrorCode(errno);
    struct stat opened {};
    USHORT code = fstat(fd, &opened) != 0 ? ErrorCode(errno) : NO_ERROR;
    if (code == NO_ERROR && (!S_ISREG(opened.st_mode) || opened.st_dev != status.st_dev ||
                             opened.st_ino != status.st_ino))
        code = ERROR_PATH_NOT_FOUND; // no longer the file the path met
    if (code == NO_ERROR)
        code = LockImage(fd, readOnly);
    if (code == NO_ERROR) {
        File.Take(fd, static_cast<volume::Offset>(opened.st_size));
        code = Attached.Files().Attach(File, ImageName, readOnly, ServedByQemu);
    }
    if (code == volume::ERROR_FORMAT_TO_SERVE) {
        close(fd); // QEMU's lock takes over from this one
        code = ServeImage(readOnly);
        fd = -1;
    }
    if (code != NO_ERROR) {
        if (fd >= 0)
            close(fd); // releases the lock
        return code;
    }
    ImageDevice = opened.st_dev;
    ImageNumber = opened.st_ino;
    return NO_ERROR;
}

} // namespace

hosted::ImageOnWay& Images()
{
    return Attached;
}

bool ReleaseImage()
{
    if (Server.Close() == NO_ERROR)
        return true;
    hosted::Say(ImageName);
    hosted::Say(": qemu-nbd could not write the image to disk\n");
    return false;
}

USHORT AttachImageOnWay(const char* fileName, const char** inside)
{
    char host[PATH_MAX];
    Lookup found{};
    ResolvePath(fileName, host, sizeof host, &found);
    if (found.fileOnWay == 0 || found.rest == nullptr || *found.rest == '\0')
        return ERROR_PATH_NOT_FOUND;
    host[found.fileOnWay] = '\0';
    *inside = found.rest;
    if (Attached.Files().Attached()) {
        // One image a run: the same file under another name is that one.
        return found.status.st_dev == ImageDevice && found.status.st_ino == ImageNumber
                   ? NO_ERROR
                   : ERROR_TOO_MANY_OPEN_FILES;
    }
    memcpy(ImageName, host, found.fileOnWay + 1);
    USHORT code = AttachImage(found.status);
    if (code == NO_ERROR)
        Attached.Remember(fileName, found.rest);
    return code;
}

} // namespace posix

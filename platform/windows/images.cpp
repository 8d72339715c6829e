// SPDX-License-Identifier: MIT
// Disk images on a Windows host: the image file on the way of a path, its
// opening and lock, and its bytes as the disk module's block device.
//
// May assume: the path is in the system's own form, as the other file
// calls take it; the names in it are in the ANSI code page, as the other
// calls read them. The image file is opened with no sharing for reading
// and writing, or, when it has the read-only attribute or this process may
// only read it, for reading with only reading shared (then the files
// inside refuse writing as read-only files do); then it is locked whole,
// an exclusive lock or a shared one. An image another program has open
// (the system refuses the sharing) or locked (an emulator; a host process
// under Wine too, whose locks Wine's server meets) is in use, and nothing
// is read or written. The handle and its lock last until the process ends.
// A VMDK's other files (its extents) are opened and locked the same way,
// from the image's own folder.
#include "platform/windows/images.h"

#include "platform/hosted/image_lines.h"

#include "platform/common/dos_path.h"

#include <string.h>
#include <wchar.h>

namespace windows {

namespace {

// Positioned reads and writes of the image file: the offset goes with each
// call, so the file's own position is never relied on.
struct WindowsCalls {
    using Handle = HANDLE;

    static OVERLAPPED At(disk::Offset offset)
    {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return at;
    }

    // The end of the file met early is a short count, not a failure of
    // its own.
    static USHORT Failure()
    {
        const DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF ? NO_ERROR : ErrorCode(error);
    }

    static USHORT ReadAt(HANDLE file, disk::Offset offset, void* into, ULONG count, ULONG* got)
    {
        OVERLAPPED at = At(offset);
        DWORD done = 0;
        const BOOL read = ReadFile(file, into, count, &done, &at);
        *got = read ? done : 0;
        return read ? NO_ERROR : Failure();
    }

    static USHORT WriteAt(HANDLE file, disk::Offset offset, const void* from, ULONG count,
                          ULONG* put)
    {
        OVERLAPPED at = At(offset);
        DWORD done = 0;
        const BOOL written = WriteFile(file, from, count, &done, &at);
        *put = written ? done : 0;
        return written ? NO_ERROR : ErrorCode(GetLastError());
    }

    static USHORT Flush(HANDLE file)
    {
        return FlushFileBuffers(file) ? NO_ERROR : ErrorCode(GetLastError());
    }

    // The one call that uses the file's position: nothing else reads it.
    static USHORT Truncate(HANDLE file, disk::Offset size)
    {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(size);
        return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file)
                   ? NO_ERROR
                   : ErrorCode(GetLastError());
    }
};

hosted::ImageFile<WindowsCalls> File;
hosted::ImageOnWay Attached;
char ImageName[MAX_PATH]; // the image as the path named it, for messages
// The full path of the last path walked; the part inside the image that
// AttachImageOnWay gives may point into it.
char FullPath[MAX_PATH];

// The length of the path's root: a drive ("C:", "C:\"), a share
// ("\\server\share\") or a lone separator; 0 for a relative path.
unsigned RootLength(const char* path)
{
    unsigned at = 0;
    if (dos_path::IsSeparator(path[0]) && dos_path::IsSeparator(path[1])) {
        at = 2;
        for (int element = 0; element < 2; ++element) {
            while (path[at] != '\0' && !dos_path::IsSeparator(path[at]))
                ++at;
            while (dos_path::IsSeparator(path[at]))
                ++at;
        }
        return at;
    }
    if (path[0] != '\0' && path[1] == ':')
        at = 2;
    while (dos_path::IsSeparator(path[at]))
        ++at;
    return at;
}

// The first length bytes of path as the system's wide name, in name.
bool Widen(const char* path, unsigned length, wchar_t (&name)[MAX_PATH])
{
    const int made = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path,
                                         static_cast<int>(length), name, MAX_PATH - 1);
    if (made <= 0)
        return false;
    name[made] = L'\0';
    return true;
}

// Walks the path's folders from its root: the length of the part that names
// a regular file with more of the path after it (*rest), its wide name and
// its attributes; 0 when the folders end, or something on the way is
// missing, before such a file.
unsigned FileOnWay(const char* path, const char** rest, wchar_t (&name)[MAX_PATH],
                   DWORD* attributes)
{
    unsigned at = RootLength(path);
    for (;;) {
        unsigned end = at;
        while (path[end] != '\0' && !dos_path::IsSeparator(path[end]))
            ++end;
        if (path[end] == '\0' || end >= MAX_PATH || !Widen(path, end, name))
            return 0;
        *attributes = GetFileAttributesW(name);
        if (*attributes == INVALID_FILE_ATTRIBUTES)
            return 0;
        if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            *rest = dos_path::SkipSeparators(path + end);
            return **rest != '\0' ? end : 0;
        }
        at = static_cast<unsigned>(dos_path::SkipSeparators(path + end) - path);
    }
}

// Where path ends with rest, after a separator; else nullptr.
const char* TailOf(const char* path, const char* rest)
{
    const size_t length = strlen(path);
    const size_t restLength = strlen(rest);
    if (restLength + 1 > length || !dos_path::IsSeparator(path[length - restLength - 1]))
        return nullptr;
    const char* tail = path + length - restLength;
    for (size_t i = 0; i < restLength; ++i) {
        if (!dos_path::SameInPath(tail[i], rest[i]))
            return nullptr;
    }
    return tail;
}

// The length of path up to tail, without the separators before it.
unsigned PrefixLength(const char* path, const char* tail)
{
    auto length = static_cast<unsigned>(tail - path);
    while (length > 0 && dos_path::IsSeparator(path[length - 1]))
        --length;
    return length;
}

unsigned long long IndexOf(const BY_HANDLE_FILE_INFORMATION& status)
{
    return (static_cast<unsigned long long>(status.nFileIndexHigh) << 32) | status.nFileIndexLow;
}

// Opens the image for reading and writing, sharing nothing; or for reading,
// sharing only reading, when the file has the read-only attribute (as for
// the files the layer opens, whoever runs the program) or this process may
// not write it. Nothing can write a read-only image while the run reads it,
// and other readers do it no harm. *readOnly tells which.
HANDLE OpenImage(const wchar_t* name, DWORD attributes, bool* readOnly)
{
    *readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (!*readOnly) {
        HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
            return file;
        *readOnly = true;
    }
    return CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The whole file, an exclusive lock (a shared one on an image only read).
USHORT LockImage(HANDLE file, bool readOnly)
{
    OVERLAPPED from{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (readOnly ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
    if (LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &from))
        return NO_ERROR;
    return hosted::ReportLockRefused(ImageName, GetLastError() == ERROR_LOCK_VIOLATION);
}

// The other files of the image (a VMDK's extents): regular files of the
// image's own folder, reached by no link, opened and locked as the image
// is. They stay open with it; when the image is not attached, they close.
class Extents final : public disk::ExtentOpener {
  public:
    bool readOnly = false;

    // The image's full name, whose folder holds the extents.
    void Beside(const wchar_t* name)
    {
        const size_t length = wcsnlen(name, MAX_PATH - 1);
        wmemcpy(image, name, length);
        image[length] = L'\0';
    }

    USHORT Open(const char* name, disk::BlockDevice** extent) override
    {
        if (count == disk::Vmdk::MostExtents)
            return ERROR_TOO_MANY_OPEN_FILES;
        wchar_t path[MAX_PATH];
        wchar_t own[MAX_PATH];
        if (!Widen(name, static_cast<unsigned>(strlen(name)), own))
            return ERROR_FILE_NOT_FOUND;
        size_t folder = wcslen(image);
        while (folder > 0 && image[folder - 1] != L'\\' && image[folder - 1] != L'/')
            --folder;
        const size_t length = wcslen(own);
        if (folder + length >= MAX_PATH)
            return ERROR_FILENAME_EXCED_RANGE;
        wmemcpy(path, image, folder);
        wmemcpy(path + folder, own, length + 1);
        // A link is opened as itself, and then refused.
        HANDLE file = CreateFileW(path, readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                                  readOnly ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            return error == ERROR_SHARING_VIOLATION ? disk::ERROR_IMAGE_IN_USE
                   : error == ERROR_FILE_NOT_FOUND  ? ERROR_FILE_NOT_FOUND
                                                    : ErrorCode(error);
        }
        BY_HANDLE_FILE_INFORMATION status{};
        USHORT code = GetFileType(file) == FILE_TYPE_DISK &&
                              GetFileInformationByHandle(file, &status) &&
                              (status.dwFileAttributes &
                               (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
                          ? NO_ERROR
                          : ERROR_PATH_NOT_FOUND;
        OVERLAPPED from{};
        const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (readOnly ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
        if (code == NO_ERROR && !LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &from))
            code = GetLastError() == ERROR_LOCK_VIOLATION ? disk::ERROR_IMAGE_IN_USE
                                                          : ErrorCode(GetLastError());
        LARGE_INTEGER size{};
        if (code == NO_ERROR && !GetFileSizeEx(file, &size))
            code = ErrorCode(GetLastError());
        if (code != NO_ERROR) {
            CloseHandle(file);
            return code;
        }
        handles[count] = file;
        files[count].Take(file, static_cast<disk::Offset>(size.QuadPart));
        *extent = &files[count++];
        return NO_ERROR;
    }

    bool HasLockFolder() override
    {
        wchar_t path[MAX_PATH];
        const size_t length = wcslen(image);
        if (length + 5 > MAX_PATH)
            return false;
        wmemcpy(path, image, length);
        wmemcpy(path + length, L".lck", 5);
        const DWORD attributes = GetFileAttributesW(path);
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    void CloseAll()
    {
        while (count > 0)
            CloseHandle(handles[--count]);
    }

  private:
    wchar_t image[MAX_PATH] = {};
    hosted::ImageFile<WindowsCalls> files[disk::Vmdk::MostExtents];
    HANDLE handles[disk::Vmdk::MostExtents] = {};
    unsigned count = 0;
};

Extents ImageExtents;

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& status)
{
    return {status.dwVolumeSerialNumber, IndexOf(status)};
}

// The image on the way of a path, for the attach of image_on_way.h.
struct WindowsImages {
    using Handle = HANDLE;
    struct Place {
        wchar_t name[MAX_PATH]; // the image file's wide name
        DWORD attributes;
        unsigned length; // of the part of FullPath that names it
    };

    // The path as the system reads it: "." and ".." taken out by their
    // names, before any folder is looked at.
    static USHORT FindOnWay(const char* fileName, Place* place, const char** inside)
    {
        const DWORD made = GetFullPathNameA(fileName, sizeof FullPath, FullPath, nullptr);
        if (made == 0 || made >= sizeof FullPath)
            return ERROR_PATH_NOT_FOUND;
        place->length = FileOnWay(FullPath, inside, place->name, &place->attributes);
        return place->length == 0 ? ERROR_PATH_NOT_FOUND : NO_ERROR;
    }

    // Asks for the attributes only, which the image's own handle, sharing
    // nothing, still lets through.
    static bool IsAttached(const Place& place, const FileIdentity& attached)
    {
        HANDLE file =
            CreateFileW(place.name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        BY_HANDLE_FILE_INFORMATION status{};
        const bool same =
            GetFileInformationByHandle(file, &status) && IdentityOf(status) == attached;
        CloseHandle(file);
        return same;
    }

    // The image is named, and the later paths told, by the path as given
    // when it ends with the same part inside the image.
    static const char* NameImage(const char* fileName, const Place& place, const char* inside)
    {
        const char* tail = TailOf(fileName, inside);
        const char* named = tail != nullptr ? fileName : FullPath;
        const unsigned namedLength = tail != nullptr ? PrefixLength(fileName, tail) : place.length;
        memcpy(windows::ImageName, named, namedLength);
        windows::ImageName[namedLength] = '\0';
        return tail;
    }

    static const char* ImageName()
    {
        return windows::ImageName;
    }

    static USHORT OpenImage(const Place& place, HANDLE* file, bool* readOnly)
    {
        *file = windows::OpenImage(place.name, place.attributes, readOnly);
        if (*file != INVALID_HANDLE_VALUE)
            return NO_ERROR;
        const DWORD error = GetLastError();
        return error == ERROR_SHARING_VIOLATION ? hosted::ReportLockRefused(ImageName(), true)
                                                : ErrorCode(error);
    }

    // Only a file on a disk has this information: not a device.
    static USHORT Identify(HANDLE file, const Place& /*place*/, FileIdentity* identity)
    {
        BY_HANDLE_FILE_INFORMATION status{};
        if (!GetFileInformationByHandle(file, &status) ||
            (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return ERROR_PATH_NOT_FOUND;
        *identity = IdentityOf(status);
        return NO_ERROR;
    }

    static USHORT LockImage(HANDLE file, bool readOnly)
    {
        return windows::LockImage(file, readOnly);
    }

    static USHORT SizeOf(HANDLE file, disk::Offset* size)
    {
        LARGE_INTEGER length{};
        if (!GetFileSizeEx(file, &length))
            return ErrorCode(GetLastError());
        *size = static_cast<disk::Offset>(length.QuadPart);
        return NO_ERROR;
    }

    static void CloseImage(HANDLE file)
    {
        CloseHandle(file);
    }

    static hosted::ImageFile<WindowsCalls>& File()
    {
        return windows::File;
    }

    // A VMDK's extents beside it.
    static USHORT AttachFile(hosted::ImageFiles& files, const Place& place, bool readOnly)
    {
        ImageExtents.readOnly = readOnly;
        ImageExtents.Beside(place.name);
        USHORT code = files.Attach(File(), ImageName(), readOnly, nullptr, &ImageExtents);
        if (code != NO_ERROR)
            ImageExtents.CloseAll();
        return code;
    }

    // Every format this host reads is its own.
    static USHORT ServeImage(HANDLE /*file*/, bool /*readOnly*/)
    {
        return ERROR_GEN_FAILURE;
    }
};

} // namespace

hosted::ImageOnWay& Images()
{
    return Attached;
}

USHORT AttachImageOnWay(const char* fileName, const char** inside)
{
    return hosted::ImageAttach<WindowsImages>::OnWay(Attached, fileName, inside);
}

} // namespace windows

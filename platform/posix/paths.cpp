// SPDX-License-Identifier: MIT
// DOS-form paths on a POSIX host.
//
// Sections:
//   1. Error codes: errno values mapped to the customary codes, once.
//   2. The spelling each name is tried in first.
//   3. Path resolution: the path as written, else name by name.
//
// May assume: a POSIX.1-2008 host with case-sensitive names, where an
// installation kept in a host folder or on a mounted image may hold its
// files in any case. The program's own paths come uppercased; the path the
// user typed is handed in at the start, so that the names of the user's
// own spelling are tried first.
#include "platform/common/dos_path.h"
#include "platform/posix/posix.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <string.h>

namespace posix {

// --- 1. Error codes ----------------------------------------------------

USHORT ErrorCode(int error)
{
    switch (error) {
    case 0:
        return NO_ERROR;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENODEV:
    case ENXIO:
        return ERROR_NOT_READY;
    case ETXTBSY:
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// --- 2. The spelling tried first ---------------------------------------

using dos_path::IsSeparator;
using dos_path::NameEnd;
using dos_path::SkipSeparators;
using dos_path::UpperAscii;

static bool SameFolded(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    }
    return true;
}

namespace {

char TypedPath[PATH_MAX];

// The names of a path one by one, each in the spelling of the typed path
// while the two agree but for case, and as written from the first name
// where they part.
struct Names {
    const char* at;
    const char* typed; // nullptr once the paths have parted

    // The next name and its length; false at the end of the path.
    bool Next(const char** name, size_t* length)
    {
        at = SkipSeparators(at);
        if (*at == '\0')
            return false;
        const char* end = NameEnd(at);
        *length = static_cast<size_t>(end - at);
        *name = at;
        if (typed != nullptr) {
            typed = SkipSeparators(typed);
            const char* typedEnd = NameEnd(typed);
            if (static_cast<size_t>(typedEnd - typed) == *length &&
                SameFolded(typed, at, *length)) {
                *name = typed;
                typed = typedEnd;
            } else {
                typed = nullptr;
            }
        }
        at = end;
        return true;
    }

    bool AtEnd() const
    {
        return *SkipSeparators(at) == '\0';
    }
};

// A host path under construction in a caller's buffer.
struct HostPath {
    char* text;
    size_t capacity;
    size_t length;

    bool Append(const char* part, size_t partLength)
    {
        if (partLength >= capacity - length)
            return false;
        memcpy(text + length, part, partLength);
        length += partLength;
        text[length] = '\0';
        return true;
    }

    // Appends a separator unless the path is empty or ends in one.
    bool Separate()
    {
        return length == 0 || text[length - 1] == '/' || Append("/", 1);
    }

    void Truncate(size_t newLength)
    {
        length = newLength;
        text[length] = '\0';
    }
};

} // namespace

void KeepTypedPath(const char* typed)
{
    size_t length = strlen(typed);
    if (length < sizeof TypedPath)
        memcpy(TypedPath, typed, length + 1);
}

// --- 3. Path resolution ------------------------------------------------

static bool HasDrive(const char* path)
{
    char c = UpperAscii(path[0]);
    return c >= 'A' && c <= 'Z' && path[1] == ':';
}

// Asks the host about the entry that host names now; errno tells why not.
static USHORT QueryEntry(const HostPath& host, Lookup* found)
{
    if (stat(host.text, &found->status) != 0)
        return ErrorCode(errno);
    found->exists = true;
    return NO_ERROR;
}

// The host path with every name in the spelling it is tried in first.
static USHORT FirstSpelling(const char* dosPath, HostPath& host)
{
    Names names{dosPath, TypedPath};
    if (IsSeparator(dosPath[0]))
        host.Append("/", 1);
    const char* name = nullptr;
    size_t length = 0;
    while (names.Next(&name, &length)) {
        if (!host.Separate() || !host.Append(name, length))
            return ERROR_FILENAME_EXCED_RANGE;
    }
    return NO_ERROR;
}

// Puts in the place of the last name of host, its nameLength bytes, the
// entry of its folder that matches it but for the case of ASCII letters,
// the first in byte order when there are several. Returns
// ERROR_FILE_NOT_FOUND when there is none, or the host's code of a folder
// that cannot be listed: a listing cut short is not taken for a whole one.
static USHORT TakeCaseVariant(HostPath& host, size_t nameLength)
{
    size_t folderLength = host.length - nameLength;
    char name[NAME_MAX + 1];
    memcpy(name, host.text + folderLength, nameLength + 1);
    host.Truncate(folderLength);
    DIR* folder = opendir(folderLength == 0 ? "." : host.text);
    if (folder == nullptr)
        return ErrorCode(errno);
    char best[NAME_MAX + 1] = "";
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        if (strlen(entry->d_name) == nameLength && SameFolded(entry->d_name, name, nameLength) &&
            (best[0] == '\0' || strcmp(entry->d_name, best) < 0))
            memcpy(best, entry->d_name, nameLength + 1);
    }
    closedir(folder);
    const char* taken = error == 0 && best[0] != '\0' ? best : name;
    host.Append(taken, nameLength); // the same length: it fits
    if (error != 0)
        return ErrorCode(error);
    return best[0] == '\0' ? ERROR_FILE_NOT_FOUND : NO_ERROR;
}

// Notes where a regular file stands in the way of the rest of the path: a
// disk image, maybe.
static void NoteFileOnWay(const HostPath& host, const Names& names, Lookup* found)
{
    if (S_ISREG(found->status.st_mode)) {
        found->fileOnWay = host.length;
        found->rest = SkipSeparators(names.at);
    }
}

// Resolves the path name by name: each name as it is tried first when it
// exists, else its case variant in its folder.
static USHORT ResolveByName(const char* dosPath, HostPath& host, Lookup* found)
{
    host.Truncate(0);
    if (IsSeparator(dosPath[0]))
        host.Append("/", 1);
    Names names{dosPath, TypedPath};
    const char* name = nullptr;
    size_t length = 0;
    while (names.Next(&name, &length)) {
        if (length > NAME_MAX)
            return ERROR_FILENAME_EXCED_RANGE;
        bool last = names.AtEnd();
        if (!host.Separate() || !host.Append(name, length))
            return ERROR_FILENAME_EXCED_RANGE;
        USHORT code = QueryEntry(host, found);
        if (code == NO_ERROR && (last || S_ISDIR(found->status.st_mode)))
            continue;
        if (code == NO_ERROR)
            NoteFileOnWay(host, names, found);
        if (code == NO_ERROR || errno == ENOTDIR)
            return ERROR_PATH_NOT_FOUND; // a file on the way
        if (errno != ENOENT)
            return code;
        code = TakeCaseVariant(host, length);
        if (code == ERROR_FILE_NOT_FOUND) {
            *found = Lookup{};
            return last ? NO_ERROR : ERROR_PATH_NOT_FOUND; // a new file keeps its name
        }
        if (code != NO_ERROR)
            return code;
        code = QueryEntry(host, found);
        if (code != NO_ERROR)
            return code;
        if (!last && !S_ISDIR(found->status.st_mode)) {
            NoteFileOnWay(host, names, found);
            return ERROR_PATH_NOT_FOUND;
        }
    }
    return NO_ERROR;
}

USHORT ResolvePath(const char* dosPath, char* hostPath, size_t capacity, Lookup* found)
{
    *found = Lookup{};
    if (HasDrive(dosPath))
        return ERROR_INVALID_DRIVE;
    if (dosPath[0] == '\0')
        return ERROR_FILE_NOT_FOUND;
    HostPath host = {hostPath, capacity, 0};
    hostPath[0] = '\0';
    USHORT code = FirstSpelling(dosPath, host);
    if (code != NO_ERROR)
        return code;
    code = QueryEntry(host, found);
    if (code == NO_ERROR || (errno != ENOENT && errno != ENOTDIR))
        return code;
    return ResolveByName(dosPath, host, found);
}

} // namespace posix

// DOS-form paths on a POSIX host.
//
// Sections:
//   1. Error codes: errno values mapped to the customary codes, once.
//   2. Case-insensitive lookup of one name in one directory.
//   3. Path resolution: drive prefix, separators, component by component.
//
// May assume: a POSIX.1-2008 host with case-sensitive names, where an
// installation kept in a host folder or on a mounted image may hold its
// files in any case. The program's own paths come uppercased. The current
// folder, and the folders of the installation, stay as they are during a
// run: folders found once are remembered, and so are the names of the
// folder listed last. A name missing from those names, or gone since, is
// looked for in a new listing.
#include "platform/posix/posix.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// --- 2. Case-insensitive lookup ----------------------------------------

static char FoldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

static bool SameFolded(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b))
            return false;
    }
    return *a == *b;
}

// Takes the entry candidate as the variant of name found so far when it is
// one and comes before the one in found (empty when there is none).
static void Consider(const char* candidate, bool candidateIsFolder, const char* name, char* found,
                     bool* isFolder)
{
    if (SameFolded(candidate, name) && (found[0] == '\0' || std::strcmp(candidate, found) < 0)) {
        std::memcpy(found, candidate, std::strlen(candidate) + 1);
        *isFolder = candidateIsFolder;
    }
}

namespace {

// The names of the folder listed last, each after a byte that tells whether
// it is a folder and ended by a NUL: the files of one run share folders, so
// the next name is looked up there without a second listing. A folder whose
// names do not fit is not kept.
struct Listing {
    char folder[PATH_MAX]; // empty when nothing is kept
    char names[4096];
    std::size_t used;
    bool fits;

    bool Holds(const char* directory) const
    {
        return folder[0] != '\0' && std::strcmp(folder, directory) == 0;
    }

    void Start()
    {
        folder[0] = '\0';
        used = 0;
        fits = true;
    }

    void Add(const char* name, bool isFolder)
    {
        std::size_t length = std::strlen(name) + 1;
        fits = fits && length + 1 <= sizeof names - used;
        if (!fits)
            return;
        names[used] = isFolder ? 'd' : '-';
        std::memcpy(names + used + 1, name, length);
        used += length + 1;
    }

    void Keep(const char* directory)
    {
        std::size_t length = std::strlen(directory) + 1;
        if (fits && length <= sizeof folder)
            std::memcpy(folder, directory, length);
    }

    void Search(const char* name, char* found, bool* isFolder) const
    {
        for (std::size_t at = 0; at < used;) {
            const char* entry = names + at + 1;
            Consider(entry, names[at] == 'd', name, found, isFolder);
            at += std::strlen(entry) + 2;
        }
    }
};

Listing Kept;

} // namespace

// Lists directory, finding the entry that matches name as FindVariant
// says, and keeps its names when the listing fits and reads to its end. A
// failed read ends the listing. The entries are read in blocks straight
// from the open folder: a folder stream would add a status query and an
// allocation to every lookup.
static USHORT ListFolder(const char* directory, const char* name, char* found, bool* isFolder)
{
    Kept.Start();
    int folder = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return ErrorCode(errno);
    alignas(dirent64) char block[4096];
    ssize_t got = 0;
    while ((got = getdents64(folder, block, sizeof block)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(block + at);
            bool entryIsFolder = entry->d_type == DT_DIR;
            Consider(entry->d_name, entryIsFolder, name, found, isFolder);
            Kept.Add(entry->d_name, entryIsFolder);
            at += entry->d_reclen;
        }
    }
    close(folder);
    if (got == 0)
        Kept.Keep(directory);
    return found[0] == '\0' ? ERROR_FILE_NOT_FOUND : NO_ERROR;
}

// Finds the entry of directory that matches name but for the case of
// ASCII letters, the first in byte order when there are several, and
// copies it into found (which holds NAME_MAX + 1 bytes); *isFolder tells
// whether the folder listed it as a folder itself, and *kept whether it
// came from the names kept of an earlier listing. Returns 0 or
// ERROR_FILE_NOT_FOUND, or the code of a directory that cannot be opened.
// A name missing from the kept names is looked for in a new listing: it
// may have been made since.
static USHORT FindVariant(const char* directory, const char* name, char* found, bool* isFolder,
                          bool* kept)
{
    found[0] = '\0';
    *kept = Kept.Holds(directory);
    if (*kept) {
        Kept.Search(name, found, isFolder);
        if (found[0] != '\0')
            return NO_ERROR;
        *kept = false;
    }
    return ListFolder(directory, name, found, isFolder);
}

// --- 3. Path resolution ------------------------------------------------

namespace {

// A host path under construction in a caller's buffer.
struct HostPath {
    char* text;
    std::size_t capacity;
    std::size_t length;

    bool Append(const char* part, std::size_t partLength)
    {
        if (partLength >= capacity - length)
            return false;
        std::memcpy(text + length, part, partLength);
        length += partLength;
        text[length] = '\0';
        return true;
    }

    void Truncate(std::size_t newLength)
    {
        length = newLength;
        text[length] = '\0';
    }
};

} // namespace

static bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

static bool HasDrive(const char* path)
{
    char c = FoldCase(path[0]);
    return c >= 'a' && c <= 'z' && path[1] == ':';
}

// Tries the path exactly as written, with slashes for backslashes.
static USHORT TryExact(const char* dosPath, HostPath& host, struct stat* status)
{
    std::size_t length = std::strlen(dosPath);
    if (length >= host.capacity)
        return ERROR_FILENAME_EXCED_RANGE;
    for (std::size_t i = 0; i <= length; ++i)
        host.text[i] = IsSeparator(dosPath[i]) ? '/' : dosPath[i];
    host.length = length;
    return stat(host.text, status) == 0 ? NO_ERROR : ErrorCode(errno);
}

// Looks name up in the directory that the first directoryLength bytes of
// host name (the current directory when there are none).
static USHORT FindVariantIn(HostPath& host, std::size_t directoryLength, const char* name,
                            char* found, bool* isFolder, bool* kept)
{
    if (directoryLength == 0)
        return FindVariant(".", name, found, isFolder, kept);
    char saved = host.text[directoryLength];
    host.text[directoryLength] = '\0';
    USHORT code = FindVariant(host.text, name, found, isFolder, kept);
    host.text[directoryLength] = saved;
    return code;
}

// Puts the variant of the last name of host (nameLength bytes after the
// directory's directoryLength) in its place, and fills status unless it
// is a folder on the way, which its listing says is one. A variant from
// the kept names that has gone since is looked for in a new listing.
static USHORT TakeVariant(HostPath& host, std::size_t directoryLength, const char* name,
                          std::size_t nameLength, bool last, struct stat* status)
{
    for (;;) {
        char variant[NAME_MAX + 1];
        bool isFolder = false;
        bool kept = false;
        USHORT code = FindVariantIn(host, directoryLength, name, variant, &isFolder, &kept);
        if (code != NO_ERROR)
            return code;
        host.Truncate(host.length - nameLength);
        host.Append(variant, nameLength); // the same length: it fits
        if ((isFolder && !last) || stat(host.text, status) == 0)
            return NO_ERROR;
        if (!kept || errno != ENOENT)
            return ErrorCode(errno);
        Kept.Start();
    }
}

// The bytes of path up to and with its last separator that has a name
// after it; 0 when there is none.
static std::size_t FolderLength(const char* path)
{
    std::size_t length = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
        if (IsSeparator(path[i]) && path[i + 1] != '\0' && !IsSeparator(path[i + 1]))
            length = i + 1;
    }
    return length;
}

namespace {

// Folders resolved before, each with a separator at its end. The files of
// one run share their folders, which then need no second search of their
// parents, nor a try of the path as written: in a remembered folder, the
// walk below tries each name as written first. Found folders only: a miss
// is never remembered.
struct FolderCache {
    struct Entry {
        char dos[PATH_MAX];
        std::size_t dosLength;
        char host[PATH_MAX];
        std::size_t hostLength;
    };
    Entry entries[4];
    std::size_t next;

    // The longest remembered folder that path's folder (its first
    // folderLength bytes) begins with, or nullptr.
    const Entry* Find(const char* path, std::size_t folderLength) const
    {
        const Entry* best = nullptr;
        for (const Entry& entry : entries) {
            if (entry.dosLength > 0 && entry.dosLength <= folderLength &&
                std::memcmp(path, entry.dos, entry.dosLength) == 0 &&
                (best == nullptr || entry.dosLength > best->dosLength))
                best = &entry;
        }
        return best;
    }

    void Remember(const char* path, std::size_t length, const HostPath& resolved)
    {
        if (length == 0 || length >= PATH_MAX || resolved.length >= PATH_MAX)
            return;
        const Entry* known = Find(path, length);
        if (known != nullptr && known->dosLength == length)
            return;
        Entry& entry = entries[next++ % 4];
        std::memcpy(entry.dos, path, length);
        entry.dosLength = length;
        std::memcpy(entry.host, resolved.text, resolved.length);
        entry.hostLength = resolved.length;
    }
};

// The last file that took a walk to find: SYSTEM.INI is opened twice, and
// its second lookup needs no search of its folder. A file gone since is
// looked up again.
struct FileMemo {
    char dos[PATH_MAX];
    char host[PATH_MAX];
    std::size_t hostLength;

    bool Recall(const char* path, HostPath& out) const
    {
        return host[0] != '\0' && std::strcmp(path, dos) == 0 && out.Append(host, hostLength);
    }

    void Remember(const char* path, const HostPath& resolved)
    {
        std::size_t length = std::strlen(path);
        if (length >= PATH_MAX || resolved.length >= PATH_MAX)
            return;
        std::memcpy(dos, path, length + 1);
        std::memcpy(host, resolved.text, resolved.length + 1);
        hostLength = resolved.length;
    }
};

FolderCache Folders;
FileMemo LastFile;

} // namespace

USHORT ResolvePath(const char* dosPath, char* hostPath, std::size_t capacity, bool* lastExists,
                   struct stat* status)
{
    *lastExists = false;
    if (HasDrive(dosPath))
        return ERROR_INVALID_DRIVE;
    if (dosPath[0] == '\0')
        return ERROR_FILE_NOT_FOUND;

    HostPath host = {hostPath, capacity, 0};
    if (LastFile.Recall(dosPath, host) && stat(hostPath, status) == 0) {
        *lastExists = true;
        return NO_ERROR;
    }
    // Start from the deepest folder on the way that was resolved before, or
    // else try the path as written first.
    std::size_t folderLength = FolderLength(dosPath);
    const FolderCache::Entry* known = Folders.Find(dosPath, folderLength);
    if (known == nullptr) {
        USHORT code = TryExact(dosPath, host, status);
        if (code == NO_ERROR) {
            *lastExists = true;
            return NO_ERROR;
        }
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return code;
    }

    const char* at = dosPath;
    host.Truncate(0);
    if (known != nullptr && host.Append(known->host, known->hostLength)) {
        at += known->dosLength;
    } else {
        if (IsSeparator(*at))
            host.Append("/", 1);
    }
    while (IsSeparator(*at))
        ++at;
    for (;;) {
        const char* end = at;
        while (*end != '\0' && !IsSeparator(*end))
            ++end;
        std::size_t nameLength = static_cast<std::size_t>(end - at);
        if (nameLength > NAME_MAX)
            return ERROR_FILENAME_EXCED_RANGE;
        char name[NAME_MAX + 1];
        std::memcpy(name, at, nameLength);
        name[nameLength] = '\0';
        while (IsSeparator(*end))
            ++end;
        bool last = *end == '\0';

        std::size_t directoryLength = host.length;
        bool needsSeparator = directoryLength > 0 && hostPath[directoryLength - 1] != '/';
        if ((needsSeparator && !host.Append("/", 1)) || !host.Append(name, nameLength))
            return ERROR_FILENAME_EXCED_RANGE;
        if (stat(hostPath, status) != 0) {
            if (errno != ENOENT)
                return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorCode(errno);
            USHORT code = TakeVariant(host, directoryLength, name, nameLength, last, status);
            if (code == ERROR_FILE_NOT_FOUND)
                return last ? NO_ERROR : ERROR_PATH_NOT_FOUND; // a new file keeps its name
            if (code != NO_ERROR)
                return code;
        }
        if (last) {
            LastFile.Remember(dosPath, host);
            *lastExists = true;
            return NO_ERROR;
        }
        Folders.Remember(dosPath, static_cast<std::size_t>(end - dosPath), host);
        at = end;
    }
}

} // namespace posix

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
// folder listed last with what kind of entry each is, and the last file
// found. A name found there is taken without asking the host again (the
// open tells if it has gone since, and the lookup is then made afresh); a
// name missing from those names is looked for in a new listing, as it may
// have been made since.
#include "platform/posix/posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// What a listing says an entry is. Only a folder and a regular file are
// taken on its word; anything else (a link, a device, a kind the file
// system does not tell) is asked about by name.
enum class Kind : char { Folder = 'd', File = 'f', Other = '?' };

static Kind KindOf(unsigned char type)
{
    return type == DT_DIR ? Kind::Folder : type == DT_REG ? Kind::File : Kind::Other;
}

namespace {

// One entry found for a name: the entry's own name and its kind.
struct Variant {
    char name[NAME_MAX + 1]; // empty when none is found
    Kind kind;
    bool kept; // from the names kept of an earlier listing

    // Takes candidate when it matches name but for case and comes before
    // the variant found so far, or, with exactOnly, when it is name itself.
    void Consider(const char* candidate, Kind candidateKind, const char* wanted, bool exactOnly)
    {
        bool matches = exactOnly ? strcmp(candidate, wanted) == 0 : SameFolded(candidate, wanted);
        if (matches && (name[0] == '\0' || strcmp(candidate, name) < 0)) {
            memcpy(name, candidate, strlen(candidate) + 1);
            kind = candidateKind;
        }
    }
};

// The names of the folder listed last, each after a byte of its Kind and
// ended by a NUL: the files of one run share folders, so the next name is
// looked up there without a second listing. A folder whose names do not
// fit is not kept.
struct Listing {
    char folder[PATH_MAX]; // empty when nothing is kept
    char names[4096];
    size_t used;
    bool fits;

    bool Holds(const char* directory) const
    {
        return folder[0] != '\0' && strcmp(folder, directory) == 0;
    }

    void Start()
    {
        folder[0] = '\0';
        used = 0;
        fits = true;
    }

    void Add(const char* name, Kind kind)
    {
        size_t length = strlen(name) + 1;
        fits = fits && length + 1 <= sizeof names - used;
        if (!fits)
            return;
        names[used] = static_cast<char>(kind);
        memcpy(names + used + 1, name, length);
        used += length + 1;
    }

    void Keep(const char* directory)
    {
        size_t length = strlen(directory) + 1;
        if (fits && length <= sizeof folder)
            memcpy(folder, directory, length);
    }

    void Search(const char* name, bool exactOnly, Variant* found) const
    {
        for (size_t at = 0; at < used;) {
            const char* entry = names + at + 1;
            found->Consider(entry, static_cast<Kind>(names[at]), name, exactOnly);
            at += strlen(entry) + 2;
        }
    }
};

Listing Kept;

// One entry of a folder's listing as the kernel hands it over; declared
// here because not every C library declares it or wraps its call.
struct FolderEntry {
    // cppcheck-suppress unusedStructMember
    uint64_t inode;
    // cppcheck-suppress unusedStructMember
    int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
};

} // namespace

// Lists directory, finding the entry that matches name as FindVariant
// says, and keeps its names when the listing fits and reads to its end. A
// failed read ends the listing. The entries are read in blocks straight
// from the open folder: a folder stream would add a status query and an
// allocation to every lookup.
static USHORT ListFolder(const char* directory, const char* name, Variant* found)
{
    Kept.Start();
    int folder = open(directory, O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        return ErrorCode(errno);
    alignas(FolderEntry) char block[4096];
    long got = 0;
    while ((got = syscall(SYS_getdents64, folder, block, sizeof block)) > 0) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const FolderEntry*>(block + at);
            Kind kind = KindOf(entry->type);
            found->Consider(entry->name, kind, name, false);
            Kept.Add(entry->name, kind);
            at += entry->length;
        }
    }
    close(folder);
    if (got == 0)
        Kept.Keep(directory);
    return found->name[0] == '\0' ? ERROR_FILE_NOT_FOUND : NO_ERROR;
}

// Finds the entry of directory that matches name but for the case of
// ASCII letters, the first in byte order when there are several. Returns 0
// or ERROR_FILE_NOT_FOUND, or the code of a directory that cannot be
// opened. A name missing from the kept names is looked for in a new
// listing: it may have been made since.
static USHORT FindVariant(const char* directory, const char* name, Variant* found)
{
    *found = Variant{};
    if (Kept.Holds(directory)) {
        Kept.Search(name, false, found);
        found->kept = found->name[0] != '\0';
        if (found->kept)
            return NO_ERROR;
    }
    return ListFolder(directory, name, found);
}

// --- 3. Path resolution ------------------------------------------------

namespace {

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

    void Truncate(size_t newLength)
    {
        length = newLength;
        text[length] = '\0';
    }

    // The directory of its first directoryLength bytes, for a moment:
    // calls use(directory) with the current directory when there are none.
    template <typename Use> USHORT InDirectory(size_t directoryLength, Use use)
    {
        if (directoryLength == 0)
            return use(".");
        char saved = text[directoryLength];
        text[directoryLength] = '\0';
        USHORT code = use(static_cast<const char*>(text));
        text[directoryLength] = saved;
        return code;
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

// Whether a stat of the entry is needed: a folder on the way or a file at
// the end is taken on the word of its listing.
static bool NeedsStatus(Kind kind, bool last)
{
    return last ? kind != Kind::File : kind != Kind::Folder;
}

// Asks the host about the entry that host names now.
static USHORT QueryEntry(const HostPath& host, Lookup* found)
{
    struct stat status {};
    if (stat(host.text, &status) != 0)
        return ErrorCode(errno);
    found->isFile = S_ISREG(status.st_mode);
    return NO_ERROR;
}

// Tries the path exactly as written, with slashes for backslashes.
static USHORT TryExact(const char* dosPath, HostPath& host, Lookup* found)
{
    size_t length = strlen(dosPath);
    if (length >= host.capacity)
        return ERROR_FILENAME_EXCED_RANGE;
    for (size_t i = 0; i <= length; ++i)
        host.text[i] = IsSeparator(dosPath[i]) ? '/' : dosPath[i];
    host.length = length;
    return QueryEntry(host, found);
}

// Puts the entry found in the place of the last name of host, the
// nameLength bytes at its end.
static void PutInPlace(HostPath& host, size_t nameLength, const Variant& variant)
{
    host.Truncate(host.length - nameLength);
    host.Append(variant.name, nameLength); // the same length: it fits
}

// The entry for name from the kept names of its directory, taken without
// a stat when its kind allows: the name as written when they hold it, and
// for a folder on the way its first case variant that is a folder, since
// the installation's folders stay as they are. Returns false when the host
// must be asked.
static bool TakeKept(HostPath& host, size_t directoryLength, const char* name, size_t nameLength,
                     bool last, Lookup* found)
{
    Variant entry{};
    host.InDirectory(directoryLength, [&](const char* directory) {
        if (Kept.Holds(directory)) {
            Kept.Search(name, true, &entry);
            if (entry.name[0] == '\0' && !last)
                Kept.Search(name, false, &entry);
        }
        return NO_ERROR;
    });
    if (entry.name[0] == '\0' || NeedsStatus(entry.kind, last))
        return false;
    PutInPlace(host, nameLength, entry);
    found->isFile = entry.kind == Kind::File;
    found->fromMemory = true;
    return true;
}

// Puts the variant of the last name of host (nameLength bytes after the
// directory's directoryLength) in its place, and tells what it is unless
// its listing did. A variant from the kept names that has gone since is
// looked for in a new listing.
static USHORT TakeVariant(HostPath& host, size_t directoryLength, const char* name,
                          size_t nameLength, bool last, Lookup* found)
{
    for (;;) {
        Variant variant{};
        USHORT code = host.InDirectory(directoryLength, [&](const char* directory) {
            return FindVariant(directory, name, &variant);
        });
        if (code != NO_ERROR)
            return code;
        PutInPlace(host, nameLength, variant);
        if (!NeedsStatus(variant.kind, last)) {
            found->isFile = variant.kind == Kind::File;
            found->fromMemory = found->fromMemory || variant.kept;
            return NO_ERROR;
        }
        code = QueryEntry(host, found);
        if (code == NO_ERROR)
            return NO_ERROR;
        if (!variant.kept || errno != ENOENT)
            return code;
        Kept.Start();
    }
}

// The bytes of path up to and with its last separator that has a name
// after it; 0 when there is none.
static size_t FolderLength(const char* path)
{
    size_t length = 0;
    for (size_t i = 0; path[i] != '\0'; ++i) {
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
        size_t dosLength;
        char host[PATH_MAX];
        size_t hostLength;
    };
    Entry entries[4];
    size_t next;

    // The longest remembered folder that path's folder (its first
    // folderLength bytes) begins with, or nullptr.
    const Entry* Find(const char* path, size_t folderLength) const
    {
        const Entry* best = nullptr;
        for (const Entry& entry : entries) {
            if (entry.dosLength > 0 && entry.dosLength <= folderLength &&
                memcmp(path, entry.dos, entry.dosLength) == 0 &&
                (best == nullptr || entry.dosLength > best->dosLength))
                best = &entry;
        }
        return best;
    }

    void Remember(const char* path, size_t length, const HostPath& resolved)
    {
        if (length == 0 || length >= PATH_MAX || resolved.length >= PATH_MAX)
            return;
        const Entry* known = Find(path, length);
        if (known != nullptr && known->dosLength == length)
            return;
        Entry& entry = entries[next++ % 4];
        memcpy(entry.dos, path, length);
        entry.dosLength = length;
        memcpy(entry.host, resolved.text, resolved.length);
        entry.hostLength = resolved.length;
    }

    void Forget()
    {
        for (Entry& entry : entries)
            entry.dosLength = 0;
    }
};

// The last file that took a walk to find, and whether it was a regular
// file: SYSTEM.INI is opened twice, and its second lookup needs no search
// of its folder.
struct FileMemo {
    char dos[PATH_MAX];
    char host[PATH_MAX];
    size_t hostLength;
    bool isFile;

    bool Recall(const char* path, HostPath& out, Lookup* found) const
    {
        if (host[0] == '\0' || strcmp(path, dos) != 0 || !out.Append(host, hostLength))
            return false;
        *found = Lookup{true, isFile, true};
        return true;
    }

    void Remember(const char* path, const HostPath& resolved, bool file)
    {
        size_t length = strlen(path);
        if (length >= PATH_MAX || resolved.length >= PATH_MAX)
            return;
        memcpy(dos, path, length + 1);
        memcpy(host, resolved.text, resolved.length + 1);
        hostLength = resolved.length;
        isFile = file;
    }

    void Forget()
    {
        host[0] = '\0';
    }
};

FolderCache Folders;
FileMemo LastFile;

} // namespace

void ForgetKnownNames()
{
    Kept.Start();
    LastFile.Forget();
    Folders.Forget();
}

USHORT ResolvePath(const char* dosPath, char* hostPath, size_t capacity, Lookup* found)
{
    *found = Lookup{};
    if (HasDrive(dosPath))
        return ERROR_INVALID_DRIVE;
    if (dosPath[0] == '\0')
        return ERROR_FILE_NOT_FOUND;

    HostPath host = {hostPath, capacity, 0};
    if (LastFile.Recall(dosPath, host, found))
        return NO_ERROR;
    // Start from the deepest folder on the way that was resolved before, or
    // else try the path as written first.
    size_t folderLength = FolderLength(dosPath);
    const FolderCache::Entry* known = Folders.Find(dosPath, folderLength);
    if (known == nullptr) {
        USHORT code = TryExact(dosPath, host, found);
        if (code == NO_ERROR) {
            found->exists = true;
            return NO_ERROR;
        }
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return code;
    }

    const char* at = dosPath;
    host.Truncate(0);
    if (known != nullptr && host.Append(known->host, known->hostLength)) {
        at += known->dosLength;
        found->fromMemory = true;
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
        size_t nameLength = static_cast<size_t>(end - at);
        if (nameLength > NAME_MAX)
            return ERROR_FILENAME_EXCED_RANGE;
        char name[NAME_MAX + 1];
        memcpy(name, at, nameLength);
        name[nameLength] = '\0';
        while (IsSeparator(*end))
            ++end;
        bool last = *end == '\0';

        size_t directoryLength = host.length;
        bool needsSeparator = directoryLength > 0 && hostPath[directoryLength - 1] != '/';
        if ((needsSeparator && !host.Append("/", 1)) || !host.Append(name, nameLength))
            return ERROR_FILENAME_EXCED_RANGE;
        if (!TakeKept(host, directoryLength, name, nameLength, last, found)) {
            USHORT code = QueryEntry(host, found);
            if (code != NO_ERROR) {
                if (errno != ENOENT)
                    return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : code;
                code = TakeVariant(host, directoryLength, name, nameLength, last, found);
                if (code == ERROR_FILE_NOT_FOUND) {
                    *found = Lookup{false, false, found->fromMemory};
                    return last ? NO_ERROR : ERROR_PATH_NOT_FOUND; // a new file keeps its name
                }
                if (code != NO_ERROR)
                    return code;
            }
        }
        if (last) {
            LastFile.Remember(dosPath, host, found->isFile);
            found->exists = true;
            return NO_ERROR;
        }
        Folders.Remember(dosPath, static_cast<size_t>(end - dosPath), host);
        at = end;
    }
}

} // namespace posix

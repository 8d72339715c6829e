// File services on a Windows host, on the Win32 file API.
//
// Sections:
//   1. The host's calls for the shared table of open files, and the
//      system's error numbers.
//   2. DosOpen, DosRead, DosWrite, DosClose.
//   3. Stamps: the packed date and time form, DosQFileInfo, DosSetFileInfo.
//
// May assume: the table and the order of DosOpen's checks are the shared
// ones of platform/hosted/open_files.h. Paths are in the system's own form already
// (drive letters, backslashes, names in any case) and go to the system as
// they stand. Every open shares reading and deleting with everyone, and
// writing unless it is deny-write. Only disk files are opened: a directory
// or a device fails with ERROR_ACCESS_DENIED, and so does opening a file
// with the read-only attribute for writing, whoever runs the program (Wine
// lets root write to one). A file is known by its volume's serial number
// and its file index.
//
// A replacement is written to a temporary in its target's folder, given the
// old file's hidden, system and archive attributes, and at its close
// flushed and moved over the name, so that the name holds the old file or
// the new one, never a mix.
//
// A path through a disk image, and every handle of a file inside one, goes
// to the image's files (images.cpp) instead.
#include "platform/hosted/open_files.h"
#include "platform/windows/images.h"

#include <string.h>

// --- 1. The host's calls -------------------------------------------------

USHORT windows::ErrorCode(DWORD error)
{
    return error == 0 || error > 0xFFFF ? ERROR_GEN_FAILURE : static_cast<USHORT>(error);
}

namespace {

using windows::Images;

USHORT LastError()
{
    return windows::ErrorCode(GetLastError());
}

// The attribute bits a new file may be given: read-only, hidden, system and
// archive, which have the same values here.
constexpr DWORD NewFileAttributes = 0x0027;

// The stamps given through DosSetFileInfo: creation, last access, last
// write, and which of the three were given.
struct GivenStamps {
    FILETIME times[3];
    bool given[3];
};

// Gives the file the stamps that are given; the others stay as they are.
bool ApplyStamps(HANDLE handle, const GivenStamps& stamps)
{
    return SetFileTime(handle, stamps.given[0] ? &stamps.times[0] : nullptr,
                       stamps.given[1] ? &stamps.times[1] : nullptr,
                       stamps.given[2] ? &stamps.times[2] : nullptr) != FALSE;
}

// The attributes a replacement takes over from the file it replaces:
// hidden, system and archive.
constexpr DWORD TakenOverAttributes = 0x0026;

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileFacts FactsOf(const BY_HANDLE_FILE_INFORMATION& status)
{
    unsigned long long index =
        (static_cast<unsigned long long>(status.nFileIndexHigh) << 32) | status.nFileIndexLow;
    return FileFacts{{status.dwVolumeSerialNumber, index},
                     (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0,
                     (status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0};
}

// The length of path's folder with its last separator (or drive); 0 for a
// bare name.
unsigned FolderLength(const char* path)
{
    unsigned length = 0;
    for (unsigned i = 0; path[i] != '\0'; ++i) {
        if (path[i] == '\\' || path[i] == '/' || (i == 1 && path[i] == ':'))
            length = i + 1;
    }
    return length;
}

// The folder whose leftover temporaries were removed last: each folder's
// once a run is enough.
char CleanedFolder[MAX_PATH];

// Removes the temporaries that a killed run left in the folder of path.
void RemoveLeftovers(const char* path)
{
    unsigned length = FolderLength(path);
    char found[MAX_PATH];
    char pattern[] = "*.tmp";
    if (length + sizeof pattern > sizeof found || length + TemporaryNameLength >= sizeof found)
        return;
    memcpy(found, path, length);
    found[length] = '\0';
    if (strcmp(found, CleanedFolder) == 0)
        return;
    memcpy(CleanedFolder, found, length + 1);
    memcpy(found + length, pattern, sizeof pattern);
    WIN32_FIND_DATAA entry{};
    HANDLE search = FindFirstFileA(found, &entry);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (IsTemporaryName(entry.cFileName)) {
            memcpy(found + length, entry.cFileName, TemporaryNameLength + 1);
            DeleteFileA(found);
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}

// Opens a new temporary beside target, named in temporary.
USHORT OpenTemporary(const char* target, DWORD desired, DWORD attributes, char* temporary,
                     HANDLE* opened)
{
    unsigned length = FolderLength(target);
    if (length + TemporaryNameLength >= MAX_PATH)
        return ERROR_FILENAME_EXCED_RANGE;
    memcpy(temporary, target, length);
    DWORD number = GetCurrentProcessId();
    for (DWORD attempt = 0; attempt < 64; ++attempt) {
        TemporaryName(number + attempt, temporary + length);
        *opened =
            CreateFileA(temporary, desired, ShareAll, nullptr, CREATE_NEW, attributes, nullptr);
        if (*opened != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (*opened == INVALID_HANDLE_VALUE) {
        USHORT code = LastError();
        temporary[0] = '\0';
        return code;
    }
    return NO_ERROR;
}

struct WindowsSystem {
    using Handle = HANDLE;
    using Stamps = GivenStamps;
    // old: the file replaced, when it existed.
    using State = ReplacementState<BY_HANDLE_FILE_INFORMATION, MAX_PATH>;

    static USHORT Open(const char* fileName, const OpenRequest& request, USHORT attribute,
                       HANDLE* opened, State* state, bool* existed)
    {
        DWORD desired =
            (request.reading ? GENERIC_READ : 0) | (request.writing ? GENERIC_WRITE : 0);
        DWORD attributes = attribute & NewFileAttributes;
        if (OpenFiles<WindowsSystem>::IsReplacement(request))
            return OpenReplacement(fileName, request, desired, attributes, opened, state, existed);
        DWORD disposition = !request.createIfNew                             ? OPEN_EXISTING
                            : request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS ? CREATE_NEW
                                                                             : OPEN_ALWAYS;
        DWORD sharing = request.denyWrite ? DWORD{FILE_SHARE_READ | FILE_SHARE_DELETE} : ShareAll;
        *opened = CreateFileA(fileName, desired, sharing, nullptr, disposition,
                              attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
        if (*opened == INVALID_HANDLE_VALUE)
            return LastError();
        // An OPEN_ALWAYS that found the file says so in the last error.
        *existed = disposition == OPEN_EXISTING ||
                   (disposition == OPEN_ALWAYS && GetLastError() == ERROR_ALREADY_EXISTS);
        return NO_ERROR;
    }

    // Looks at the file there, if any, and opens a temporary to replace it.
    static USHORT OpenReplacement(const char* fileName, const OpenRequest& request, DWORD desired,
                                  DWORD attributes, HANDLE* opened, State* state, bool* existed)
    {
        size_t length = strlen(fileName);
        if (length >= sizeof state->target)
            return ERROR_FILENAME_EXCED_RANGE;
        memcpy(state->target, fileName, length + 1);
        HANDLE old = CreateFileA(fileName, FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (old != INVALID_HANDLE_VALUE) {
            // Only a file on a disk has this information (see Inspect).
            BOOL described = GetFileInformationByHandle(old, &state->old);
            CloseHandle(old);
            if (!described)
                return ERROR_ACCESS_DENIED;
            state->existed = true;
            attributes = state->old.dwFileAttributes & TakenOverAttributes;
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            return LastError();
        } else if (!request.createIfNew) {
            return ERROR_FILE_NOT_FOUND;
        }
        *existed = state->existed;
        RemoveLeftovers(fileName);
        return OpenTemporary(fileName, desired,
                             attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, state->temporary,
                             opened);
    }

    static USHORT Inspect(HANDLE handle, const State& state, FileFacts* facts)
    {
        if (state.temporary[0] != '\0' && state.existed) {
            *facts = FactsOf(state.old);
            return NO_ERROR;
        }
        // Only a file on a disk has this information: the call fails for a
        // device or a pipe. (The file-type call would do, but Wine reads the
        // file's first bytes for it, which moves its last-access time.)
        BY_HANDLE_FILE_INFORMATION status{};
        if (!GetFileInformationByHandle(handle, &status))
            return ERROR_ACCESS_DENIED;
        *facts = FactsOf(status);
        return NO_ERROR;
    }

    // Extends a new file; its attributes stay as the open gave them.
    static USHORT SetSize(HANDLE handle, ULONG size, State* /*state*/)
    {
        LARGE_INTEGER at{};
        at.QuadPart = size;
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle) ||
            !SetFilePointerEx(handle, start, nullptr, FILE_BEGIN))
            return LastError();
        return NO_ERROR;
    }

    static void Restamp(HANDLE handle, const GivenStamps& given)
    {
        ApplyStamps(handle, given);
    }

    // A replacement goes over its name only once its bytes are on the disk.
    static USHORT Close(HANDLE handle, State& state, bool keep)
    {
        bool replacing = state.temporary[0] != '\0';
        USHORT code = NO_ERROR;
        if (replacing && keep && !FlushFileBuffers(handle))
            code = LastError();
        if (!CloseHandle(handle) && code == NO_ERROR)
            code = LastError();
        if (!replacing)
            return code;
        if (keep && code == NO_ERROR &&
            !MoveFileExA(state.temporary, state.target,
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            code = LastError();
        if (!keep || code != NO_ERROR)
            DeleteFileA(state.temporary);
        state.temporary[0] = '\0';
        return code;
    }
};

OpenFiles<WindowsSystem> Files;

// The count of one read or write, or the system's error.
USHORT Moved(BOOL succeeded, DWORD got, USHORT* moved)
{
    if (!succeeded)
        return LastError();
    *moved = static_cast<USHORT>(got);
    return NO_ERROR;
}

} // namespace

// --- 2. DosOpen, DosRead, DosWrite, DosClose -------------------------------

USHORT DosOpen(const char* fileName, HFILE* handle, USHORT* action, ULONG size, USHORT attribute,
               USHORT openFlags, USHORT openMode, ULONG /*reserved*/)
{
    return hosted::OpenOnWay(
        Images(), fileName, openFlags, openMode, attribute, size, handle, action,
        [&] { return Files.Open(fileName, openFlags, openMode, attribute, size, handle, action); },
        [&](const char** inside) { return windows::AttachImageOnWay(fileName, inside); });
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    if (volume::ImageFiles::Holds(handle))
        return Images().Files().Read(handle, buffer, count, bytesRead);
    char* bytes = static_cast<char*>(buffer);
    return Files.Transfer(handle, Use::Reading, count, bytesRead,
                          [&](auto& file, USHORT at, USHORT rest, USHORT* moved) {
                              DWORD got = 0;
                              BOOL ok = ReadFile(file.handle, bytes + at, rest, &got, nullptr);
                              return Moved(ok, got, moved);
                          });
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    if (volume::ImageFiles::Holds(handle))
        return Images().Files().Write(handle, buffer, count, bytesWritten);
    const char* bytes = static_cast<const char*>(buffer);
    return Files.Transfer(handle, Use::Writing, count, bytesWritten,
                          [&](auto& file, USHORT at, USHORT rest, USHORT* moved) {
                              DWORD got = 0;
                              BOOL ok = WriteFile(file.handle, bytes + at, rest, &got, nullptr);
                              return Moved(ok, got, moved);
                          });
}

USHORT DosClose(HFILE handle)
{
    if (volume::ImageFiles::Holds(handle))
        return Images().Files().Close(handle);
    return Files.Close(handle);
}

// --- 3. Stamps -------------------------------------------------------------

namespace {

// The packed form of a stamp, or the nearer end of the form's range.
PackedStamp Pack(const FILETIME& stamp)
{
    FILETIME local = stamp;
    WORD date = 0;
    WORD time = 0;
    if (FileTimeToLocalFileTime(&stamp, &local) && FileTimeToDosDateTime(&local, &date, &time))
        return {date, time};
    FILETIME earliest{};
    DosDateTimeToFileTime(EarliestStamp.date, EarliestStamp.time, &earliest);
    return CompareFileTime(&local, &earliest) < 0 ? EarliestStamp : LatestStamp;
}

// Fills out from a packed stamp. Returns false for a stamp that names no
// real moment.
bool Unpack(USHORT date, USHORT time, FILETIME& out)
{
    FILETIME local{};
    return DosDateTimeToFileTime(date, time, &local) && LocalFileTimeToFileTime(&local, &out);
}

ULONG Clamp32(unsigned long long value)
{
    return value > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<ULONG>(value);
}

// The attribute bits of the record: read-only, hidden, system, directory
// and archive, which have the same values here.
constexpr DWORD RecordAttributes = 0x0037;

} // namespace

USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* info, USHORT size)
{
    if (volume::ImageFiles::Holds(handle))
        return Images().Files().QueryStatus(handle, level, info, size);
    OpenFiles<WindowsSystem>::Entry* file = nullptr;
    USHORT code = Files.FindForInfo(handle, level, size, Use::Any, &file);
    if (code != NO_ERROR)
        return code;

    BY_HANDLE_FILE_INFORMATION status{};
    if (!GetFileInformationByHandle(file->handle, &status))
        return LastError();
    unsigned long long length =
        (static_cast<unsigned long long>(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
    FILE_STANDARD_INFO standard{};
    unsigned long long allocated = length;
    if (GetFileInformationByHandleEx(file->handle, FileStandardInfo, &standard, sizeof standard))
        allocated = static_cast<unsigned long long>(standard.AllocationSize.QuadPart);

    PackedStamp creation = Pack(status.ftCreationTime);
    PackedStamp access = Pack(status.ftLastAccessTime);
    PackedStamp write = Pack(status.ftLastWriteTime);
    *info = FILESTATUS{creation.date,
                       creation.time,
                       access.date,
                       access.time,
                       write.date,
                       write.time,
                       Clamp32(length),
                       Clamp32(allocated),
                       static_cast<USHORT>(status.dwFileAttributes & RecordAttributes)};
    return NO_ERROR;
}

// Sets all three stamps; one whose date and time are both 0 is left as it
// is.
USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    if (volume::ImageFiles::Holds(handle))
        return Images().Files().SetStatus(handle, level, info, size);
    OpenFiles<WindowsSystem>::Entry* file = nullptr;
    USHORT code = Files.FindForInfo(handle, level, size, Use::Writing, &file);
    if (code != NO_ERROR)
        return code;
    const PackedStamp packed[3] = {{info->fdateCreation, info->ftimeCreation},
                                   {info->fdateLastAccess, info->ftimeLastAccess},
                                   {info->fdateLastWrite, info->ftimeLastWrite}};
    GivenStamps stamps{};
    for (int i = 0; i < 3; ++i) {
        stamps.given[i] = packed[i].date != 0 || packed[i].time != 0;
        if (stamps.given[i] && !Unpack(packed[i].date, packed[i].time, stamps.times[i]))
            return ERROR_INVALID_PARAMETER;
    }
    if (!ApplyStamps(file->handle, stamps))
        return LastError();
    file->stamped = true;
    file->stamps = stamps;
    return NO_ERROR;
}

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
#include "platform/hosted/open_files.h"
#include "platform/windows/win32.h"

// --- 1. The host's calls -------------------------------------------------

namespace {

// The system's own number for a failure: for the file calls these are the
// customary codes (2, 3, 5, 32, ...). A failure without one is 31.
USHORT ErrorCode(DWORD error)
{
    return error == 0 || error > 0xFFFF ? ERROR_GEN_FAILURE : static_cast<USHORT>(error);
}

USHORT LastError()
{
    return ErrorCode(GetLastError());
}

// The attribute bits a new file may be given: read-only, hidden, system and
// archive, which have the same values here.
constexpr DWORD NewFileAttributes = 0x0027;

// Stamps set through DosSetFileInfo: creation, last access, last write, and
// which of the three were given.
struct KeptStamps {
    FILETIME stamps[3];
    bool given[3];
};

// Gives the file the stamps that are given; the others stay as they are.
bool ApplyStamps(HANDLE handle, const KeptStamps& kept)
{
    return SetFileTime(handle, kept.given[0] ? &kept.stamps[0] : nullptr,
                       kept.given[1] ? &kept.stamps[1] : nullptr,
                       kept.given[2] ? &kept.stamps[2] : nullptr) != FALSE;
}

struct WindowsSystem {
    using Handle = HANDLE;
    using Stamps = KeptStamps;
    struct State {};

    static USHORT Open(const char* fileName, const OpenRequest& request, USHORT attribute,
                       HANDLE* opened, bool* existed)
    {
        DWORD desired =
            (request.reading ? GENERIC_READ : 0) | (request.writing ? GENERIC_WRITE : 0);
        DWORD disposition = !request.createIfNew                             ? OPEN_EXISTING
                            : request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS ? CREATE_NEW
                                                                             : OPEN_ALWAYS;
        DWORD attributes = attribute & NewFileAttributes;
        DWORD sharing =
            FILE_SHARE_READ | FILE_SHARE_DELETE | (request.denyWrite ? 0 : FILE_SHARE_WRITE);
        *opened = CreateFileA(fileName, desired, sharing, nullptr, disposition,
                              attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
        if (*opened == INVALID_HANDLE_VALUE)
            return LastError();
        // An OPEN_ALWAYS that found the file says so in the last error.
        *existed = disposition == OPEN_EXISTING ||
                   (disposition == OPEN_ALWAYS && GetLastError() == ERROR_ALREADY_EXISTS);
        return NO_ERROR;
    }

    static USHORT Inspect(HANDLE handle, const OpenRequest& /*request*/, FileFacts* facts,
                          State* /*state*/)
    {
        // Only a file on a disk has this information: the call fails for a
        // device or a pipe. (The file-type call would do, but Wine reads the
        // file's first bytes for it, which moves its last-access time.)
        BY_HANDLE_FILE_INFORMATION status{};
        if (!GetFileInformationByHandle(handle, &status))
            return ERROR_ACCESS_DENIED;
        unsigned long long index =
            (static_cast<unsigned long long>(status.nFileIndexHigh) << 32) | status.nFileIndexLow;
        *facts = FileFacts{{status.dwVolumeSerialNumber, index},
                           (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0,
                           (status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0};
        return NO_ERROR;
    }

    // Cutting the file here, rather than by the open's disposition, keeps
    // its attributes: the system's own replacing opens refuse a hidden or
    // system file and reset the attributes of the others.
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

    static USHORT Finish(HANDLE /*handle*/, State& /*state*/)
    {
        return NO_ERROR;
    }

    static void Restamp(HANDLE handle, const KeptStamps& kept)
    {
        ApplyStamps(handle, kept);
    }

    static USHORT Close(HANDLE handle)
    {
        return CloseHandle(handle) ? NO_ERROR : LastError();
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
    return Files.Open(fileName, openFlags, openMode, attribute, size, handle, action);
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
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
    OpenFiles<WindowsSystem>::Entry* file = nullptr;
    USHORT code = Files.FindForInfo(handle, level, size, Use::Writing, &file);
    if (code != NO_ERROR)
        return code;
    const PackedStamp packed[3] = {{info->fdateCreation, info->ftimeCreation},
                                   {info->fdateLastAccess, info->ftimeLastAccess},
                                   {info->fdateLastWrite, info->ftimeLastWrite}};
    KeptStamps kept{};
    for (int i = 0; i < 3; ++i) {
        kept.given[i] = packed[i].date != 0 || packed[i].time != 0;
        if (kept.given[i] && !Unpack(packed[i].date, packed[i].time, kept.stamps[i]))
            return ERROR_INVALID_PARAMETER;
    }
    if (!ApplyStamps(file->handle, kept))
        return LastError();
    file->stamped = true;
    file->stamps = kept;
    return NO_ERROR;
}

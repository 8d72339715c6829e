// File services on a Windows host, on the Win32 file API.
//
// Sections:
//   1. Open files: the handle table, and the system's error numbers.
//   2. DosOpen: open flags and mode, read-only files and non-files.
//   3. DosRead, DosWrite, DosClose.
//   4. Stamps: the packed date and time form, DosQFileInfo, DosSetFileInfo.
//
// May assume: the program opens at most two files at a time, all from one
// thread. Paths are in the system's own form already (drive letters,
// backslashes, names in any case) and go to the system as they stand.
// Every open shares reading, writing and deleting with everyone. Only disk
// files are opened: a directory or a device fails with ERROR_ACCESS_DENIED,
// and so does opening a file with the read-only attribute for writing,
// whoever runs the program (Wine lets root write to one).
#include "platform/file_requests.h"
#include "platform/windows/win32.h"

// --- 1. Open files -------------------------------------------------------

namespace {

struct FileSlot {
    // Stamps set through DosSetFileInfo, set again at the close, since
    // every write moves the last-write time.
    FILETIME stamps[3]; // creation, last access, last write
    bool given[3];      // which of the three were set
    HANDLE handle;
    bool used;
    bool readable;
    bool writable;
    bool stamped;
};

// A handle is the position of its file in this table, from 1.
FileSlot Files[8];

FileSlot* FindFile(HFILE handle)
{
    if (handle < 1 || handle > sizeof Files / sizeof Files[0] || !Files[handle - 1].used)
        return nullptr;
    return &Files[handle - 1];
}

FileSlot* FreeSlot()
{
    for (FileSlot& file : Files) {
        if (!file.used)
            return &file;
    }
    return nullptr;
}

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

} // namespace

// --- 2. DosOpen ----------------------------------------------------------

// Checks the open file and gives a file to be replaced or created its
// initial size.
static USHORT CheckOpened(HANDLE handle, bool existed, bool writing, bool replace, ULONG size)
{
    // Only a file on a disk has this information: the call fails for a
    // device or a pipe. (The file-type call would do, but Wine reads the
    // file's first bytes for it, which moves its last-access time.)
    BY_HANDLE_FILE_INFORMATION status{};
    if (!GetFileInformationByHandle(handle, &status))
        return ERROR_ACCESS_DENIED;
    bool readOnly = (status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if ((status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (existed && writing && readOnly))
        return ERROR_ACCESS_DENIED;
    // Cutting the file here, rather than by the open's disposition, keeps
    // its attributes: the system's own replacing opens refuse a hidden or
    // system file and reset the attributes of the others.
    bool setSize = writing && (existed ? replace : size != 0);
    if (setSize) {
        LARGE_INTEGER at{};
        at.QuadPart = size;
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle) ||
            !SetFilePointerEx(handle, start, nullptr, FILE_BEGIN))
            return LastError();
    }
    return NO_ERROR;
}

// The attribute bits a new file may be given: read-only, hidden, system and
// archive, which have the same values here.
constexpr DWORD NewFileAttributes = 0x0027;

USHORT DosOpen(const char* fileName, HFILE* handle, USHORT* action, ULONG size, USHORT attribute,
               USHORT openFlags, USHORT openMode, ULONG /*reserved*/)
{
    OpenRequest request{};
    USHORT code = DecodeOpen(openFlags, openMode, request);
    if (code != NO_ERROR)
        return code;
    FileSlot* slot = FreeSlot();
    if (slot == nullptr)
        return ERROR_TOO_MANY_OPEN_FILES;

    DWORD desired = (request.reading ? GENERIC_READ : 0) | (request.writing ? GENERIC_WRITE : 0);
    DWORD disposition = !request.createIfNew                             ? OPEN_EXISTING
                        : request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS ? CREATE_NEW
                                                                         : OPEN_ALWAYS;
    DWORD attributes = attribute & NewFileAttributes;
    HANDLE opened = CreateFileA(
        fileName, desired, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        disposition, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return LastError();
    // An OPEN_ALWAYS that found the file says so in the last error.
    bool existed = disposition == OPEN_EXISTING ||
                   (disposition == OPEN_ALWAYS && GetLastError() == ERROR_ALREADY_EXISTS);

    bool replace = request.ifExists == OPEN_ACTION_REPLACE_IF_EXISTS;
    code = CheckOpened(opened, existed, request.writing, replace, size);
    if (code != NO_ERROR) {
        CloseHandle(opened);
        return code;
    }

    *slot = FileSlot{{}, {}, opened, true, request.reading, request.writing, false};
    *handle = static_cast<HFILE>(slot - Files + 1);
    *action = OpenAction(existed, request);
    return NO_ERROR;
}

// --- 3. DosRead, DosWrite, DosClose ----------------------------------------

// One read or write with move(bytes done so far, bytes moved), which
// returns the system's success flag.
template <typename Move> static USHORT Transfer(USHORT count, USHORT* done, Move move)
{
    return TransferAll(count, done, [&](USHORT at, USHORT* moved) -> USHORT {
        DWORD got = 0;
        if (!move(at, &got))
            return LastError();
        *moved = static_cast<USHORT>(got);
        return NO_ERROR;
    });
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    *bytesRead = 0;
    FileSlot* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;
    if (!file->readable)
        return ERROR_ACCESS_DENIED;
    char* at = static_cast<char*>(buffer);
    return Transfer(count, bytesRead, [&](USHORT done, DWORD* moved) {
        return ReadFile(file->handle, at + done, DWORD{count} - done, moved, nullptr) != FALSE;
    });
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    *bytesWritten = 0;
    FileSlot* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;
    if (!file->writable)
        return ERROR_ACCESS_DENIED;
    const char* at = static_cast<const char*>(buffer);
    return Transfer(count, bytesWritten, [&](USHORT done, DWORD* moved) {
        return WriteFile(file->handle, at + done, DWORD{count} - done, moved, nullptr) != FALSE;
    });
}

// Gives the file the stamps that are given; the others stay as they are.
static bool ApplyStamps(HANDLE handle, const FILETIME (&stamps)[3], const bool (&given)[3])
{
    return SetFileTime(handle, given[0] ? &stamps[0] : nullptr, given[1] ? &stamps[1] : nullptr,
                       given[2] ? &stamps[2] : nullptr) != FALSE;
}

USHORT DosClose(HFILE handle)
{
    FileSlot* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;
    if (file->stamped)
        ApplyStamps(file->handle, file->stamps, file->given);
    file->used = false;
    if (!CloseHandle(file->handle))
        return LastError();
    return NO_ERROR;
}

// --- 4. Stamps -------------------------------------------------------------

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
    USHORT code = CheckInfoRequest(level, size);
    if (code != NO_ERROR)
        return code;
    FileSlot* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;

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
    USHORT code = CheckInfoRequest(level, size);
    if (code != NO_ERROR)
        return code;
    FileSlot* file = FindFile(handle);
    if (file == nullptr)
        return ERROR_INVALID_HANDLE;
    if (!file->writable)
        return ERROR_ACCESS_DENIED;
    const PackedStamp packed[3] = {{info->fdateCreation, info->ftimeCreation},
                                   {info->fdateLastAccess, info->ftimeLastAccess},
                                   {info->fdateLastWrite, info->ftimeLastWrite}};
    FILETIME stamps[3] = {};
    bool given[3] = {};
    for (int i = 0; i < 3; ++i) {
        given[i] = packed[i].date != 0 || packed[i].time != 0;
        if (given[i] && !Unpack(packed[i].date, packed[i].time, stamps[i]))
            return ERROR_INVALID_PARAMETER;
    }
    if (!ApplyStamps(file->handle, stamps, given))
        return LastError();
    file->stamped = true;
    for (int i = 0; i < 3; ++i) {
        file->stamps[i] = stamps[i];
        file->given[i] = given[i];
    }
    return NO_ERROR;
}

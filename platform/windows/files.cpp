// SPDX-License-Identifier: MIT
// File services on a Windows host, on the Win32 file API: the primitive
// calls under the shared algorithm of platform/hosted/host_files.h.
//
// Sections:
//   1. The system's error numbers; stamps: the packed date and time form.
//   2. The host's calls: lookup, opens, the temporaries, reads and writes,
//      DosQFileInfo's record and DosSetFileInfo's stamps.
//   3. DosOpen, DosRead, DosWrite, DosClose, DosQFileInfo, DosSetFileInfo.
//
// May assume: paths are in the system's own form already (drive letters,
// backslashes, names in any case) and go to the system as they stand.
// Every open shares reading and deleting with everyone, and writing unless
// it is deny-write. Only disk files are opened: a directory or a device
// fails with ERROR_ACCESS_DENIED, and so does opening a file with the
// read-only attribute for writing, whoever runs the program (Wine lets root
// write to one). A file is known by its volume's serial number and its file
// index.
//
// A temporary is given the old file's hidden, system and archive
// attributes; a copy goes over its file with ReplaceFileW, which keeps the
// file's attributes and security. A sweep opens a leftover sharing
// nothing, which fails while its run holds it open.
#include "platform/hosted/host_files.h"
#include "platform/windows/images.h"

#include <bcrypt.h>
#include <string.h>

// --- 1. Error numbers and stamps ---------------------------------------------

USHORT windows::ErrorCode(DWORD error)
{
    return error == 0 || error > 0xFFFF ? ERROR_GEN_FAILURE : static_cast<USHORT>(error);
}

namespace {

USHORT LastError()
{
    return windows::ErrorCode(GetLastError());
}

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

// --- 2. The host's calls -------------------------------------------------

// The attribute bits a new file may be given: read-only, hidden, system and
// archive, which have the same values here.
constexpr DWORD NewFileAttributes = 0x0027;

// The attributes a replacement takes over from the file it replaces:
// hidden, system and archive.
constexpr DWORD TakenOverAttributes = 0x0026;

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

DWORD Access(const OpenRequest& request)
{
    return (request.reading ? GENERIC_READ : 0) | (request.writing ? GENERIC_WRITE : 0);
}

DWORD AttributesOrNormal(DWORD attributes)
{
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// The full path in the system's wide form: the replacing call takes no
// other (Wine's says 267 to a relative one).
bool FullWidePath(const char* path, wchar_t (&full)[MAX_PATH])
{
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH) <= 0)
        return false;
    DWORD made = GetFullPathNameW(wide, MAX_PATH, full, nullptr);
    return made > 0 && made < MAX_PATH;
}

// Whether the open file's owner is the user this process runs as.
bool OwnedByThisUser(HANDLE file)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    alignas(TOKEN_USER) BYTE user[256];
    DWORD length = 0;
    bool known = GetTokenInformation(token, TokenUser, user, sizeof user, &length) != FALSE;
    CloseHandle(token);
    alignas(SECURITY_DESCRIPTOR) BYTE descriptor[512];
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    known = known &&
            GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor,
                                    &length) &&
            GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr;
    return known && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
}

struct WindowsHost {
    using Handle = HANDLE;
    using Status = BY_HANDLE_FILE_INFORMATION;
    using Stamps = GivenStamps;
    static constexpr unsigned PathCapacity = MAX_PATH;
    static constexpr USHORT ExistsCode = ErrorFileExists;
    // The system moves an open file, but Wine's ReplaceFileW does not.
    static constexpr bool MovesOpenFiles = false;

    // Asks only for the attributes. Only a file on a disk has this
    // information (see StatusOf).
    static USHORT LookUp(const char* fileName, char* path, Status* status, bool* exists)
    {
        *exists = false;
        size_t length = strlen(fileName);
        if (length >= MAX_PATH)
            return ERROR_FILENAME_EXCED_RANGE;
        memcpy(path, fileName, length + 1);
        HANDLE file = CreateFileA(fileName, FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return GetLastError() == ERROR_FILE_NOT_FOUND ? NO_ERROR : LastError();
        BOOL described = GetFileInformationByHandle(file, status);
        CloseHandle(file);
        if (!described)
            return ERROR_ACCESS_DENIED;
        *exists = true;
        return NO_ERROR;
    }

    static FileFacts FactsOf(const Status& status)
    {
        unsigned long long index =
            (static_cast<unsigned long long>(status.nFileIndexHigh) << 32) | status.nFileIndexLow;
        return FileFacts{{status.dwVolumeSerialNumber, index},
                         (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0,
                         (status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0};
    }

    // Only a file on a disk has this information: the call fails for a
    // device or a pipe. (The file-type call would do, but Wine reads the
    // file's first bytes for it, which moves its last-access time.)
    static USHORT StatusOf(HANDLE handle, Status* status)
    {
        return GetFileInformationByHandle(handle, status) ? NO_ERROR : ERROR_ACCESS_DENIED;
    }

    static ULONG SizeOf(const Status& status)
    {
        return status.nFileSizeHigh != 0 ? 0xFFFFFFFFUL : status.nFileSizeLow;
    }

    // Who may read a file is its security's to say, which the new file
    // takes from its folder as the old one did.
    static bool MayPass(HANDLE /*read*/, HANDLE /*written*/)
    {
        return true;
    }

    static bool MayReplace(const Status& status, bool /*keepOwner*/)
    {
        return status.nNumberOfLinks == 1;
    }

    static USHORT OpenHere(const char* path, const OpenRequest& request, USHORT attribute,
                           bool exists, HANDLE* opened)
    {
        DWORD disposition = exists                                           ? OPEN_EXISTING
                            : request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS ? CREATE_NEW
                                                                             : OPEN_ALWAYS;
        DWORD sharing = request.denyWrite ? DWORD{FILE_SHARE_READ | FILE_SHARE_DELETE} : ShareAll;
        *opened = CreateFileA(path, Access(request), sharing, nullptr, disposition,
                              AttributesOrNormal(attribute & NewFileAttributes), nullptr);
        return *opened == INVALID_HANDLE_VALUE ? LastError() : NO_ERROR;
    }

    static USHORT OpenToCopy(const char* path, HANDLE* opened)
    {
        *opened = CreateFileA(path, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        return *opened == INVALID_HANDLE_VALUE ? LastError() : NO_ERROR;
    }

    // The name the system gives the open file, its links followed: a
    // replace of a link's own name would put the copy in the link's place.
    static USHORT FinalPath(const char* path, char* final)
    {
        HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return LastError();
        char named[MAX_PATH + 8];
        DWORD length = GetFinalPathNameByHandleA(file, named, sizeof named, FILE_NAME_NORMALIZED);
        CloseHandle(file);
        if (length == 0 || length >= sizeof named)
            return ERROR_FILENAME_EXCED_RANGE;
        // "\\?\C:\..." for a drive, "\\?\UNC\server\..." for a share.
        const char* name = strncmp(named, "\\\\?\\", 4) == 0 ? named + 4 : named;
        bool share = strncmp(name, "UNC\\", 4) == 0;
        size_t rest = strlen(name) - (share ? 3 : 0);
        if (rest + (share ? 1 : 0) >= MAX_PATH)
            return ERROR_FILENAME_EXCED_RANGE;
        if (share) {
            final[0] = '\\';
            memcpy(final + 1, name + 3, rest + 1);
        } else {
            memcpy(final, name, rest + 1);
        }
        return NO_ERROR;
    }

    // The length of path's folder with its last separator (or drive); 0
    // for a bare name.
    static unsigned FolderLength(const char* path)
    {
        unsigned length = 0;
        for (unsigned i = 0; path[i] != '\0'; ++i) {
            if (path[i] == '\\' || path[i] == '/' || (i == 1 && path[i] == ':'))
                length = i + 1;
        }
        return length;
    }

    static USHORT CreateNew(const char* path, const OpenRequest& request, USHORT attribute,
                            const Status* old, bool /*keepOwner*/, HANDLE* opened)
    {
        DWORD attributes = old != nullptr ? old->dwFileAttributes & TakenOverAttributes
                                          : attribute & NewFileAttributes;
        *opened = CreateFileA(path, Access(request), ShareAll, nullptr, CREATE_NEW,
                              AttributesOrNormal(attributes), nullptr);
        return *opened == INVALID_HANDLE_VALUE ? LastError() : NO_ERROR;
    }

    static bool FolderRefuses(USHORT code)
    {
        return code == ERROR_ACCESS_DENIED;
    }

    static bool RandomNumber(unsigned long* number)
    {
        ULONG bits = 0;
        NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&bits), sizeof bits,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        *number = bits;
        return status >= 0;
    }

    template <typename Visit> static void ListFolder(const char* folder, Visit visit)
    {
        char pattern[MAX_PATH];
        size_t length = strlen(folder);
        if (length + 2 > sizeof pattern)
            return;
        hosted::CopyBytes(pattern, folder, static_cast<unsigned>(length));
        pattern[length] = '*';
        pattern[length + 1] = '\0';
        WIN32_FIND_DATAA entry{};
        HANDLE search = FindFirstFileA(pattern, &entry);
        if (search == INVALID_HANDLE_VALUE)
            return;
        do {
            visit(entry.cFileName);
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }

    // Opened sharing nothing, which fails while a run holds it; the link
    // itself where it is one, and left then, as a folder is.
    static void RemoveLeftover(const char* path)
    {
        HANDLE file = CreateFileA(path, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return;
        BY_HANDLE_FILE_INFORMATION status{};
        constexpr DWORD NotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        if (GetFileInformationByHandle(file, &status) &&
            (status.dwFileAttributes & NotAFile) == 0 && OwnedByThisUser(file)) {
            FILE_DISPOSITION_INFO disposition{};
            disposition.DeleteFile = TRUE;
            SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
        }
        CloseHandle(file);
    }

    static USHORT Read(HANDLE file, char* bytes, USHORT count, USHORT* moved)
    {
        DWORD got = 0;
        if (!ReadFile(file, bytes, count, &got, nullptr))
            return LastError();
        *moved = static_cast<USHORT>(got);
        return NO_ERROR;
    }

    static USHORT Write(HANDLE file, const char* bytes, USHORT count, USHORT* moved)
    {
        DWORD put = 0;
        if (!WriteFile(file, bytes, count, &put, nullptr))
            return LastError();
        *moved = static_cast<USHORT>(put);
        return NO_ERROR;
    }

    static USHORT Skip(HANDLE file, ULONG offset)
    {
        LARGE_INTEGER at{};
        at.QuadPart = offset;
        return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ? NO_ERROR : LastError();
    }

    // Extends a new file; its attributes stay as the open gave them.
    static USHORT SetSize(HANDLE file, ULONG size)
    {
        LARGE_INTEGER at{};
        at.QuadPart = size;
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file) ||
            !SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
            return LastError();
        return NO_ERROR;
    }

    static void Restamp(HANDLE file, const GivenStamps& given)
    {
        ApplyStamps(file, given);
    }

    static void RestoreStamps(HANDLE file, const Status& status)
    {
        SetFileTime(file, &status.ftCreationTime, &status.ftLastAccessTime,
                    &status.ftLastWriteTime);
    }

    static USHORT Flush(HANDLE file)
    {
        return FlushFileBuffers(file) ? NO_ERROR : LastError();
    }

    static USHORT Close(HANDLE file)
    {
        return CloseHandle(file) ? NO_ERROR : LastError();
    }

    static USHORT MoveOver(const char* from, const char* to)
    {
        return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? NO_ERROR
                   : LastError();
    }

    static USHORT ReplaceOver(const char* from, const char* to)
    {
        wchar_t replacement[MAX_PATH];
        wchar_t replaced[MAX_PATH];
        if (!FullWidePath(from, replacement) || !FullWidePath(to, replaced))
            return ERROR_FILENAME_EXCED_RANGE;
        return ReplaceFileW(replaced, replacement, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                            nullptr, nullptr)
                   ? NO_ERROR
                   : LastError();
    }

    static void Remove(const char* path)
    {
        DeleteFileA(path);
    }

    static USHORT Describe(HANDLE file, FILESTATUS* info)
    {
        BY_HANDLE_FILE_INFORMATION status{};
        if (!GetFileInformationByHandle(file, &status))
            return LastError();
        unsigned long long length =
            (static_cast<unsigned long long>(status.nFileSizeHigh) << 32) | status.nFileSizeLow;
        FILE_STANDARD_INFO standard{};
        unsigned long long allocated = length;
        if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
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

    // Sets all three stamps; one whose date and time are both 0 is left as
    // it is.
    static USHORT Stamp(HANDLE file, const FILESTATUS& info, GivenStamps* kept)
    {
        const PackedStamp packed[3] = {{info.fdateCreation, info.ftimeCreation},
                                       {info.fdateLastAccess, info.ftimeLastAccess},
                                       {info.fdateLastWrite, info.ftimeLastWrite}};
        GivenStamps stamps{};
        for (int i = 0; i < 3; ++i) {
            stamps.given[i] = packed[i].date != 0 || packed[i].time != 0;
            if (stamps.given[i] && !Unpack(packed[i].date, packed[i].time, stamps.times[i]))
                return ERROR_INVALID_PARAMETER;
        }
        if (!ApplyStamps(file, stamps))
            return LastError();
        *kept = stamps;
        return NO_ERROR;
    }

    static hosted::ImageOnWay& Images()
    {
        return windows::Images();
    }

    static USHORT AttachImageOnWay(const char* fileName, const char** inside)
    {
        return windows::AttachImageOnWay(fileName, inside);
    }
};

using Files = hosted::HostFiles<WindowsHost>;

} // namespace

// --- 3. The Dos* calls ---------------------------------------------------------

#include "platform/hosted/dos_calls.inc"

// SPDX-License-Identifier: MIT
// The platform services the switcher rests on: the family-API file and
// mode calls, standard output and the end of the process.
//
// Every host folder (dos/, os2/, posix/, windows/) implements exactly these
// operations; the build picks one, so callers carry no #ifdef.
//
// This header includes nothing: the switcher is compiled freestanding, so
// the few fixed-width types it needs are declared here.
//
// Contract for every call that returns USHORT: 0 is success, anything else
// is one of the error codes below (or another code of the same customary
// numbering). Out-arguments are written on success; a count out-argument
// (bytes read or written) is always written, also on failure, and then
// tells how much the host reports done before the failure. DOS reports no
// count with an error, so a failed write may have written more than its
// count says.
#ifndef ZORVELIN_PLATFORM_H
#define ZORVELIN_PLATFORM_H

typedef unsigned char BYTE;
typedef unsigned short USHORT;
typedef USHORT HFILE;

// ULONG is 32 bits on every host: unsigned long where long is 32 bits (the
// 16-bit and Windows compilers), unsigned int where it is wider.
template <bool LongIs32Bits> struct Unsigned32 {
    typedef unsigned long Type;
};
template <> struct Unsigned32<false> {
    typedef unsigned int Type;
};
typedef Unsigned32<sizeof(unsigned long) == 4>::Type ULONG;

static_assert(sizeof(USHORT) == 2, "USHORT must be 16 bits");
static_assert(sizeof(ULONG) == 4, "ULONG must be 32 bits");

// Error codes, in the platform's customary numbering.
constexpr USHORT NO_ERROR = 0;
constexpr USHORT ERROR_INVALID_FUNCTION = 1;
constexpr USHORT ERROR_FILE_NOT_FOUND = 2;
constexpr USHORT ERROR_PATH_NOT_FOUND = 3;
constexpr USHORT ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr USHORT ERROR_ACCESS_DENIED = 5;
constexpr USHORT ERROR_INVALID_HANDLE = 6;
constexpr USHORT ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr USHORT ERROR_INVALID_DRIVE = 15;
constexpr USHORT ERROR_NOT_READY = 21;
constexpr USHORT ERROR_CRC = 23; // data error: a medium that could not be read
constexpr USHORT ERROR_WRITE_FAULT = 29;
constexpr USHORT ERROR_READ_FAULT = 30;
constexpr USHORT ERROR_GEN_FAILURE = 31;
constexpr USHORT ERROR_SHARING_VIOLATION = 32;
constexpr USHORT ERROR_INVALID_PARAMETER = 87;
constexpr USHORT ERROR_OPEN_FAILED = 110;
constexpr USHORT ERROR_BUFFER_OVERFLOW = 111;
constexpr USHORT ERROR_DISK_FULL = 112;
constexpr USHORT ERROR_INVALID_LEVEL = 124;
constexpr USHORT ERROR_FILENAME_EXCED_RANGE = 206;
// Not a system's code: the platform has put a line of its own on standard
// output for this failure (a disk image it cannot use, say). The caller
// prints nothing more and goes on as after any other failure of the call.
constexpr USHORT ERROR_ALREADY_REPORTED = 0xFF00;

// The level-1 file information record. Dates and times are in the packed
// form: date = years since 1980 in bits 15-9, month 8-5, day 4-0;
// time = hour 15-11, minute 10-5, seconds/2 4-0.
#pragma pack(push, 1)
struct FILESTATUS {
    USHORT fdateCreation;
    USHORT ftimeCreation;
    USHORT fdateLastAccess;
    USHORT ftimeLastAccess;
    USHORT fdateLastWrite;
    USHORT ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    USHORT attrFile;
};
#pragma pack(pop)

static_assert(sizeof(FILESTATUS) == 22, "FILESTATUS is the 22-byte level-1 record");

constexpr USHORT FIL_STANDARD = 1; // information level 1: FILESTATUS

// DosOpen flags: low nibble, what to do when the file exists;
// high nibble, what to do when it does not.
constexpr USHORT OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
constexpr USHORT OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr USHORT OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr USHORT OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr USHORT OPEN_ACTION_CREATE_IF_NEW = 0x0010;

// DosOpen mode: access in bits 2-0, sharing in bits 6-4. While a file is
// open deny-write, the system refuses any other open of it for writing,
// through whatever name, with ERROR_SHARING_VIOLATION.
constexpr USHORT OPEN_ACCESS_READONLY = 0x0000;
constexpr USHORT OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr USHORT OPEN_ACCESS_READWRITE = 0x0002;
constexpr USHORT OPEN_SHARE_DENYWRITE = 0x0020;
constexpr USHORT OPEN_SHARE_DENYNONE = 0x0040;

constexpr USHORT FILE_NORMAL = 0x0000;   // attribute for a new file
constexpr USHORT FILE_READONLY = 0x0001; // attribute bit in FILESTATUS.attrFile

constexpr USHORT EXIT_PROCESS = 1; // DosExit action: end every thread of the process

// Fills *mode with 0 in real mode (DOS) and 1 in protected mode (OS/2).
USHORT DosGetMachineMode(BYTE* mode);

// Opens fileName (NUL-terminated, DOS form: backslashes, any case) as the
// flags and mode above say. *action is informational only.
USHORT DosOpen(const char* fileName, HFILE* handle, USHORT* action, ULONG size, USHORT attribute,
               USHORT openFlags, USHORT openMode, ULONG reserved);

// Reads up to count bytes; *bytesRead is fewer only at the end of the file.
USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead);

// Writes count bytes; *bytesWritten is fewer when not all could be written.
USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten);

// Releases the handle; data written through it are then complete. An
// error means they may not be. The stamps that DosSetFileInfo set are set
// again here, and a failure to do so is not an error of DosClose: a stamp
// failure never stands for bytes that were not written.
USHORT DosClose(HFILE handle);

// Describes the open file (level FIL_STANDARD, size 22).
USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* info, USHORT size);

// Gives a file opened for writing the record's dates and times. A stamp
// whose date and time are both 0 is left as it is. The stamps set here
// outlast the writes and the close that follow, as far as the host can set
// them again at the close (see DosClose).
USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size);

// Ends the process with the low 8 bits of result as its exit status.
[[noreturn]] void DosExit(USHORT action, USHORT result);

// Writes text to standard output. The host turns each line feed into its
// own line ending.
void WriteStandardOutput(const char* text, USHORT length);

#endif

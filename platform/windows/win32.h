// SPDX-License-Identifier: MIT
// The system's header and the platform header together, for the Windows
// host files.
//
// The two share some names. The system's HFILE (an int, from the 16-bit
// file calls) is renamed out of the way, and the system's error macros
// give way to the platform header's constants, which carry the same
// numbers: the Windows error codes are the customary ones.
#ifndef ZORVELIN_WIN32_H
#define ZORVELIN_WIN32_H

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define HFILE SystemHFILE
#include <windows.h>
#undef HFILE

#undef NO_ERROR
#undef ERROR_INVALID_FUNCTION
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_PATH_NOT_FOUND
#undef ERROR_TOO_MANY_OPEN_FILES
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_INVALID_DRIVE
#undef ERROR_NOT_READY
#undef ERROR_CRC
#undef ERROR_WRITE_FAULT
#undef ERROR_READ_FAULT
#undef ERROR_GEN_FAILURE
#undef ERROR_SHARING_VIOLATION
#undef ERROR_INVALID_PARAMETER
#undef ERROR_OPEN_FAILED
#undef ErrorFileExists
#undef ERROR_BUFFER_OVERFLOW
#undef ERROR_DISK_FULL
#undef ERROR_INVALID_LEVEL
#undef ERROR_FILENAME_EXCED_RANGE

#include "platform/platform.h"

#endif

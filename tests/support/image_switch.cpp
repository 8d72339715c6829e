// SPDX-License-Identifier: MIT
#include "tests/support/image_switch.h"

#include "platform/hosted/image_files.h"
#include "switcher/switcher.h"

#include <csetjmp>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

// Runs the switcher inside the test process against a disk image. SwitchInside fills the variables
// below, builds a new ImageFiles and calls SwitcherMain through Switch; the platform calls further
// down answer from the same variables and pass file work on to Files. DosExit ends a run by
// jumping back into Switch. One lock covers a whole run, as this state is shared by the process.
disk::BlockDevice* Image = nullptr;
alignas(hosted::ImageFiles) unsigned char FilesStorage[sizeof(hosted::ImageFiles)];
hosted::ImageFiles* Files = nullptr;
BYTE Mode = 1;
std::string Output;
std::jmp_buf ExitJump;
int ExitStatus = 0;
std::mutex OneRun;

constexpr char ImagePrefix[] = "DISK.IMG\\";

// The path inside the image, or nullptr for one that does not go through it.
const char* Inside(const char* fileName)
{
    for (std::size_t i = 0; ImagePrefix[i] != '\0'; ++i) {
        char c = fileName[i];
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        // A name shorter than the prefix fails here at its own terminating zero, so nothing past
        // its end is read.
        if (c != ImagePrefix[i])
            return nullptr;
    }
    // sizeof counts the terminating zero, hence the 1 taken off: disk.img\TALVORA\SYSTEM.INI gives
    // TALVORA\SYSTEM.INI.
    return fileName + sizeof ImagePrefix - 1;
}

int Switch()
{
    char argument0[] = "ZORVELIN";
    char argument1[] = "DISK.IMG\\TALVORA\\SYSTEM.INI";
    char* arguments[] = {argument0, argument1, nullptr};
    // The direct call returns 0 and starts the switcher; the jump from DosExit arrives with 1 and
    // skips it, so the status DosExit stored is kept.
    if (setjmp(ExitJump) == 0)
        ExitStatus = SwitcherMain(2, arguments);
    return ExitStatus;
}

} // namespace

namespace replay {

SwitchRun SwitchInside(disk::BlockDevice& image, BYTE mode)
{
    const std::lock_guard<std::mutex> lock(OneRun);
    Image = &image;
    Mode = mode;
    Output.clear();
    Files = new (FilesStorage) hosted::ImageFiles;
    const int status = Switch();
    for (HFILE handle = hosted::ImageFiles::FirstHandle + 1; hosted::ImageFiles::Holds(handle);
         ++handle) {
        USHORT read = 0;
        char byte = 0;
        // A one-byte read serves as a probe: any answer but ERROR_INVALID_HANDLE means the handle
        // is still open.
        if (Files->Read(handle, &byte, 1, &read) != ERROR_INVALID_HANDLE)
            throw std::logic_error("the switch left a handle open");
    }
    Files->~ImageFiles();
    Files = nullptr;
    Image = nullptr;
    return SwitchRun{status, Output};
}

} // namespace replay

USHORT DosGetMachineMode(BYTE* mode)
{
    *mode = Mode;
    return NO_ERROR;
}

USHORT DosOpen(const char* fileName, HFILE* handle, USHORT* action, ULONG size, USHORT attribute,
               USHORT openFlags, USHORT openMode, ULONG /*reserved*/)
{
    const char* inside = Inside(fileName);
    if (inside == nullptr)
        return ERROR_PATH_NOT_FOUND;
    if (!Files->Attached()) {
        const USHORT code = Files->Attach(*Image, "DISK.IMG", false);
        if (code != NO_ERROR)
            return code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code;
    }
    return Files->Open(inside, openFlags, openMode, attribute, size, handle, action);
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    return Files->Read(handle, buffer, count, bytesRead);
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    return Files->Write(handle, buffer, count, bytesWritten);
}

USHORT DosClose(HFILE handle)
{
    return Files->Close(handle);
}

USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* info, USHORT size)
{
    return Files->QueryStatus(handle, level, info, size);
}

USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    return Files->SetStatus(handle, level, info, size);
}

void DosExit(USHORT /*action*/, USHORT result)
{
    // Only the low byte is kept, so a result of 256 ends as status 0.
    ExitStatus = result & 0xFF;
    std::longjmp(ExitJump, 1);
}

void WriteStandardOutput(const char* text, USHORT length)
{
    Output.append(text, length);
}

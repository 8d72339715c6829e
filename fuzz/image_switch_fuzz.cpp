// The whole switch over a mutated disk image in memory: the input is the
// start of the image, which reads as zeros past the input up to the end
// its partition table or boot sector gives (at most 64 MiB). The switcher
// runs from SwitcherMain on a platform whose file calls go through the
// volume module's ImageFiles, as the POSIX layer's calls inside an image
// do: once to OS/2, then back to DOS, against the same image. Any access
// outside the image stops the run, and so does an ending other than
// status 0 or 1, or a handle left open.
#include "fuzz/sparse_image.h"
#include "platform/hosted/volume/image_files.h"
#include "switcher/switcher.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "image switch: %s\n", what);
        std::abort();
    }
}

constexpr volume::Offset MaxSize = 64ULL << 20;
// How far a dynamic VHD may grow by the blocks a run allocates.
constexpr volume::Offset MaxGrowth = 16ULL << 20;

volume::Offset Little(const std::uint8_t* at, int bytes)
{
    volume::Offset value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

// The end of the image as its first sector gives it: the boot sector's
// total, or the furthest end of a partition in the table. An input that
// ends in a VHD footer is the whole image.
volume::Offset ImageSize(const std::uint8_t* data, std::size_t size)
{
    if (size < 512 || (size >= 512 && std::memcmp(data + size - 512, "conectix", 8) == 0))
        return size;
    volume::Offset end = Little(data + 11, 2) * Little(data + 19, 2);
    if (end == 0)
        end = Little(data + 11, 2) * Little(data + 32, 4);
    for (int entry = 0; entry < 4; ++entry) {
        const std::uint8_t* at = data + 446 + 16 * entry;
        const volume::Offset last = (Little(at + 8, 4) + Little(at + 12, 4)) * 512;
        end = last > end ? last : end;
    }
    return end > size && end <= MaxSize ? end : size;
}

// The platform of the run: the image, its files and what was printed.
SparseImage* Image = nullptr;
alignas(volume::ImageFiles) unsigned char FilesStorage[sizeof(volume::ImageFiles)];
volume::ImageFiles* Files = nullptr;
BYTE Mode = 1;
std::string Output;
std::jmp_buf ExitJump;
int ExitStatus = 0;

constexpr char ImagePrefix[] = "DISK.IMG\\";

// The path inside the image, or nullptr for one that does not go through it.
const char* Inside(const char* fileName)
{
    for (std::size_t i = 0; ImagePrefix[i] != '\0'; ++i) {
        char c = fileName[i];
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (c != ImagePrefix[i])
            return nullptr;
    }
    return fileName + sizeof ImagePrefix - 1;
}

int Switch(BYTE mode)
{
    Mode = mode;
    char argument0[] = "ZORVELIN";
    char argument1[] = "DISK.IMG\\TALVORA\\SYSTEM.INI";
    char* arguments[] = {argument0, argument1, nullptr};
    if (setjmp(ExitJump) == 0)
        ExitStatus = SwitcherMain(2, arguments);
    return ExitStatus;
}

} // namespace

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
    ExitStatus = result & 0xFF;
    std::longjmp(ExitJump, 1);
}

void WriteStandardOutput(const char* text, USHORT length)
{
    Output.append(text, length);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SparseImage image(data, size, ImageSize(data, size), MaxGrowth);
    Image = &image;
    for (const BYTE mode : {BYTE{1}, BYTE{0}}) {
        // A fresh process each time: the table of open files and the
        // volume module start anew, the image keeps what the run wrote.
        Files = new (FilesStorage) volume::ImageFiles;
        Output.clear();
        const int status = Switch(mode);
        Check(status == 0 || status == 1, "an ending other than status 0 or 1");
        for (HFILE handle = volume::ImageFiles::FirstHandle + 1; volume::ImageFiles::Holds(handle);
             ++handle) {
            USHORT read = 0;
            char byte = 0;
            Check(Files->Read(handle, &byte, 1, &read) == ERROR_INVALID_HANDLE,
                  "a handle left open");
        }
        Files->~ImageFiles();
    }
    Image = nullptr;
    return 0;
}

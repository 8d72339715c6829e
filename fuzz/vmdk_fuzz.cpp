// SPDX-License-Identifier: MIT
// A mutated VMDK in memory: its descriptor, extents and sparse headers
// checked, the disk read at its start, middle and end, and a write across
// the middle (which may add grains) that must read back as written, from
// this device and from the disk opened again.
//
// The input is the image file and up to three more, each after a line
// "%%FILE%%": the extents "a.vmdk", "b.vmdk" and "c.vmdk" a descriptor may
// name.
#include "disk/vmdk.h"
#include "fuzz/memory_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using disk::Offset;

constexpr char Separator[] = "\n%%FILE%%\n";
constexpr std::size_t SeparatorLength = sizeof Separator - 1;
constexpr std::size_t Growth = 1U << 20;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "VMDK: %s\n", what);
        std::abort();
    }
}

// The one record of the image's parts, emptied before each input.
disk::Problem Record;

void CheckProblem(USHORT result)
{
    if (result == disk::ERROR_IMAGE_DAMAGED) {
        Check(Record.what[0] != '\0', "damage without a problem text");
    }
}

// The files of the input; the same file each time a name is opened.
class Files final : public disk::ExtentOpener {
  public:
    Files(const std::uint8_t* data, std::size_t size)
    {
        std::size_t start = 0;
        for (std::size_t at = 0; at + SeparatorLength <= size && files.size() < 3; ++at) {
            if (std::memcmp(data + at, Separator, SeparatorLength) == 0) {
                Add(data + start, at - start);
                start = at + SeparatorLength;
                at = start - 1;
            }
        }
        Add(data + start, size - start);
    }
    fuzz::MemoryFile& Image()
    {
        return *files[0];
    }
    USHORT Open(const char* name, disk::BlockDevice** extent) override
    {
        static const char* const Names[] = {"a.vmdk", "b.vmdk", "c.vmdk"};
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::strcmp(name, Names[i]) == 0 && i + 1 < files.size()) {
                *extent = files[i + 1].get();
                return NO_ERROR;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    }
    bool HasLockFolder() override
    {
        return false;
    }

  private:
    void Add(const std::uint8_t* data, std::size_t size)
    {
        files.push_back(std::make_unique<fuzz::MemoryFile>(data, size, size + Growth));
    }
    std::vector<std::unique_ptr<fuzz::MemoryFile>> files;
};

void ReadAround(disk::BlockDevice& disk)
{
    BYTE bytes[1024];
    const Offset size = disk.Size();
    const ULONG length = size < sizeof bytes ? static_cast<ULONG>(size) : sizeof bytes;
    for (const Offset at : {Offset{0}, (size - length) / 2, size - length}) {
        CheckProblem(disk.Read(at, bytes, length));
    }
    Check(disk.Read(size, bytes, 1) != NO_ERROR, "a read past the disk");
}

disk::Vmdk first;
disk::Vmdk again;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Record = disk::Problem{};
    Files files(data, size);
    const USHORT opened = first.Open(files.Image(), &files, Record);
    CheckProblem(opened);
    if (opened != NO_ERROR) {
        return 0;
    }
    ReadAround(first);
    BYTE written[1536];
    BYTE read[sizeof written];
    if (first.Size() < sizeof written) {
        return 0;
    }
    for (std::size_t i = 0; i < sizeof written; ++i) {
        written[i] = static_cast<BYTE>(i * 13 + 1);
    }
    const Offset at = (first.Size() - sizeof written) / 2;
    const USHORT result = first.Write(at, written, sizeof written);
    CheckProblem(result);
    if (result != NO_ERROR) {
        return 0;
    }
    Check(first.Read(at, read, sizeof read) == NO_ERROR, "a written range that cannot be read");
    Check(std::memcmp(written, read, sizeof read) == 0, "a written range reads otherwise");
    const USHORT reopened = again.Open(files.Image(), &files, Record);
    if (reopened != NO_ERROR) {
        std::fprintf(stderr, "VMDK: %s\n", Record.what);
    }
    Check(reopened == NO_ERROR, "a written disk that cannot be opened again");
    Check(again.Read(at, read, sizeof read) == NO_ERROR, "a written range that cannot be read");
    Check(std::memcmp(written, read, sizeof read) == 0, "a written range reads otherwise");
    return 0;
}

// SPDX-License-Identifier: MIT
// The FAT part of the disk module over a mutated image: the input is the
// start of the image, which reads as zeros past the input up to the size
// its boot sector gives (at most 64 MiB). Against it, the switch's own
// steps: SYSTEM.INI read and written back in place with its stamps, a mode
// file replaced, one created, each read back. Any access outside the
// device stops the run, and so does a read that ends short of the size.
#include "disk/fat.h"
#include "fuzz/sparse_image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fat volume: %s\n", what);
        std::abort();
    }
}

constexpr disk::Offset MaxSize = 64ULL << 20;

disk::Offset DeviceSize(const std::uint8_t* data, std::size_t size)
{
    if (size < 36)
        return size;
    const auto byte = [data](std::size_t at) { return static_cast<disk::Offset>(data[at]); };
    const disk::Offset sectorBytes = byte(11) | (byte(12) << 8);
    disk::Offset total = byte(19) | (byte(20) << 8);
    if (total == 0)
        total = byte(32) | (byte(33) << 8) | (byte(34) << 16) | (byte(35) << 24);
    const disk::Offset declared = sectorBytes * total;
    return declared > size && declared <= MaxSize ? declared : size;
}

std::string ReadAll(disk::FatVolume& fat, disk::FatFile& file, USHORT* code)
{
    std::string data;
    std::vector<char> buffer(16384);
    for (;;) {
        ULONG got = 0;
        *code = fat.Read(file, buffer.data(), 16384, &got);
        data.append(buffer.data(), got);
        if (*code != NO_ERROR || got < 16384)
            return data;
    }
}

// Replaces or creates path with data; true when the module says it did.
bool Replace(disk::FatVolume& fat, const char* path, const std::string& data)
{
    disk::FatFile file{};
    if (fat.OpenReplacement(path, file) != NO_ERROR)
        return false;
    FILESTATUS stamps{};
    stamps.fdateLastWrite = 0x2345;
    stamps.ftimeLastWrite = 0x6789;
    fat.SetStamps(file, stamps);
    for (std::size_t done = 0; done < data.size();) {
        ULONG put = 0;
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(16384, data.size() - done));
        if (fat.Write(file, data.data() + done, piece, &put) != NO_ERROR) {
            fat.Abandon(file);
            return false;
        }
        Check(put == piece, "a write reported whole came out short");
        done += put;
    }
    return fat.Close(file) == NO_ERROR;
}

// A read of what was just written. Only that it runs is checked: on a
// damaged volume the folder may lie in clusters its FAT calls free, which
// the replacement then took.
void ReadBack(disk::FatVolume& fat, const char* path)
{
    disk::FatFile file{};
    if (fat.Open(path, disk::FatFileUse::Reading, file) != NO_ERROR)
        return;
    USHORT code = NO_ERROR;
    ReadAll(fat, file, &code);
    fat.Close(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SparseImage device(data, size, DeviceSize(data, size), 0);
    disk::FatVolume fat;
    disk::Problem problem;
    if (fat.Mount(device, problem) != NO_ERROR)
        return 0;

    disk::FatFile ini{};
    if (fat.Open("TALVORA\\SYSTEM.INI", disk::FatFileUse::Reading, ini) == NO_ERROR) {
        FILESTATUS status{};
        fat.Status(ini, status);
        USHORT code = NO_ERROR;
        std::string image = ReadAll(fat, ini, &code);
        fat.Close(ini);
        Check(code != NO_ERROR || image.size() == status.cbFile, "a read short of the size");
        if (code == NO_ERROR &&
            fat.Open("TALVORA\\SYSTEM.INI", disk::FatFileUse::Overwriting, ini) == NO_ERROR) {
            fat.SetStamps(ini, status);
            for (char& c : image)
                c = static_cast<char>(c ^ 0x20);
            ULONG put = 0;
            fat.Write(ini, image.data(), static_cast<ULONG>(image.size()), &put);
            fat.Close(ini);
        }
    }

    const std::string mode(5000, 'M');
    if (Replace(fat, "TALVORA\\SYSTEM\\GDI.EXE", mode))
        ReadBack(fat, "TALVORA\\SYSTEM\\GDI.EXE");
    const std::string created(3000, 'C');
    if (Replace(fat, "TALVORA\\NEW.DRV", created))
        ReadBack(fat, "TALVORA\\NEW.DRV");
    return 0;
}

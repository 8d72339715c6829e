// SPDX-License-Identifier: MIT
// The whole switch over a mutated disk image in memory: the input is the
// start of the image, which reads as zeros past the input up to the end
// its partition table or boot sector gives (at most 64 MiB). The switch
// runs in this process through the hosted ImageFiles, as the power-cut
// replay runs it (tests/support/image_switch.h): once to OS/2, then back
// to DOS, against the same image. Any access outside the image stops the
// run, and so does an ending other than status 0 or 1, or a handle left
// open.
#include "fuzz/sparse_image.h"
#include "tests/support/image_switch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "image switch: %s\n", what);
        std::abort();
    }
}

constexpr disk::Offset MaxSize = 64ULL << 20;
// How far a dynamic VHD may grow by the blocks a run allocates.
constexpr disk::Offset MaxGrowth = 16ULL << 20;

disk::Offset Little(const std::uint8_t* at, int bytes)
{
    disk::Offset value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

// The end of the image as its first sector gives it: the boot sector's
// total, or the furthest end of a partition in the table. An input that
// ends in a VHD footer is the whole image.
disk::Offset ImageSize(const std::uint8_t* data, std::size_t size)
{
    if (size < 512 || (size >= 512 && std::memcmp(data + size - 512, "conectix", 8) == 0))
        return size;
    disk::Offset end = Little(data + 11, 2) * Little(data + 19, 2);
    if (end == 0)
        end = Little(data + 11, 2) * Little(data + 32, 4);
    for (int entry = 0; entry < 4; ++entry) {
        const std::uint8_t* at = data + 446 + 16 * entry;
        const disk::Offset last = (Little(at + 8, 4) + Little(at + 12, 4)) * 512;
        end = last > end ? last : end;
    }
    return end > size && end <= MaxSize ? end : size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SparseImage image(data, size, ImageSize(data, size), MaxGrowth);
    // Each run a fresh process: the table of open files and the disk
    // module start anew, the image keeps what the run wrote. A handle left
    // open ends the run with an exception, which stops the fuzzer.
    for (const BYTE mode : {BYTE{1}, BYTE{0}}) {
        const replay::SwitchRun run = replay::SwitchInside(image, mode);
        Check(run.status == 0 || run.status == 1, "an ending other than status 0 or 1");
    }
    return 0;
}

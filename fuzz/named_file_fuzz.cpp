// SPDX-License-Identifier: MIT
// A mutated image header: whether it names another file, and which. The
// image repeats the input over 4 MiB, so that every field the probe reads,
// the VHDX region table at 192 KiB included, comes from the input. Whatever
// the bytes, the probe stays inside the image and gives a name that ends
// in the room it has and holds no control byte.
#include "disk/named_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "named file: %s\n", what);
        std::abort();
    }
}

class RepeatedInput final : public disk::BlockDevice {
  public:
    RepeatedInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    USHORT Read(disk::Offset offset, void* into, ULONG length) override
    {
        Check(offset <= Size() && length <= Size() - offset, "a read outside the image");
        auto* to = static_cast<std::uint8_t*>(into);
        for (ULONG i = 0; i < length; ++i) {
            to[i] = data_[(offset + i) % size_];
        }
        return NO_ERROR;
    }
    USHORT Write(disk::Offset /*offset*/, const void* /*from*/, ULONG /*length*/) override
    {
        Check(false, "a write");
        return ERROR_WRITE_FAULT;
    }
    USHORT Flush() override
    {
        return NO_ERROR;
    }
    disk::Offset Size() const override
    {
        return 4ULL << 20;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    RepeatedInput image(data, size);
    disk::NamedFile found{};
    Check(disk::FindNamedFile(image, &found) == NO_ERROR, "a read failed");
    if (found.what == nullptr) {
        Check(found.name[0] == '\0', "a name with nothing named");
        return 0;
    }
    const void* end = std::memchr(found.name, '\0', sizeof found.name);
    Check(end != nullptr, "a name past its room");
    for (const char* c = found.name; c != end; ++c) {
        Check(static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7F, "a control byte in the name");
    }
    return 0;
}

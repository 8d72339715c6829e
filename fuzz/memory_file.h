// SPDX-License-Identifier: MIT
// An image file in memory for the fuzz targets: it may grow up to a limit
// (the bytes a write skips reading as zeros), beyond which a write fails
// as on a full disk, and it may be cut back.
#ifndef ZORVELIN_FUZZ_MEMORY_FILE_H
#define ZORVELIN_FUZZ_MEMORY_FILE_H

#include "disk/block_device.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

class MemoryFile final : public disk::BlockDevice {
  public:
    MemoryFile(const std::uint8_t* data, std::size_t size, std::size_t limit)
        : bytes(data, data + size), limit(limit)
    {
    }
    USHORT Read(disk::Offset offset, void* into, ULONG length) override
    {
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return ERROR_READ_FAULT;
        }
        if (length != 0) {
            std::memcpy(into, bytes.data() + offset, length);
        }
        return NO_ERROR;
    }
    USHORT Write(disk::Offset offset, const void* from, ULONG length) override
    {
        if (offset > limit || length > limit - offset) {
            return ERROR_DISK_FULL;
        }
        if (offset + length > bytes.size()) {
            bytes.resize(offset + length);
        }
        if (length != 0) {
            std::memcpy(bytes.data() + offset, from, length);
        }
        return NO_ERROR;
    }
    USHORT Flush() override
    {
        return NO_ERROR;
    }
    disk::Offset Size() const override
    {
        return bytes.size();
    }
    USHORT Truncate(disk::Offset size) override
    {
        if (size > bytes.size()) {
            return ERROR_WRITE_FAULT;
        }
        bytes.resize(static_cast<std::size_t>(size));
        return NO_ERROR;
    }

  private:
    std::vector<std::uint8_t> bytes;
    std::size_t limit;
};

} // namespace fuzz

#endif

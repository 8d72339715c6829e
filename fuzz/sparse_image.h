// SPDX-License-Identifier: MIT
// A disk image in memory for the fuzz targets: the input is its start,
// and it reads as zeros past the input up to its size; what is written
// goes into pages of its own. It may grow by at most growth bytes (0: a
// device of fixed size), the bytes a write skips reading as zeros; a
// write past that is ERROR_DISK_FULL, as on a full host, and it may be
// cut back. Any read outside it stops the run.
#ifndef ZORVELIN_SPARSE_IMAGE_H
#define ZORVELIN_SPARSE_IMAGE_H

#include "disk/block_device.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

class SparseImage final : public disk::BlockDevice {
  public:
    SparseImage(const std::uint8_t* data, std::size_t size, disk::Offset imageSize,
                disk::Offset growth)
        : data_(data), dataSize_(size), size_(imageSize), limit_(imageSize + growth)
    {
    }

    USHORT Read(disk::Offset offset, void* into, ULONG length) override
    {
        Stop(offset <= size_ && length <= size_ - offset, "a read outside the image");
        auto* to = static_cast<std::uint8_t*>(into);
        for (ULONG i = 0; i < length; ++i)
            to[i] = ByteAt(offset + i);
        return NO_ERROR;
    }

    USHORT Write(disk::Offset offset, const void* from, ULONG length) override
    {
        if (offset > limit_ || length > limit_ - offset)
            return ERROR_DISK_FULL;
        const auto* bytes = static_cast<const std::uint8_t*>(from);
        for (ULONG i = 0; i < length; ++i)
            PageOf(offset + i)[(offset + i) % Page] = bytes[i];
        if (offset + length > size_)
            size_ = offset + length;
        return NO_ERROR;
    }

    USHORT Flush() override
    {
        return NO_ERROR;
    }

    disk::Offset Size() const override
    {
        return size_;
    }

    USHORT Truncate(disk::Offset size) override
    {
        Stop(size <= size_, "a cut past the end of the image");
        for (auto page = pages_.lower_bound(size / Page); page != pages_.end();) {
            if (page->first * Page >= size) {
                page = pages_.erase(page);
                continue;
            }
            for (disk::Offset at = size % Page; at < Page; ++at)
                page->second[at] = 0;
            ++page;
        }
        if (dataSize_ > size)
            dataSize_ = static_cast<std::size_t>(size);
        size_ = size;
        return NO_ERROR;
    }

  private:
    static constexpr std::size_t Page = 4096;

    static void Stop(bool condition, const char* what)
    {
        if (!condition) {
            std::fprintf(stderr, "sparse image: %s\n", what);
            std::abort();
        }
    }

    std::uint8_t ByteAt(disk::Offset at) const
    {
        const auto page = pages_.find(at / Page);
        if (page != pages_.end())
            return page->second[at % Page];
        return at < dataSize_ ? data_[at] : 0;
    }

    std::vector<std::uint8_t>& PageOf(disk::Offset at)
    {
        auto page = pages_.find(at / Page);
        if (page == pages_.end()) {
            std::vector<std::uint8_t> bytes(Page);
            const disk::Offset start = at / Page * Page;
            for (std::size_t i = 0; i < Page; ++i)
                bytes[i] = start + i < dataSize_ ? data_[start + i] : 0;
            page = pages_.emplace(at / Page, std::move(bytes)).first;
        }
        return page->second;
    }

    const std::uint8_t* data_;
    std::size_t dataSize_;
    disk::Offset size_;
    disk::Offset limit_;
    std::map<disk::Offset, std::vector<std::uint8_t>> pages_;
};

#endif

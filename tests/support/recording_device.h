// SPDX-License-Identifier: MIT
// An image file in memory for the power-cut replay: the bytes it started
// from and every sector written since, served as a block device that logs
// each write split into its sectors, and each flush, in the order made.
//
// A write of part of a sector is logged as the whole sector as it then
// reads (what a page cache hands the disk); the file grows by what is
// written past its end, and reads as zeros in between. A cut back is not
// logged: it only counts how often it was asked for (a growth that failed).
#ifndef ZORVELIN_RECORDING_DEVICE_H
#define ZORVELIN_RECORDING_DEVICE_H

#include "disk/block_device.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace replay {

constexpr std::uint64_t SectorBytes = 512;
using Sector = std::array<std::uint8_t, SectorBytes>;

// The bytes of an image file: a shared start and the sectors written over it.
struct MemoryImage {
    std::shared_ptr<const std::vector<std::uint8_t>> start;
    std::map<std::uint64_t, Sector> written;
    std::uint64_t size = 0;

    static MemoryImage Of(std::vector<std::uint8_t> bytes);
    Sector SectorAt(std::uint64_t sector) const;
    void Read(std::uint64_t offset, std::uint8_t* into, std::uint64_t length) const;
    std::vector<std::uint8_t> Bytes() const;
};

struct Event {
    bool flush;
    std::uint64_t sector; // a write: the sector and what it holds after it
    std::uint64_t end;    // the file's size at least this once it lands
    Sector bytes;
};

class RecordingDevice final : public disk::BlockDevice {
  public:
    explicit RecordingDevice(MemoryImage image) : image_(std::move(image)) {}

    USHORT Read(disk::Offset offset, void* into, ULONG length) override;
    USHORT Write(disk::Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    disk::Offset Size() const override
    {
        return image_.size;
    }
    USHORT Truncate(disk::Offset size) override;

    const MemoryImage& Image() const
    {
        return image_;
    }
    const std::vector<Event>& Log() const
    {
        return log_;
    }
    int Flushes() const;
    int Truncations() const
    {
        return truncations_;
    }

  private:
    MemoryImage image_;
    std::vector<Event> log_;
    int truncations_ = 0;
};

// The image after the given writes of log (indices, in order) over image.
MemoryImage Applied(const MemoryImage& image, const std::vector<Event>& log,
                    const std::vector<std::size_t>& writes);

} // namespace replay

#endif

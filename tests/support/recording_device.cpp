// SPDX-License-Identifier: MIT
#include "tests/support/recording_device.h"

#include <algorithm>

namespace replay {

// Keeps an image as a constant shared start plus a map of whole sectors written over it, so
// copying an image does not copy the start. RecordingDevice reads and writes through such an image
// and logs each sector written with its full contents and the file end it reaches. Applied lays
// chosen log entries over an image, which gives the state with just those writes landed.
MemoryImage MemoryImage::Of(std::vector<std::uint8_t> bytes)
{
    MemoryImage image;
    // Taken before the move below, which hands the contents over to the shared start.
    image.size = bytes.size();
    image.start = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return image;
}

Sector MemoryImage::SectorAt(std::uint64_t sector) const
{
    const auto found = written.find(sector);
    if (found != written.end())
        return found->second;
    Sector bytes{};
    const std::uint64_t at = sector * SectorBytes;
    // Bytes past the start or the current size stay zero, so a short last sector comes back
    // padded.
    for (std::uint64_t i = 0; i < SectorBytes && at + i < start->size() && at + i < size; ++i)
        bytes[i] = (*start)[at + i];
    return bytes;
}

void MemoryImage::Read(std::uint64_t offset, std::uint8_t* into, std::uint64_t length) const
{
    while (length > 0) {
        const std::uint64_t within = offset % SectorBytes;
        const std::uint64_t piece = std::min(length, SectorBytes - within);
        const Sector bytes = SectorAt(offset / SectorBytes);
        std::copy_n(bytes.begin() + static_cast<long>(within), piece, into);
        offset += piece;
        into += piece;
        length -= piece;
    }
}

std::vector<std::uint8_t> MemoryImage::Bytes() const
{
    std::vector<std::uint8_t> bytes(size);
    Read(0, bytes.data(), size);
    return bytes;
}

USHORT RecordingDevice::Read(disk::Offset offset, void* into, ULONG length)
{
    // Once offset is known to be inside, comparing length with what is left avoids a sum that
    // could overflow.
    if (offset > image_.size || length > image_.size - offset)
        return ERROR_READ_FAULT;
    image_.Read(offset, static_cast<std::uint8_t*>(into), length);
    return NO_ERROR;
}

USHORT RecordingDevice::Write(disk::Offset offset, const void* from, ULONG length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(from);
    while (length > 0) {
        const std::uint64_t sector = offset / SectorBytes;
        const std::uint64_t within = offset % SectorBytes;
        // Cuts the write at sector bounds: 20 bytes at 500 become 12 in sector 0 with end 512,
        // then 8 in sector 1 with end 520.
        const std::uint64_t piece = std::min<std::uint64_t>(length, SectorBytes - within);
        Sector content = image_.SectorAt(sector);
        std::copy_n(bytes, piece, content.begin() + static_cast<long>(within));
        image_.written[sector] = content;
        image_.size = std::max<std::uint64_t>(image_.size, offset + piece);
        log_.push_back(Event{false, sector, offset + piece, content});
        offset += piece;
        bytes += piece;
        length -= static_cast<ULONG>(piece);
    }
    return NO_ERROR;
}

USHORT RecordingDevice::Truncate(disk::Offset size)
{
    if (size > image_.size)
        return ERROR_INVALID_FUNCTION;
    ++truncations_;
    // Rounds up so that a partly kept sector stays: cutting to 1000 keeps sectors 0 and 1, and
    // bytes 488 to 511 of sector 1 are zeroed below.
    const std::uint64_t kept = (size + SectorBytes - 1) / SectorBytes;
    image_.written.erase(image_.written.lower_bound(kept), image_.written.end());
    if (size % SectorBytes != 0) {
        Sector last = image_.SectorAt(size / SectorBytes);
        std::fill(last.begin() + static_cast<long>(size % SectorBytes), last.end(), 0);
        image_.written[size / SectorBytes] = last;
    }
    image_.size = size;
    return NO_ERROR;
}

USHORT RecordingDevice::Flush()
{
    log_.push_back(Event{true, 0, 0, {}});
    return NO_ERROR;
}

int RecordingDevice::Flushes() const
{
    return static_cast<int>(
        std::count_if(log_.begin(), log_.end(), [](const Event& event) { return event.flush; }));
}

MemoryImage Applied(const MemoryImage& image, const std::vector<Event>& log,
                    const std::vector<std::size_t>& writes)
{
    MemoryImage result = image;
    for (const std::size_t index : writes) {
        const Event& event = log[index];
        // The whole sector is replaced, so of two chosen writes to one sector the later in the
        // list wins.
        result.written[event.sector] = event.bytes;
        result.size = std::max(result.size, event.end);
    }
    return result;
}

} // namespace replay

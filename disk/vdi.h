// SPDX-License-Identifier: MIT
// The disk inside a VDI, dynamic or fixed: a header, a block map and the
// blocks in the order they were allocated. A block the map does not place
// reads as zeros; its first write allocates it whole, after the last block.
#ifndef ZORVELIN_VDI_H
#define ZORVELIN_VDI_H

#include "disk/block_device.h"

namespace disk {

// The signature at offset 64, by which a file is taken for a VDI.
bool IsVdiHeader(const BYTE* head, ULONG length);

class Vdi final : public BlockDevice, ProblemSource {
  public:
    // Checks the header and the whole map: each allocated entry below the
    // count of allocated blocks, none used twice, every block inside the
    // file. ERROR_IMAGE_DAMAGED with problem filled in for damage, and so
    // too for a differencing or undo image, which this program does not
    // write (the problem says which); so too at later reads and writes.
    USHORT Open(BlockDevice& file, Problem& problem);

    USHORT Read(Offset offset, void* into, ULONG length) override;
    USHORT Write(Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    Offset Size() const override
    {
        return diskSize;
    }
    bool Fixed() const
    {
        return fixed;
    }

    // The most blocks an image may have allocated: the check that no two
    // map entries share a block keeps one bit for each.
    static constexpr ULONG MostAllocated = 1UL << 18;

  private:
    USHORT CheckHeader(const BYTE* header, Offset fileSize);
    USHORT CheckMap();
    bool Used(ULONG index) const;
    USHORT BlockIndex(ULONG block, ULONG* index);
    Offset BlocksEnd(ULONG count) const;
    Offset BlockAt(ULONG index) const;
    USHORT Allocate(ULONG block, ULONG within, const BYTE* from, ULONG length);
    USHORT WriteZeros(Offset at, Offset length);
    USHORT ChangeModificationId();

    BlockDevice* file = nullptr;
    bool fixed = false;
    Offset diskSize = 0;
    Offset mapAt = 0;
    Offset dataAt = 0;
    ULONG blockSize = 0;
    ULONG blockExtra = 0; // bytes before each block's data
    ULONG blocks = 0;
    ULONG allocated = 0; // also the index the next new block takes
    // The map entry read last, checked: most reads stay in one block.
    bool known = false;
    ULONG knownBlock = 0;
    ULONG knownIndex = 0;
    BYTE used[MostAllocated / 8] = {}; // the indexes the map holds
    // The last block counted is in no entry (an allocation was stopped
    // before its entry): the next allocation takes it.
    bool lastUnused = false;
    bool written = false; // the modification UUID is new
};

} // namespace disk

#endif

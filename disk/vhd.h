// SPDX-License-Identifier: MIT
// The disk inside a dynamic VHD: blocks found through the block allocation
// table, each a sector bitmap and then the block's data; a block not in
// the table reads as zeros and is allocated at the end of the file when
// first written.
#ifndef ZORVELIN_VHD_H
#define ZORVELIN_VHD_H

#include "disk/block_device.h"

namespace disk {

constexpr ULONG VhdFooterSize = 512;

// The footer's checks: cookie and checksum (a footer), then its version.
bool IsVhdFooter(const BYTE* footer);

class DynamicVhd final : public BlockDevice, ProblemSource {
  public:
    // footer is the checked footer, found at footerAt; footerAtEnd is false
    // when only the copy at offset 0 was good (the footer at the end torn,
    // by a power cut during growth or by a tool stopped halfway). Checks the dynamic
    // header, the table's place and that no two entries point at blocks
    // that share a sector: ERROR_IMAGE_DAMAGED with problem filled in, as
    // at a read or write that meets a damaged table entry.
    USHORT Open(BlockDevice& file, const BYTE* footer, Offset footerAt, bool footerAtEnd,
                Problem& problem);

    USHORT Read(Offset offset, void* into, ULONG length) override;
    USHORT Write(Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    Offset Size() const override
    {
        return diskSize;
    }

  private:
    USHORT CheckBlocksApart();
    USHORT CheckBlocksApartFrom(Offset first);
    USHORT BlockSector(ULONG block, ULONG* sector);
    USHORT WriteInBlock(ULONG sector, ULONG within, const BYTE* from, ULONG length);
    USHORT MarkWritten(Offset bitmapAt, ULONG firstSector, ULONG lastSector, bool set,
                       bool* marked);
    USHORT Allocate(ULONG block, ULONG within, const BYTE* from, ULONG length);
    USHORT WriteZeros(Offset at, Offset length);
    USHORT WriteBitmap(Offset at);
    void PutFooterBack();

    BlockDevice* file = nullptr;
    BYTE footer[VhdFooterSize] = {};
    Offset diskSize = 0;
    Offset tableAt = 0;
    ULONG tableEntries = 0;
    ULONG blockSize = 0;
    ULONG bitmapSize = 0;
    Offset headerAt = 0;
    Offset dataEnd = 0; // where the next block goes; blocks lie below it
    // The table entry read last, checked: most reads stay in one block.
    bool known = false;
    ULONG knownBlock = 0;
    ULONG knownSector = 0;
    // For each stretch of the open check's pass, the sector where the block
    // that starts in it starts (Unallocated for none); one stretch more, so
    // that neighbours across two passes meet.
    static constexpr ULONG PassStretches = 8192;
    ULONG startIn[PassStretches + 1] = {};
};

} // namespace disk

#endif

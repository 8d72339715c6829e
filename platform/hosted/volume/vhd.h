// The disk inside a dynamic VHD: blocks found through the block allocation
// table, each a sector bitmap and then the block's data; a block not in
// the table reads as zeros and is allocated at the end of the file when
// first written.
#ifndef ZORVELIN_VHD_H
#define ZORVELIN_VHD_H

#include "platform/hosted/volume/block_device.h"

namespace volume {

constexpr ULONG VHD_FOOTER_SIZE = 512;

// The footer's checks: cookie and checksum (a footer), then its version.
bool IsVhdFooter(const BYTE* footer);

class DynamicVhd final : public BlockDevice {
  public:
    // footer is the checked footer, found at footerAt; footerAtEnd is false
    // when only the copy at offset 0 was good (a write that allocated a
    // block was stopped before it rewrote the footer). Checks the dynamic
    // header and the table's place: ERROR_IMAGE_DAMAGED with Problem().
    USHORT Open(BlockDevice& file, const BYTE* footer, Offset footerAt, bool footerAtEnd);

    USHORT Read(Offset offset, void* into, ULONG length) override;
    USHORT Write(Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    Offset Size() const override
    {
        return diskSize;
    }

  private:
    USHORT BlockSector(ULONG block, ULONG* sector);
    USHORT WriteInBlock(ULONG sector, ULONG within, const BYTE* from, ULONG length);
    USHORT MarkWritten(Offset bitmapAt, ULONG firstSector, ULONG lastSector, bool set,
                       bool* marked);
    USHORT Allocate(ULONG block, ULONG within, const BYTE* from, ULONG length);
    USHORT WriteZeros(Offset at, Offset length);
    USHORT WriteBitmap(Offset at, ULONG firstSector, ULONG lastSector);

    BlockDevice* file = nullptr;
    BYTE footer[VHD_FOOTER_SIZE] = {};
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
};

} // namespace volume

#endif

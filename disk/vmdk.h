// SPDX-License-Identifier: MIT
// The disk inside a VMDK: the extents its descriptor lists, one after the
// other. A hosted sparse extent finds its grains through a grain directory
// and grain tables (a grain no table places reads as zeros and is added at
// the end of its file when first written, its table too where the
// directory has none); a flat extent is the disk's bytes as they are.
//
// The descriptor is text, embedded in a sparse extent (monolithicSparse)
// or a file of its own naming the extents (monolithicFlat and the
// twoGbMaxExtent kinds), which the host opens: only plain names of the
// descriptor's own folder. Refused, with the problem saying what the disk
// has that is refused: stream-optimized disks and compressed grains, a
// child disk, an unclean shutdown, an extent outside the folder.
//
// Past a sparse extent's overhead everything comes in whole grains, each
// on a grain boundary: a grain, or a grain table this module added. Open
// checks that no two of the extent's parts share a sector (header,
// descriptor, directories, tables, grains), so no write through one part
// changes another.
#ifndef ZORVELIN_VMDK_H
#define ZORVELIN_VMDK_H

#include "disk/extent_opener.h"
#include "disk/pass_bits.h"

namespace disk {

// The first bytes of a VMDK: a sparse extent's magic, or a descriptor.
bool IsVmdkStart(const BYTE* head, ULONG length);

class Vmdk final : public BlockDevice, ProblemSource {
  public:
    static constexpr unsigned MostExtents = 64;

    Vmdk() = default;
    // The problem's text may point into the object.
    Vmdk(const Vmdk&) = delete;
    Vmdk& operator=(const Vmdk&) = delete;

    // Reads the descriptor in file (a sparse extent or the descriptor's own
    // file) and opens every extent, through extents for one in another
    // file (without one, such a disk is refused). ERROR_IMAGE_DAMAGED with
    // record filled in for damage or a refused disk, then and at later
    // reads and writes; ERROR_IMAGE_IN_USE for a disk VMware holds or an
    // extent another program holds.
    USHORT Open(BlockDevice& file, ExtentOpener* extents, Problem& record);

    USHORT Read(Offset offset, void* into, ULONG length) override;
    USHORT Write(Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    Offset Size() const override
    {
        return diskSize;
    }
    // "monolithicSparse", "twoGbMaxExtentFlat", ...
    const char* Kind() const
    {
        return kind;
    }

  private:
    struct Extent {
        BlockDevice* file;
        Offset first;   // the disk's sector where the extent starts
        Offset sectors; // its length
        bool sparse;
        Offset flatStart;  // flat: the file's sector holding the first
        ULONG grain;       // sparse: sectors in a grain
        ULONG tableLength; // entries in a grain table
        Offset directory;  // the grain directory's byte offset
        Offset redundant;  // the redundant directory's, 0 for none
        ULONG tables;      // entries in each directory
        bool zeroedGrains; // entry 1 is a grain of zeros
        Offset overhead;   // the sectors before the first grain
        Offset end;        // the last whole sector's end: new grains go there
    };
    struct Place; // where a sector's grain is, or where its entries are

    USHORT ReadDescriptor(BlockDevice& file, Offset at, Offset length, bool embedded);
    USHORT OpenExtents(BlockDevice& file, Offset at, Offset length, ExtentOpener* extents);
    USHORT AddExtent(BlockDevice& file, bool sparse, Offset sectors, Offset flatStart);
    USHORT CheckSparseHeader(BlockDevice& file, Extent& extent);
    USHORT CheckLayout(Extent& extent);
    USHORT MarkMetadata(Extent& extent, Offset first);
    USHORT MarkTablesBeforeGrains(Extent& extent, Offset directory);
    USHORT MarkGrainSlots(Extent& extent, Offset first);
    USHORT MarkTableSlots(Extent& extent, Offset directory);
    Offset NextSlot(const Extent& extent) const;
    USHORT Refuse(const char* what, const char* name);
    USHORT FindGrain(Extent& extent, Offset sector, Place* place);
    USHORT TableOf(Extent& extent, Offset directory, ULONG index, Offset* table);
    USHORT Transfer(Offset offset, BYTE* bytes, ULONG length, bool writing);
    USHORT AddGrain(Extent& extent, Place place, ULONG within, const BYTE* from, ULONG length);
    USHORT AddTables(Extent& extent, ULONG directoryIndex, Offset* table, Offset* redundantTable);
    USHORT WriteZeros(BlockDevice& file, Offset at, Offset length);
    USHORT ChangeContentId();

    Extent extents[MostExtents] = {};
    unsigned count = 0;
    Offset diskSize = 0;
    const char* kind = "";
    char problem[320] = {};
    // The descriptor's content ID, changed at the first write.
    BlockDevice* contentIdFile = nullptr;
    Offset contentIdAt = 0;
    ULONG contentIdDigits = 0;
    bool written = false;
    // The embedded descriptor's bytes, for the layout check.
    Offset descriptorAt = 0;
    Offset descriptorEnd = 0;
    // The sectors or grain slots the layout check has seen.
    PassBits seen;
    // The grain found last: most reads stay in one.
    bool known = false;
    unsigned knownExtent = 0;
    Offset knownGrain = 0;
    Offset knownAt = 0; // its byte offset in the extent's file, 0 for zeros
};

} // namespace disk

#endif

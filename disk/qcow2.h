// SPDX-License-Identifier: MIT
// The disk inside a qcow2 image (versions 2 and 3, 16-bit refcounts):
// clusters found through the L1 and L2 tables, a cluster no table points
// at reading as zeros. A write into such a cluster takes a new one at the
// end of the file, with a new L2 table or refcount block where one is
// needed, in an order that leaves a stopped write at worst a cluster
// counted in use that nothing points at: the new cluster's refcount and
// its contents are durable before the entry that points at it. A cluster
// is written in place only where its refcount is 1 and its entry says so.
#ifndef ZORVELIN_QCOW2_H
#define ZORVELIN_QCOW2_H

#include "disk/block_device.h"
#include "disk/pass_bits.h"
#include "disk/problem.h"

namespace disk {

bool IsQcow2(const BYTE* head, ULONG length);

class Qcow2 final : public BlockDevice, ProblemSource {
  public:
    // Reads and checks the header and the tables' places, that no two uses
    // share a cluster, and looks for compressed clusters. NO_ERROR:
    // Refusal() tells whether the image has something this driver does not
    // read or write; a damaged image is ERROR_IMAGE_DAMAGED with problem
    // filled in, then and at later reads and writes. The file and problem
    // must outlive this object.
    USHORT Open(BlockDevice& file, Problem& problem);

    // What the image has that keeps this driver out ("a backing file",
    // "compressed clusters", ...), or nullptr when the disk is served.
    const char* Refusal() const
    {
        return refusal;
    }
    // Whether the refusal is of something another reader of the format may
    // serve as a plain disk (compressed clusters, internal snapshots), not
    // of something that must not be followed or written (a backing file,
    // an external data file, a dirty image...).
    bool OthersMayServe() const
    {
        return othersMayServe;
    }

    USHORT Read(Offset offset, void* into, ULONG length) override;
    USHORT Write(Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    Offset Size() const override
    {
        return diskSize;
    }

  private:
    // 64 table entries, one 512-byte piece of a table, as last read.
    struct Piece {
        Offset at = 0; // file offset of the piece; 0: none held
        unsigned long long entries[64] = {};
    };

    // 256 refcounts, one 512-byte piece of a refcount block, as last read.
    struct CountPiece {
        Offset at = 0; // file offset of the piece; 0: none held
        BYTE bytes[512] = {};
    };

    USHORT CheckHeader(const BYTE* header, ULONG length);
    USHORT CheckClusters();
    USHORT MarkTables(const char* shared);
    USHORT MarkDataClusters();
    USHORT Refuse(const char* what, bool servable);

    USHORT Get(Offset at, void* into, ULONG length);
    USHORT Put(Offset at, const void* from, ULONG length);
    USHORT PutZeros(Offset at, Offset length);
    USHORT Entry(Piece& piece, Offset tableAt, Offset index, unsigned long long* value);
    USHORT PutEntry(Piece& piece, Offset tableAt, Offset index, unsigned long long value);

    USHORT L2Table(Offset guestCluster, Offset* l2At, bool* copied);
    USHORT DataEntry(Offset guestCluster, Offset* l2At, unsigned long long* entry);
    USHORT CheckDataEntry(unsigned long long entry) const;

    USHORT Refcount(Offset cluster, Offset* blockAt, USHORT* count);
    USHORT SetRefcount(Offset cluster, USHORT count);
    USHORT CheckWritable(Offset hostAt);
    void RememberWritable(Offset hostAt);
    bool InFixedTables(Offset at, Offset length) const;

    USHORT ClearAutoclear();
    USHORT Allocate(Offset* at);
    USHORT NewRefcountBlock(Offset cluster, Offset tableIndex);
    USHORT GrowRefcountTable();
    USHORT NewL2Table(Offset l1Index, Offset* l2At);
    USHORT WriteInCluster(Offset guestCluster, ULONG within, const BYTE* from, ULONG length);
    USHORT WriteNewCluster(Offset l2At, Offset l2Index, Offset reuse, ULONG within,
                           const BYTE* from, ULONG length);

    BlockDevice* file = nullptr;
    const char* refusal = nullptr;
    bool othersMayServe = false;
    unsigned clusterBits = 0;
    ULONG clusterSize = 0;
    Offset diskSize = 0;
    Offset l1At = 0;
    Offset l1Entries = 0;
    Offset l2Entries = 0; // entries in one L2 table
    Offset refTableAt = 0;
    ULONG refTableClusters = 0;
    Offset refTableEntries = 0;
    Offset refBlockEntries = 0; // refcounts in one block
    unsigned long long autoclear = 0;
    Piece l1Piece;
    Piece l2Piece;
    Piece refTablePiece;
    CountPiece countPiece;
    // Clusters found writable in place (refcount 1): most writes go back to
    // a few FAT and directory clusters.
    Offset writable[8] = {};
    unsigned nextWritable = 0;
    BYTE scratch[4096] = {};
    // The clusters the opening has seen used.
    PassBits seen;
};

} // namespace disk

#endif

// SPDX-License-Identifier: MIT
#include "disk/disk_image.h"

#include "disk/bytes.h"

namespace disk {
namespace {

// Also the unit of a partition entry's start field, and the chunk in which qcow2 tables are read:
// a multiple of both entry sizes, 8 and 16, so no entry straddles two reads.
constexpr ULONG SectorBytes = 512;
constexpr ULONG FixedDisk = 2;
constexpr ULONG DynamicDisk = 3;
constexpr ULONG DifferencingDisk = 4;

// The formats this program leaves to a converter, by their first bytes.
const char* OtherFormat(const BYTE* head, ULONG length)
{
    if (length >= 8 && SameBytes(head, "vhdxfile", 8)) {
        return "VHDX";
    }
    return nullptr;
}

// A qcow2 file cut short (a copy stopped halfway) would read as zeros past
// its end, through this module or the tools that serve it: the tables and
// the clusters they name must lie inside the file. Compressed clusters are
// left unchecked.
bool QcowCutShort(BlockDevice& file, const BYTE* head)
{
    const Offset size = file.Size();
    const ULONG clusterBits = Big32(head + 20);
    // The bounds on clusterBits keep the shift below defined and make a cluster 512 bytes to 2
    // MiB, a whole number of the sectors that the L2 loop reads.
    if (size < 104 || clusterBits < 9 || clusterBits > 21) {
        return true;
    }
    const Offset cluster = static_cast<Offset>(1) << clusterBits;
    // Keeps bits 9 to 55, the host offset, and drops the flag bits around it.
    const Offset tableMask = 0x00FFFFFFFFFFFE00ULL;
    // Only version 3 and later headers have the feature field at byte 72. Its bit 4 means extended
    // L2 entries: 16 bytes each, with the offset in the first 8.
    const bool extended = Big32(head + 4) >= 3 && (Big64(head + 72) & 0x10) != 0;
    const ULONG entryBytes = extended ? 16 : 8;
    const Offset l1At = Big64(head + 40);
    const Offset l1Entries = Big32(head + 36);
    const Offset refcountAt = Big64(head + 48);
    const Offset refcountBytes = static_cast<Offset>(Big32(head + 56)) * cluster;
    // Each length is compared with what remains after its start, once the start is known not to
    // pass the end; adding the two could wrap for a huge offset.
    if (l1At > size || l1Entries * 8 > size - l1At || refcountAt > size ||
        refcountBytes > size - refcountAt) {
        return true;
    }
    BYTE chunk[SectorBytes];
    for (Offset i = 0; i < l1Entries; ++i) {
        // One chunk holds 64 entries. With 70 entries, i = 0 reads 512 bytes and i = 64 reads the
        // last 48.
        if (i % (SectorBytes / 8) == 0) {
            const Offset left = (l1Entries - i) * 8;
            if (file.Read(l1At + i * 8, chunk,
                          left < SectorBytes ? static_cast<ULONG>(left) : SectorBytes) !=
                NO_ERROR) {
                return true;
            }
        }
        const Offset l2At = Big64(chunk + i % (SectorBytes / 8) * 8) & tableMask;
        // No L2 table is allocated here, so there are no clusters to check.
        if (l2At == 0) {
            continue;
        }
        if (l2At > size || cluster > size - l2At) {
            return true;
        }
        BYTE l2[SectorBytes];
        for (Offset at = 0; at < cluster; at += SectorBytes) {
            if (file.Read(l2At + at, l2, SectorBytes) != NO_ERROR) {
                return true;
            }
            for (ULONG e = 0; e < SectorBytes; e += entryBytes) {
                const Offset entry = Big64(l2 + e);
                const Offset host = entry & tableMask;
                const bool compressed = (entry >> 62 & 1) != 0;
                // A compressed entry packs a length in with its offset, so the mask does not give
                // its address. An offset of zero names no host cluster.
                if (!compressed && host != 0 && (host > size || cluster > size - host)) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool IsDynamicFooter(const BYTE* footer)
{
    // A fixed VHD starts with its disk's own data, so a footer found at the start of a file is
    // accepted only with the dynamic type.
    return IsVhdFooter(footer) && Big32(footer + 60) == DynamicDisk;
}

} // namespace

bool IsFatBootSector(const BYTE* sector)
{
    const bool jump = (sector[0] == 0xEB && sector[2] == 0x90) || sector[0] == 0xE9;
    const USHORT bytesPerSector = Little16(sector + 11);
    // The 32-bit count is used only when the 16-bit one is zero.
    const ULONG total = Little16(sector + 19) != 0 ? Little16(sector + 19) : Little32(sector + 32);
    // The power-of-two test on byte 13 also rejects zero sectors per cluster. The 55 AA signature
    // is not asked for.
    return jump && IsPowerOfTwo(bytesPerSector) && bytesPerSector >= 512 &&
           bytesPerSector <= 32768 && IsPowerOfTwo(sector[13]) && Little16(sector + 14) >= 1 &&
           sector[16] >= 1 && total != 0;
}

bool IsPartitionTable(const BYTE* sector, Offset diskSize)
{
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        return false;
    }
    bool any = false;
    for (ULONG i = 0; i < 4; ++i) {
        // The four entries start at 446, 462, 478 and 494, and end where the signature begins.
        const BYTE* entry = &sector[446 + i * 16];
        // Checked before the type, so even an unused entry must have a valid status byte; this
        // helps tell a table from boot code that also ends in 55 AA.
        if (entry[0] != 0x00 && entry[0] != 0x80) {
            return false;
        }
        if (entry[4] == 0) {
            continue;
        }
        const ULONG first = Little32(entry + 8);
        // Sector 0 holds the table itself. The product is widened because sector 0x00800000 is
        // already at 4 GiB. Only the start is checked, so a partition running past the disk's end
        // still counts.
        if (first == 0 || static_cast<Offset>(first) * SectorBytes >= diskSize) {
            return false;
        }
        any = true;
    }
    return any;
}

// A refusal is an answer and not a failure, so it returns NO_ERROR and callers must look at
// Kind().
USHORT DiskImage::Refuse(const char* name, const char* feature, bool servable)
{
    kind = ImageKind::Refused;
    refused = name;
    refusedFeature = feature;
    othersMayServe = servable;
    return NO_ERROR;
}

USHORT DiskImage::Serve(BlockDevice& device, const char* name)
{
    kind = ImageKind::Disk;
    format = name;
    disk = &device;
    return NO_ERROR;
}

// The order goes from firm evidence to weak: signatures at the start, then the VHD footer at the
// end, and last the raw layouts, which are recognised only by plausible field values.
USHORT DiskImage::Open(BlockDevice& file, Problem& problem, ExtentOpener* extents)
{
    RecordProblemsIn(problem);
    // Results of an earlier Open are cleared first. An error return leaves NotAnImage here, so the
    // code must be checked before Kind() means anything.
    kind = ImageKind::NotAnImage;
    refusedFeature = nullptr;
    othersMayServe = false;
    disk = nullptr;
    const Offset size = file.Size();
    // Zero-filled, so that the bytes past the end of a short file have a known value.
    BYTE head[SectorBytes] = {};
    const ULONG headLength = size < SectorBytes ? static_cast<ULONG>(size) : SectorBytes;
    USHORT result = file.Read(0, head, headLength);
    if (result != NO_ERROR) {
        return result;
    }
    if (IsQcow2(head, headLength)) {
        // Runs before the image is opened, so that tables reaching past the end of the file are
        // reported as damage.
        if (QcowCutShort(file, head)) {
            return Damaged("the qcow2 image is cut short");
        }
        return OpenQcow2(file, problem);
    }
    if (const char* other = OtherFormat(head, headLength)) {
        return Refuse(other);
    }
    if (IsVdiHeader(head, headLength)) {
        result = vdi.Open(file, problem);
        return result != NO_ERROR ? result : Serve(vdi, vdi.Fixed() ? "fixed VDI" : "dynamic VDI");
    }
    if (IsVmdkStart(head, headLength)) {
        result = vmdk.Open(file, extents, problem);
        return result != NO_ERROR ? result : Serve(vmdk, "VMDK");
    }
    // Too short for a boot sector or partition table, so it stays a plain file; this also comes
    // before the unsigned subtraction that places the tail.
    if (size < SectorBytes) {
        return NO_ERROR;
    }
    BYTE tail[VhdFooterSize];
    result = file.Read(size - VhdFooterSize, tail, VhdFooterSize);
    if (result != NO_ERROR) {
        return result;
    }
    if (SameBytes(tail, "conectix", 8)) {
        if (IsVhdFooter(tail)) {
            return OpenVhd(file, tail, size - VhdFooterSize, true, problem);
        }
        // The end footer fails its check, but a dynamic VHD keeps a copy at byte 0. That copy is
        // used with footerAt 0 and footerAtEnd false.
        if (IsDynamicFooter(head)) {
            return OpenVhd(file, head, 0, false, problem);
        }
        return Damaged("the VHD footer's checksum is wrong");
    }
    // Old tools wrote a footer one byte short: not a layout to guess at.
    if (SameBytes(tail + 1, "conectix", 8)) {
        return NO_ERROR;
    }
    // The end has no signature at all, as when the file lost its tail; again only a dynamic disk's
    // copy can stand in.
    if (SameBytes(head, "conectix", 8)) {
        if (IsDynamicFooter(head)) {
            return OpenVhd(file, head, 0, false, problem);
        }
        return Damaged("the VHD has no footer at its end");
    }
    if (IsFatBootSector(head) || IsPartitionTable(head, size)) {
        // The disk is the file as it is: it never grows through the disk.
        slice = SliceDevice(file, 0, size);
        kind = ImageKind::Disk;
        format = "raw";
        disk = &slice;
    }
    return NO_ERROR;
}

USHORT DiskImage::OpenQcow2(BlockDevice& file, Problem& problem)
{
    const USHORT result = qcow2.Open(file, problem);
    if (result != NO_ERROR) {
        return result;
    }
    // Asked only after a successful Open: an image can be sound and still use a feature that keeps
    // it from being served.
    if (qcow2.Refusal() != nullptr) {
        return Refuse("qcow2", qcow2.Refusal(), qcow2.OthersMayServe());
    }
    return Serve(qcow2, "qcow2");
}

USHORT DiskImage::OpenVhd(BlockDevice& file, const BYTE* footer, Offset footerAt, bool footerAtEnd,
                          Problem& problem)
{
    // Major version in the high 16 bits, minor in the low: this is 1.0.
    if (Big32(footer + 12) != 0x00010000UL) {
        return Damaged("the VHD's version is not one this program reads");
    }
    const ULONG type = Big32(footer + 60);
    // It stores only changes against a parent disk, so its own bytes are not the whole disk.
    if (type == DifferencingDisk) {
        return Refuse("differencing VHD", nullptr, false);
    }
    if (type == FixedDisk) {
        const Offset current = Big64(footer + 48);
        // A fixed disk's data lies before its footer: with the footer at byte 10240, a current
        // size up to 10240 fits. This type arrives only with the end footer, since the copy at the
        // start must be dynamic.
        if (current > footerAt) {
            return Damaged("the VHD's disk is larger than its file");
        }
        // Stopping at the current size keeps the footer out of the disk's bytes.
        slice = SliceDevice(file, 0, current);
        kind = ImageKind::Disk;
        format = "fixed VHD";
        disk = &slice;
        return NO_ERROR;
    }
    if (type != DynamicDisk) {
        return Damaged("the VHD's disk type is unknown");
    }
    USHORT result = dynamic.Open(file, footer, footerAt, footerAtEnd, problem);
    if (result != NO_ERROR) {
        return result;
    }
    // Set only after success, so a failed Open leaves disk null.
    kind = ImageKind::Disk;
    format = "dynamic VHD";
    disk = &dynamic;
    return NO_ERROR;
}

} // namespace disk

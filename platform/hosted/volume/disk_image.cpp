/*
 * Works out what an image file holds from its first sector and its last bytes, and sets up the
 * device that serves the disk inside it. Open asks in a fixed order: formats left to a converter,
 * a VHD footer at the end, a footer copy at the start, then a bare disk. A VHD goes on to OpenVhd,
 * which picks a plain slice of the file or the dynamic reader by the footer's type. The kind stays
 * NotAnImage until one of these answers.
 */
#include "platform/hosted/volume/disk_image.h"

#include "platform/hosted/volume/bytes.h"

namespace volume {
namespace {

constexpr ULONG SECTOR = 512;
constexpr ULONG FIXED_DISK = 2;
constexpr ULONG DYNAMIC_DISK = 3;
constexpr ULONG DIFFERENCING_DISK = 4;

USHORT Damaged(const char* problem)
{
    SetProblem(problem);
    return ERROR_IMAGE_DAMAGED;
}

// The formats this program leaves to a converter, by their first bytes.
const char* OtherFormat(const BYTE* head, ULONG length)
{
    if (length >= 8 && SameBytes(head, "vhdxfile", 8)) {
        return "VHDX";
    }
    if (length >= 4 && SameBytes(head, "QFI\xFB", 4)) {
        return "qcow2";
    }
    if (length >= 4 && SameBytes(head, "KDMV", 4)) {
        return "VMDK";
    }
    if (length >= 21 && SameBytes(head, "# Disk DescriptorFile", 21)) {
        return "VMDK";
    }
    if (length >= 68 && Little32(head + 64) == 0xBEDA107FUL) {
        return "VDI";
    }
    return nullptr;
}

bool IsDynamicFooter(const BYTE* footer)
{
    return IsVhdFooter(footer) && Big32(footer + 60) == DYNAMIC_DISK;
}

} // namespace

// Judges by the BIOS parameter fields alone and does not look for 55 AA. Each field is held to a
// range, since the jump byte by itself would match many plain files.
bool IsFatBootSector(const BYTE* sector)
{
    const bool jump = (sector[0] == 0xEB && sector[2] == 0x90) || sector[0] == 0xE9;
    const USHORT bytesPerSector = Little16(sector + 11);
    // The 16-bit sector count wins when it is set; a volume too large for it stores 0 there and
    // its count in the 32-bit field.
    const ULONG total = Little16(sector + 19) != 0 ? Little16(sector + 19) : Little32(sector + 32);
    return jump && IsPowerOfTwo(bytesPerSector) && bytesPerSector >= 512 &&
           bytesPerSector <= 4096 && IsPowerOfTwo(sector[13]) && Little16(sector + 14) >= 1 &&
           sector[16] >= 1 && total != 0;
}

bool IsPartitionTable(const BYTE* sector, Offset diskSize)
{
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        return false;
    }
    bool any = false;
    for (ULONG i = 0; i < 4; ++i) {
        const BYTE* entry = &sector[446 + i * 16];
        if (entry[0] != 0x00 && entry[0] != 0x80) {
            return false;
        }
        if (entry[4] == 0) {
            continue;
        }
        const ULONG first = Little32(entry + 8);
        // Sector 0 holds the table itself, so no partition can start there. The product is taken
        // in 64 bits: a start at sector 2048 is byte 1048576, which a disk of exactly that size
        // already rejects.
        if (first == 0 || static_cast<Offset>(first) * SECTOR >= diskSize) {
            return false;
        }
        any = true;
    }
    return any;
}

USHORT DiskImage::Refuse(const char* name)
{
    // A refusal is an answer and not a failure, so the caller gets NO_ERROR and has to look at
    // Kind().
    kind = ImageKind::Refused;
    refused = name;
    return NO_ERROR;
}

USHORT DiskImage::Open(BlockDevice& file)
{
    kind = ImageKind::NotAnImage;
    disk = nullptr;
    const Offset size = file.Size();
    BYTE head[SECTOR] = {};
    const ULONG headLength = size < SECTOR ? static_cast<ULONG>(size) : SECTOR;
    USHORT result = file.Read(0, head, headLength);
    if (result != NO_ERROR) {
        return result;
    }
    // Asked before the size test, because a text descriptor can be shorter than a sector and still
    // has to be named.
    if (const char* other = OtherFormat(head, headLength)) {
        return Refuse(other);
    }
    if (size < SECTOR) {
        return NO_ERROR;
    }
    BYTE tail[VHD_FOOTER_SIZE];
    result = file.Read(size - VHD_FOOTER_SIZE, tail, VHD_FOOTER_SIZE);
    if (result != NO_ERROR) {
        return result;
    }
    if (SameBytes(tail, "conectix", 8)) {
        if (IsVhdFooter(tail)) {
            return OpenVhd(file, tail, size - VHD_FOOTER_SIZE, true);
        }
        // Only a dynamic disk keeps a footer copy at its start, so a bad footer at the end can be
        // made up for here and nowhere else.
        if (IsDynamicFooter(head)) {
            return OpenVhd(file, head, 0, false);
        }
        return Damaged("the VHD footer's checksum is wrong");
    }
    // Old tools wrote a footer one byte short: not a layout to guess at.
    if (SameBytes(tail + 1, "conectix", 8)) {
        return NO_ERROR;
    }
    if (SameBytes(head, "conectix", 8)) {
        if (IsDynamicFooter(head)) {
            return OpenVhd(file, head, 0, false);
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

USHORT DiskImage::OpenVhd(BlockDevice& file, const BYTE* footer, Offset footerAt, bool footerAtEnd)
{
    if (Big32(footer + 12) != 0x00010000UL) {
        return Damaged("the VHD's version is not one this program reads");
    }
    const ULONG type = Big32(footer + 60);
    if (type == DIFFERENCING_DISK) {
        return Refuse("differencing VHD");
    }
    if (type == FIXED_DISK) {
        const Offset current = Big64(footer + 48);
        // A fixed disk's bytes lie before its footer, so the footer's offset is the most the disk
        // can hold.
        if (current > footerAt) {
            return Damaged("the VHD's disk is larger than its file");
        }
        slice = SliceDevice(file, 0, current);
        kind = ImageKind::Disk;
        format = "fixed VHD";
        disk = &slice;
        return NO_ERROR;
    }
    if (type != DYNAMIC_DISK) {
        return Damaged("the VHD's disk type is unknown");
    }
    USHORT result = dynamic.Open(file, footer, footerAt, footerAtEnd);
    if (result != NO_ERROR) {
        return result;
    }
    kind = ImageKind::Disk;
    format = "dynamic VHD";
    disk = &dynamic;
    return NO_ERROR;
}

} // namespace volume

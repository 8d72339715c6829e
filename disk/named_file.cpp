// SPDX-License-Identifier: MIT
// Sections: reading a bounded piece; names; qcow2; VHDX; the format by its
// first bytes.
#include "disk/named_file.h"

#include "disk/bytes.h"

namespace disk {
namespace {

constexpr ULONG SectorBytes = 512;
// A name or the header extensions, read whole.
BYTE Text[4096];

// --- Reading a bounded piece ---------------------------------------------

// Reads up to length bytes at offset, fewer where the file ends first;
// *got tells how many.
USHORT ReadSome(BlockDevice& file, Offset offset, BYTE* into, ULONG length, ULONG* got)
{
    *got = 0;
    const Offset size = file.Size();
    // Starting at or past the end is no error: *got stays 0, and callers judge by it whether
    // enough was read.
    if (offset >= size) {
        return NO_ERROR;
    }
    // Subtracting from size avoids the overflow that offset + length could have with an offset
    // taken from the file. With size 1000, offset 900 and length 512, 100 bytes are read.
    const ULONG part = size - offset < length ? static_cast<ULONG>(size - offset) : length;
    const USHORT code = file.Read(offset, into, part);
    if (code == NO_ERROR) {
        *got = part;
    }
    return code;
}

// --- Names -----------------------------------------------------------------

USHORT Name(NamedFile* found, const char* what, const BYTE* name, ULONG length)
{
    constexpr ULONG Room = sizeof found->name - 4; // "..." and the end
    found->what = what;
    const bool cut = length > Room;
    const ULONG shown = cut ? Room : length;
    for (ULONG i = 0; i < shown; ++i) {
        const BYTE c = name[i];
        // Control characters become '?', so the name stays on one line when shown; bytes from 0x80
        // up pass unchanged.
        found->name[i] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    ULONG end = shown;
    // A cut name gets its dots at Room to Room + 2, and the terminator then takes the array's last
    // element.
    while (cut && end < Room + 3) {
        found->name[end++] = '.';
    }
    found->name[end] = '\0';
    return NO_ERROR;
}

// --- qcow2 (big-endian) ----------------------------------------------------

constexpr unsigned long long Qcow2DataFile = 1ULL << 2;
constexpr ULONG Qcow2DataFileName = 0x44415441UL;
constexpr ULONG Qcow2MostBackingName = 1023;

USHORT Qcow2(BlockDevice& file, const BYTE* header, ULONG got, NamedFile* found)
{
    // The furthest field read from the header is the 32-bit one at 100, which ends at byte 104.
    if (got < 104) {
        return NO_ERROR; // too short to be opened as qcow2
    }
    const unsigned long long backingAt = Big64(header + 8);
    if (backingAt != 0) {
        // The length comes from the file, so it is capped, which also keeps it within Text. Name
        // is given read, not length, in case the file ends inside the name.
        ULONG length = Big32(header + 16);
        length = length < Qcow2MostBackingName ? length : Qcow2MostBackingName;
        ULONG read = 0;
        const USHORT code = ReadSome(file, backingAt, Text, length, &read);
        if (code != NO_ERROR) {
            return code;
        }
        return Name(found, "backing file", Text, read);
    }
    const ULONG version = Big32(header + 4);
    if (version < 3 || (Big64(header + 72) & Qcow2DataFile) == 0) {
        return NO_ERROR;
    }
    // The data file's name is a header extension: type, length, data
    // padded to 8, from the header's end.
    Name(found, "external data file", Text, 0);
    // found already reports an external data file with an empty name, so that answer stands if the
    // read fails or no extension gives the name.
    ULONG read = 0;
    const USHORT code = ReadSome(file, 0, Text, sizeof Text, &read);
    if (code != NO_ERROR) {
        return code;
    }
    // at comes from the file and may lie past what was read; at <= read is tested first so that
    // read - at can't wrap.
    for (ULONG at = Big32(header + 100); at <= read && read - at >= 8;) {
        const ULONG type = Big32(Text + at);
        const ULONG length = Big32(Text + at + 4);
        if (type == 0 || length > read - at - 8) {
            break;
        }
        if (type == Qcow2DataFileName) {
            return Name(found, "external data file", Text + at + 8, length);
        }
        // The data is padded to a multiple of 8: a length of 13 moves at by 8 + 16 = 24. The check
        // above bounds length, so the rounding can't overflow.
        at += 8 + ((length + 7) & ~ULONG{7});
    }
    return NO_ERROR;
}

// --- VHDX (little-endian) --------------------------------------------------

constexpr Offset VhdxRegionTable = Offset{192} * 1024;
constexpr ULONG VhdxMostEntries = 2047;
constexpr ULONG VhdxHasParent = 2;
// Identifiers in their on-disk byte order.
constexpr BYTE VhdxMetadataRegion[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                         0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
constexpr BYTE VhdxFileParameters[16] = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                         0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr BYTE VhdxParentLocator[16] = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45,
                                        0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};

bool SameIdentifier(const BYTE* at, const BYTE* identifier)
{
    for (ULONG i = 0; i < 16; ++i) {
        if (at[i] != identifier[i]) {
            return false;
        }
    }
    return true;
}

// The metadata region's place, from the region table; 0 when not found.
USHORT VhdxMetadata(BlockDevice& file, Offset* region)
{
    *region = 0;
    BYTE entry[32];
    ULONG got = 0;
    const USHORT code = ReadSome(file, VhdxRegionTable, entry, 16, &got);
    // A short table or a wrong signature returns NO_ERROR with *region still 0, which Vhdx takes
    // as nothing to report.
    if (code != NO_ERROR || got < 16 || !SameBytes(entry, "regi", 4)) {
        return code;
    }
    const ULONG count = Little32(entry + 8);
    for (ULONG i = 0; i < count && i < VhdxMostEntries; ++i) {
        // Entries of 32 bytes follow a 16-byte header, so entry 2 lies 80 bytes into the table.
        // The count is the file's own, hence the cap on the loop.
        const USHORT read = ReadSome(file, VhdxRegionTable + 16 + Offset{i} * 32, entry, 32, &got);
        if (read != NO_ERROR || got < 32) {
            return read;
        }
        // The region's 64-bit offset is kept as two halves, the low one at 16 and the high one at
        // 20.
        if (SameIdentifier(entry, VhdxMetadataRegion)) {
            *region = static_cast<Offset>(Little32(entry + 20)) << 32 | Little32(entry + 16);
            return NO_ERROR;
        }
    }
    return NO_ERROR;
}

// A parent locator, or the file parameters' "has parent" flag.
USHORT Vhdx(BlockDevice& file, NamedFile* found)
{
    Offset region = 0;
    USHORT code = VhdxMetadata(file, &region);
    BYTE entry[32];
    ULONG got = 0;
    if (code == NO_ERROR && region != 0) {
        code = ReadSome(file, region, entry, 32, &got);
    }
    if (code != NO_ERROR || region == 0 || got < 32 || !SameBytes(entry, "metadata", 8)) {
        return code;
    }
    const ULONG count = Little16(entry + 10);
    for (ULONG i = 0; i < count && i < VhdxMostEntries; ++i) {
        // Here the header is 32 bytes long, so entry 3 lies at region + 128.
        code = ReadSome(file, region + 32 + Offset{i} * 32, entry, 32, &got);
        if (code != NO_ERROR || got < 32) {
            return code;
        }
        // The locator's presence is enough to tell of a parent. Its contents are not read, so the
        // name is left empty.
        if (SameIdentifier(entry, VhdxParentLocator)) {
            return Name(found, "parent", entry, 0);
        }
        if (SameIdentifier(entry, VhdxFileParameters)) {
            BYTE parameters[8];
            // The item's offset in the entry counts from the start of the region, not of the file.
            // If the flag is clear or the item is short, the search goes on, since a locator may
            // still follow.
            code = ReadSome(file, region + Little32(entry + 16), parameters, 8, &got);
            if (code != NO_ERROR) {
                return code;
            }
            if (got == 8 && (Little32(parameters + 4) & VhdxHasParent) != 0) {
                return Name(found, "parent", entry, 0);
            }
        }
    }
    return NO_ERROR;
}

} // namespace

// --- The format by its first bytes -------------------------------------------

USHORT FindNamedFile(BlockDevice& file, NamedFile* found)
{
    // Cleared before anything can fail, so a null what means no named file was found, whatever
    // code is returned.
    found->what = nullptr;
    found->name[0] = '\0';
    BYTE header[SectorBytes];
    ULONG got = 0;
    const USHORT code = ReadSome(file, 0, header, SectorBytes, &got);
    if (code != NO_ERROR) {
        return code;
    }
    // header is not initialised, so got must cover a signature before it is compared. A file
    // matching neither format ends in NO_ERROR with what still null.
    if (got >= 4 && SameBytes(header, "QFI\xFB", 4)) {
        return Qcow2(file, header, got, found);
    }
    if (got >= 8 && SameBytes(header, "vhdxfile", 8)) {
        return Vhdx(file, found);
    }
    return NO_ERROR;
}

} // namespace disk

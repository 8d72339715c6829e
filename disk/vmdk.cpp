// SPDX-License-Identifier: MIT
// The VMDK block device.
//
// Sections: the descriptor's text, line by line; the descriptor's checks
// and its extents; a sparse extent's header; its layout; finding a grain;
// reading and writing; the content ID; adding a grain.
//
// A new grain goes at the end of its extent's file, written whole and made
// durable before the grain table entry and then its redundant copy point
// at it: stopped anywhere, the disk reads as before, and the worst left is
// a grain no table uses. A grain table the directory lacks is added the
// same way before it.
#include "disk/vmdk.h"

#include "disk/bytes.h"

namespace disk {
namespace {

constexpr ULONG SectorBytes = 512;
constexpr ULONG LongestLine = 1024;
constexpr Offset LongestDescriptor = 1UL << 20;
constexpr Offset MostSectors = 1ULL << 40; // a disk of 512 TiB
constexpr ULONG FlagLineTest = 1UL << 0;
constexpr ULONG FlagRedundant = 1UL << 1;
constexpr ULONG FlagZeroedGrains = 1UL << 2;
constexpr ULONG FlagCompressed = 1UL << 16;
constexpr ULONG FlagMarkers = 1UL << 17;
constexpr Offset DirectoryAtEnd = ~0ULL;
constexpr ULONG ZeroedGrain = 1;

Offset RoundUp(Offset value, Offset unit)
{
    return (value + unit - 1) / unit * unit;
}

bool Overlap(Offset aStart, Offset aEnd, Offset bStart, Offset bEnd)
{
    return aStart < bEnd && bStart < aEnd;
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text starts with word, letters in either case; *rest after it.
bool StartsWith(const char* text, const char* word, const char** rest)
{
    for (; *word != '\0'; ++text, ++word) {
        if (Lower(*text) != Lower(*word)) {
            return false;
        }
    }
    *rest = text;
    return true;
}

bool SameText(const char* text, const char* word)
{
    const char* rest = nullptr;
    return StartsWith(text, word, &rest) && *rest == '\0';
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f');
}

const char* SkipSpaces(const char* text)
{
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    return text;
}

const BYTE Zeros[4096] = {};

// --- The descriptor's text ---------------------------------------------------

// The lines of a text in a range of a file, up to its end or a NUL.
class Lines {
  public:
    Lines(BlockDevice& text, Offset start, Offset length)
        : file(text), at(start), end(start + length)
    {
    }

    // The next line, without its line end and the spaces after it. False
    // at the end of the text, or on a failed read (*result) or a line too
    // long for line (*result ERROR_IMAGE_DAMAGED).
    bool Next(char (&line)[LongestLine], USHORT* result)
    {
        lineAt = at - have + used;
        ULONG length = 0;
        bool any = false;
        for (;;) {
            if (used == have && !Fill(result)) {
                break;
            }
            const char c = static_cast<char>(chunk[used++]);
            if (c == '\0') {
                ended = true;
                break;
            }
            any = true;
            if (c == '\n') {
                break;
            }
            if (length + 1 >= LongestLine) {
                *result = ERROR_IMAGE_DAMAGED;
                tooLong = true;
                return false;
            }
            line[length++] = c;
        }
        while (length > 0 &&
               (line[length - 1] == '\r' || line[length - 1] == ' ' || line[length - 1] == '\t')) {
            --length;
        }
        line[length] = '\0';
        return any && *result == NO_ERROR;
    }

    // Where the line Next gave last starts in the file.
    Offset LineAt() const
    {
        return lineAt;
    }
    // Whether Next stopped at a line too long for its buffer.
    bool TooLong() const
    {
        return tooLong;
    }

  private:
    bool Fill(USHORT* result)
    {
        if (ended || at >= end) {
            return false;
        }
        have = end - at < sizeof chunk ? static_cast<ULONG>(end - at) : sizeof chunk;
        used = 0;
        *result = file.Read(at, chunk, have);
        at += have;
        return *result == NO_ERROR;
    }

    BlockDevice& file;
    Offset at;
    Offset end;
    BYTE chunk[SectorBytes] = {};
    ULONG have = 0;
    ULONG used = 0;
    bool ended = false;
    bool tooLong = false;
    Offset lineAt = 0;
};

// The hex digits of a line "CID=...": where they start in it and how many
// (at most 8); false for another line.
bool FindContentId(const char* line, ULONG* at, ULONG* digits)
{
    const char* rest = nullptr;
    if (!StartsWith(line, "CID", &rest)) {
        return false;
    }
    rest = SkipSpaces(rest);
    if (*rest != '=') {
        return false;
    }
    rest = SkipSpaces(rest + 1);
    *at = static_cast<ULONG>(rest - line);
    *digits = 0;
    while (*digits < 8 && IsHexDigit(rest[*digits])) {
        ++*digits;
    }
    return *digits > 0 && !IsHexDigit(rest[*digits]);
}

// A line "key = value": the value, its quotes taken off, into value.
bool ValueOf(const char* line, const char* key, char* value, ULONG capacity)
{
    const char* rest = nullptr;
    if (!StartsWith(line, key, &rest)) {
        return false;
    }
    rest = SkipSpaces(rest);
    if (*rest != '=') {
        return false;
    }
    rest = SkipSpaces(rest + 1);
    const bool quoted = *rest == '"';
    rest += quoted ? 1 : 0;
    ULONG length = 0;
    while (*rest != '\0' && !(quoted && *rest == '"') && length + 1 < capacity) {
        value[length++] = *rest++;
    }
    value[length] = '\0';
    return true;
}

bool ParseNumber(const char** text, Offset* number)
{
    const char* at = *text;
    *number = 0;
    if (*at < '0' || *at > '9') {
        return false;
    }
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (*number > MostSectors) {
            return false;
        }
        *number = *number * 10 + static_cast<Offset>(*at - '0');
    }
    *text = at;
    return true;
}

// An extent line: ACCESS SECTORS TYPE "FILE" [OFFSET].
struct ExtentLine {
    char access[16];
    Offset sectors;
    char type[16];
    char name[LongestLine];
    Offset offset;
    bool hasOffset;
};

bool ReadWord(const char** text, char* word, ULONG capacity)
{
    const char* at = SkipSpaces(*text);
    ULONG length = 0;
    while (*at != '\0' && *at != ' ' && *at != '\t') {
        if (length + 1 >= capacity) {
            return false;
        }
        word[length++] = *at++;
    }
    word[length] = '\0';
    *text = at;
    return length > 0;
}

bool IsExtentLine(const char* line)
{
    const char* rest = nullptr;
    return StartsWith(line, "RW ", &rest) || StartsWith(line, "RDONLY ", &rest) ||
           StartsWith(line, "NOACCESS ", &rest);
}

bool ParseExtentLine(const char* line, ExtentLine* extent)
{
    const char* at = line;
    if (!ReadWord(&at, extent->access, sizeof extent->access)) {
        return false;
    }
    at = SkipSpaces(at);
    if (!ParseNumber(&at, &extent->sectors) || !ReadWord(&at, extent->type, sizeof extent->type)) {
        return false;
    }
    at = SkipSpaces(at);
    if (*at++ != '"') {
        return false;
    }
    ULONG length = 0;
    while (*at != '"') {
        if (*at == '\0') {
            return false;
        }
        extent->name[length++] = *at++;
    }
    extent->name[length] = '\0';
    at = SkipSpaces(at + 1);
    extent->hasOffset = *at != '\0';
    extent->offset = 0;
    if (extent->hasOffset && !ParseNumber(&at, &extent->offset)) {
        return false;
    }
    return *SkipSpaces(at) == '\0';
}

// Whether an extent line before the one at end names the file name, in
// either case: two extents in one file would share its bytes.
bool NamedBefore(BlockDevice& file, Offset at, Offset end, const char* name)
{
    Lines lines(file, at, end - at);
    char line[LongestLine];
    USHORT result = NO_ERROR;
    while (lines.Next(line, &result)) {
        ExtentLine extent{};
        if (IsExtentLine(line) && ParseExtentLine(line, &extent) && SameText(extent.name, name)) {
            return true;
        }
    }
    return false;
}

// A name that can only be a file of the descriptor's own folder on every
// host: no folder in it, not "." or "..", nor a name Windows takes for a
// device whatever its extension.
bool IsPlainName(const char* name)
{
    if (name[0] == '\0' || SameText(name, ".") || SameText(name, "..")) {
        return false;
    }
    for (const char* at = name; *at != '\0'; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (c < 0x20 || c == '/' || c == '\\' || c == ':') {
            return false;
        }
    }
    static const char* const Devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : Devices) {
        const char* rest = nullptr;
        if (StartsWith(name, device, &rest) && (*rest == '\0' || *rest == '.' || *rest == ' ')) {
            return false;
        }
    }
    static const char* const Ports[] = {"COM", "LPT"};
    for (const char* port : Ports) {
        const char* rest = nullptr;
        if (StartsWith(name, port, &rest) && *rest >= '0' && *rest <= '9' &&
            (rest[1] == '\0' || rest[1] == '.' || rest[1] == ' ')) {
            return false;
        }
    }
    return true;
}

// The kinds of disk read here, by their createType.
const char* const KnownKinds[] = {"monolithicSparse", "twoGbMaxExtentSparse", "monolithicFlat",
                                  "twoGbMaxExtentFlat"};

} // namespace

bool IsVmdkStart(const BYTE* head, ULONG length)
{
    return (length >= 4 && SameBytes(head, "KDMV", 4)) ||
           (length >= 21 && SameBytes(head, "# Disk DescriptorFile", 21));
}

// --- The descriptor ----------------------------------------------------------------

USHORT Vmdk::Refuse(const char* what, const char* name)
{
    ULONG length = 0;
    for (const char* at = what; *at != '\0' && length + 1 < sizeof problem; ++at) {
        problem[length++] = *at;
    }
    if (name != nullptr) {
        for (const char* at = ": "; *at != '\0' && length + 1 < sizeof problem; ++at) {
            problem[length++] = *at;
        }
        // The name comes from the image: no control character of it
        // reaches a terminal.
        for (const char* at = name; *at != '\0' && length + 1 < sizeof problem; ++at) {
            const auto c = static_cast<unsigned char>(*at);
            problem[length++] = c < 0x20 || c == 0x7F ? '?' : *at;
        }
    }
    problem[length] = '\0';
    return Damaged(problem);
}

USHORT Vmdk::Open(BlockDevice& file, ExtentOpener* opener, Problem& record)
{
    RecordProblemsIn(record);
    count = 0;
    diskSize = 0;
    known = false;
    kind = "";
    contentIdFile = nullptr;
    written = false;
    descriptorAt = 0;
    descriptorEnd = 0;
    if (opener != nullptr && opener->HasLockFolder()) {
        return ERROR_IMAGE_IN_USE;
    }
    BYTE head[SectorBytes] = {};
    const ULONG headLength =
        file.Size() < SectorBytes ? static_cast<ULONG>(file.Size()) : SectorBytes;
    USHORT result = file.Read(0, head, headLength);
    if (result != NO_ERROR) {
        return result;
    }
    if (headLength >= 4 && SameBytes(head, "KDMV", 4)) {
        // The descriptor inside names this file as the one extent.
        const Offset at = Little64(head + 28) * SectorBytes;
        const Offset length = Little64(head + 36) * SectorBytes;
        if (Little64(head + 28) != 0 &&
            (length > LongestDescriptor || at > file.Size() || length > file.Size() - at)) {
            return Damaged("the VMDK's descriptor lies outside the file");
        }
        result = ReadDescriptor(file, at, Little64(head + 28) != 0 ? length : 0, true);
        if (Little64(head + 28) != 0) {
            descriptorAt = at;
            descriptorEnd = at + length;
        }
        if (result == NO_ERROR) {
            kind = KnownKinds[0];
            result = AddExtent(file, true, 0, 0);
        }
        return result;
    }
    const Offset length = file.Size();
    if (length > LongestDescriptor) {
        return Damaged("the VMDK's descriptor is too long");
    }
    result = ReadDescriptor(file, 0, length, false);
    if (result == NO_ERROR && opener == nullptr) {
        return Refuse("a VMDK whose extents are files of their own, which this host does not open",
                      nullptr);
    }
    return result == NO_ERROR ? OpenExtents(file, 0, length, opener) : result;
}

// The checks of the text alone: its version first, no parent, a kind read
// here, and in a descriptor of its own, extents this program reads, each
// a plain name of the descriptor's folder.
USHORT Vmdk::ReadDescriptor(BlockDevice& file, Offset at, Offset length, bool embedded)
{
    Lines lines(file, at, length);
    char line[LongestLine];
    char value[LongestLine];
    char type[32] = "";
    bool first = true;
    bool child = false;
    unsigned extentLines = 0;
    USHORT result = NO_ERROR;
    while (lines.Next(line, &result)) {
        if (line[0] == '\0' || line[0] == '#') {
            continue;
        }
        if (first) {
            if (!ValueOf(line, "version", value, sizeof value) ||
                (!SameText(value, "1") && !SameText(value, "2") && !SameText(value, "3"))) {
                return Damaged("the VMDK's descriptor does not start with its version");
            }
            first = false;
        } else if (ULONG within = 0, digits = 0; FindContentId(line, &within, &digits)) {
            contentIdFile = &file;
            contentIdAt = lines.LineAt() + within;
            contentIdDigits = digits;
        } else if (ValueOf(line, "parentCID", value, sizeof value)) {
            child = !SameText(value, "ffffffff");
        } else if (ValueOf(line, "createType", value, sizeof value)) {
            for (ULONG i = 0; i + 1 < sizeof type; ++i) {
                type[i] = value[i];
                if (value[i] == '\0') {
                    break;
                }
            }
        } else if (!embedded && IsExtentLine(line)) {
            ExtentLine extent{};
            if (!ParseExtentLine(line, &extent)) {
                return Damaged("an extent line of the VMDK's descriptor cannot be read");
            }
            if (!IsPlainName(extent.name)) {
                return Refuse("a VMDK extent outside its folder", extent.name);
            }
            if (!SameText(extent.access, "RW")) {
                return Refuse("a VMDK extent that is not read-write", extent.name);
            }
            const bool flat = SameText(extent.type, "FLAT");
            if ((!flat && !SameText(extent.type, "SPARSE")) || extent.hasOffset != flat) {
                return Refuse("a VMDK extent of a kind this program does not read", extent.name);
            }
            if (extent.sectors == 0) {
                return Damaged("a VMDK extent of no sectors");
            }
            ++extentLines;
        }
    }
    if (lines.TooLong()) {
        return Damaged("a line of the VMDK's descriptor is too long");
    }
    if (result != NO_ERROR) {
        return result;
    }
    if (first && !embedded) {
        return Damaged("the VMDK's descriptor does not start with its version");
    }
    if (child) {
        return Refuse("a child VMDK, whose parent disk this program does not read", nullptr);
    }
    if (SameText(type, "streamOptimized")) {
        return Refuse("a stream-optimized VMDK, which cannot be written in place", nullptr);
    }
    if (first) {
        return NO_ERROR; // a sparse extent with no descriptor in it
    }
    for (const char* name : KnownKinds) {
        if (SameText(type, name)) {
            kind = name;
        }
    }
    if (*kind == '\0') {
        return Refuse("a VMDK of a kind this program does not read",
                      type[0] != '\0' ? type : nullptr);
    }
    if (!embedded && (extentLines == 0 || extentLines > MostExtents)) {
        return Damaged(extentLines == 0 ? "the VMDK's descriptor lists no extent"
                                        : "the VMDK has more extents than this program opens");
    }
    return NO_ERROR;
}

// The extent lines again, now checked: each file opened and checked.
USHORT Vmdk::OpenExtents(BlockDevice& file, Offset at, Offset length, ExtentOpener* opener)
{
    Lines lines(file, at, length);
    char line[LongestLine];
    USHORT result = NO_ERROR;
    while (lines.Next(line, &result)) {
        ExtentLine extent{};
        if (!IsExtentLine(line) || !ParseExtentLine(line, &extent)) {
            continue;
        }
        if (NamedBefore(file, at, lines.LineAt(), extent.name)) {
            return Refuse("a VMDK that names one extent file twice", extent.name);
        }
        BlockDevice* device = nullptr;
        result = opener->Open(extent.name, &device);
        if (result == ERROR_FILE_NOT_FOUND) {
            return Refuse("a VMDK extent that is missing", extent.name);
        }
        if (result == ERROR_PATH_NOT_FOUND) {
            return Refuse("a VMDK extent that is a link or a device", extent.name);
        }
        if (result == NO_ERROR) {
            result =
                AddExtent(*device, !SameText(extent.type, "FLAT"), extent.sectors, extent.offset);
        }
        if (result != NO_ERROR) {
            return result;
        }
    }
    return lines.TooLong() ? Damaged("a line of the VMDK's descriptor is too long") : result;
}

// sectors 0: a sparse extent as long as its header says.
USHORT Vmdk::AddExtent(BlockDevice& file, bool sparse, Offset sectors, Offset flatStart)
{
    if (count >= MostExtents) {
        return Damaged("the VMDK has more extents than this program opens");
    }
    Extent& extent = extents[count];
    extent = Extent{};
    extent.file = &file;
    extent.first = diskSize / SectorBytes;
    extent.sectors = sectors;
    extent.sparse = sparse;
    extent.flatStart = flatStart;
    if (sparse) {
        const USHORT result = CheckSparseHeader(file, extent);
        if (result != NO_ERROR) {
            return result;
        }
    } else if (flatStart + sectors > file.Size() / SectorBytes) {
        return Damaged("a flat VMDK extent is shorter than the descriptor says");
    }
    if (extent.sectors > MostSectors - extent.first) {
        return Damaged("the VMDK's disk is impossibly large");
    }
    diskSize += extent.sectors * SectorBytes;
    ++count;
    return NO_ERROR;
}

// --- A sparse extent's header ----------------------------------------------------

USHORT Vmdk::CheckSparseHeader(BlockDevice& file, Extent& extent)
{
    BYTE header[SectorBytes];
    if (file.Size() < SectorBytes) {
        return Damaged("a VMDK sparse extent is cut short");
    }
    USHORT result = file.Read(0, header, SectorBytes);
    if (result != NO_ERROR) {
        return result;
    }
    if (!SameBytes(header, "KDMV", 4)) {
        return Damaged("a VMDK sparse extent has no sparse header");
    }
    const ULONG version = Little32(header + 4);
    const ULONG flags = Little32(header + 8);
    const Offset capacity = Little64(header + 12);
    const Offset grain = Little64(header + 20);
    const ULONG tableLength = Little32(header + 44);
    const Offset redundant = Little64(header + 48);
    const Offset directory = Little64(header + 56);
    const Offset overhead = Little64(header + 64);
    if ((flags & FlagCompressed) != 0 || Little16(header + 77) != 0) {
        return Refuse("a VMDK with compressed grains, which cannot be written in place", nullptr);
    }
    if ((flags & FlagMarkers) != 0 || directory == DirectoryAtEnd) {
        return Refuse("a stream-optimized VMDK, which cannot be written in place", nullptr);
    }
    if (version == 0 || version > 2) {
        return Refuse("a VMDK sparse extent of a version this program does not write", nullptr);
    }
    if (header[72] != 0) {
        return Refuse("a VMDK that was not shut down cleanly", nullptr);
    }
    if ((flags & FlagLineTest) != 0 && !SameBytes(header + 73, "\n \r\n", 4)) {
        return Damaged("the VMDK's line ends were changed by a text conversion");
    }
    if (!IsPowerOfTwo(grain) || grain < 8 || grain > (1UL << 16)) {
        return Damaged("the VMDK's grain size is impossible");
    }
    if (!IsPowerOfTwo(tableLength) || tableLength > (1UL << 16)) {
        return Damaged("the VMDK's grain table length is impossible");
    }
    if (capacity == 0 || capacity > MostSectors || capacity < extent.sectors) {
        return Damaged("the VMDK sparse extent's capacity does not fit its disk");
    }
    extent.sectors = extent.sectors == 0 ? capacity : extent.sectors;
    extent.grain = static_cast<ULONG>(grain);
    extent.tableLength = tableLength;
    extent.tables =
        static_cast<ULONG>((capacity + grain * tableLength - 1) / (grain * tableLength));
    extent.zeroedGrains = (flags & FlagZeroedGrains) != 0;
    extent.end = file.Size() / SectorBytes * SectorBytes;
    extent.overhead = overhead;
    const Offset directoryBytes = RoundUp(static_cast<Offset>(extent.tables) * 4, SectorBytes);
    const Offset sectors = extent.end / SectorBytes;
    if (directory == 0 || directory >= sectors ||
        directoryBytes > extent.end - directory * SectorBytes) {
        return Damaged("the VMDK's grain directory lies outside the file");
    }
    extent.directory = directory * SectorBytes;
    if ((flags & FlagRedundant) != 0) {
        if (redundant == 0 || redundant >= sectors ||
            directoryBytes > extent.end - redundant * SectorBytes ||
            Overlap(redundant * SectorBytes, redundant * SectorBytes + directoryBytes,
                    extent.directory, extent.directory + directoryBytes)) {
            return Damaged("the VMDK's redundant grain directory lies outside the file");
        }
        extent.redundant = redundant * SectorBytes;
    }
    if (overhead == 0 || overhead > sectors) {
        return Damaged("the VMDK sparse extent is shorter than its tables");
    }
    return CheckLayout(extent);
}

// --- A sparse extent's layout ---------------------------------------------------------

namespace {

Offset TableSectors(ULONG tableLength)
{
    return RoundUp(static_cast<Offset>(tableLength) * 4, SectorBytes) / SectorBytes;
}

Offset DirectorySectors(ULONG tables)
{
    return RoundUp(static_cast<Offset>(tables) * 4, SectorBytes) / SectorBytes;
}

// Calls each(entry) for the entries of a directory or a table, a sector
// of them at a time; stops at the first failure, or at the first false.
template <typename Each>
USHORT ForEachEntry(BlockDevice& file, Offset at, ULONG entries, Each each, bool* stopped)
{
    *stopped = false;
    for (ULONG done = 0; done < entries;) {
        BYTE chunk[SectorBytes];
        const ULONG count = entries - done < SectorBytes / 4 ? entries - done : SectorBytes / 4;
        const USHORT result = file.Read(at + static_cast<Offset>(done) * 4, chunk, count * 4);
        if (result != NO_ERROR) {
            return result;
        }
        for (ULONG byte = 0; byte < count * 4; byte += 4) {
            if (!each(Little32(&chunk[byte]))) {
                *stopped = true;
                return NO_ERROR;
            }
        }
        done += count;
    }
    return NO_ERROR;
}

} // namespace

// Before the overhead, sector by sector: the header, the embedded
// descriptor, the directories and the tables there share no sector. Past
// it, grain slot by slot: no two grains or tables share a slot.
USHORT Vmdk::CheckLayout(Extent& extent)
{
    const Offset directorySectors = DirectorySectors(extent.tables);
    const Offset overheadBytes = extent.overhead * SectorBytes;
    const bool embedded = count == 0 && descriptorEnd != 0;
    if (extent.directory + directorySectors * SectorBytes > overheadBytes ||
        (extent.redundant != 0 &&
         extent.redundant + directorySectors * SectorBytes > overheadBytes) ||
        (embedded && (descriptorAt < SectorBytes || descriptorEnd > overheadBytes))) {
        return Damaged("the VMDK's tables lie among its grains");
    }
    for (Offset first = 0; first < extent.overhead; first += PassBits::Length) {
        const USHORT result = MarkMetadata(extent, first);
        if (result != NO_ERROR) {
            return result;
        }
    }
    const Offset slots =
        (extent.end / SectorBytes - extent.overhead + extent.grain - 1) / extent.grain;
    // One pass at least: with no room for a grain, every entry is damage.
    Offset first = 0;
    do {
        const USHORT result = MarkGrainSlots(extent, first);
        if (result != NO_ERROR) {
            return result;
        }
        first += PassBits::Length;
    } while (first < slots);
    return NO_ERROR;
}

USHORT Vmdk::MarkMetadata(Extent& extent, Offset first)
{
    seen.Start(first);
    bool shared = !seen.Mark(0);
    const Offset directorySectors = DirectorySectors(extent.tables);
    for (Offset i = 0; i < directorySectors; ++i) {
        shared = shared || !seen.Mark(extent.directory / SectorBytes + i);
        if (extent.redundant != 0) {
            shared = shared || !seen.Mark(extent.redundant / SectorBytes + i);
        }
    }
    if (count == 0 && descriptorEnd != 0) {
        for (Offset at = descriptorAt; at < descriptorEnd; at += SectorBytes) {
            shared = shared || !seen.Mark(at / SectorBytes);
        }
    }
    if (shared) {
        return Damaged("the VMDK's tables overlap");
    }
    USHORT result = MarkTablesBeforeGrains(extent, extent.directory);
    if (result == NO_ERROR && extent.redundant != 0) {
        result = MarkTablesBeforeGrains(extent, extent.redundant);
    }
    return result;
}

// The tables of a directory that lie before the grains, each wholly so.
USHORT Vmdk::MarkTablesBeforeGrains(Extent& extent, Offset directory)
{
    const Offset tableSectors = TableSectors(extent.tableLength);
    const Offset sectors = extent.end / SectorBytes;
    const char* found = nullptr;
    bool stopped = false;
    USHORT result = ForEachEntry(
        *extent.file, directory, extent.tables,
        [&](Offset table) {
            if (table == 0 || table >= extent.overhead) {
                return true;
            }
            if (table + tableSectors > extent.overhead || table + tableSectors > sectors) {
                found = "the VMDK's tables lie among its grains";
                return false;
            }
            for (Offset i = 0; i < tableSectors; ++i) {
                if (!seen.Mark(table + i)) {
                    found = "the VMDK's tables overlap";
                    return false;
                }
            }
            return true;
        },
        &stopped);
    return result == NO_ERROR && stopped ? Damaged(found) : result;
}

USHORT Vmdk::MarkGrainSlots(Extent& extent, Offset first)
{
    seen.Start(first);
    USHORT result = MarkTableSlots(extent, extent.directory);
    if (result == NO_ERROR && extent.redundant != 0) {
        result = MarkTableSlots(extent, extent.redundant);
    }
    if (result != NO_ERROR) {
        return result;
    }
    const Offset sectors = extent.end / SectorBytes;
    const char* found = nullptr;
    bool stopped = false;
    USHORT failed = NO_ERROR; // a table's entries that cannot be read
    result = ForEachEntry(
        *extent.file, extent.directory, extent.tables,
        [&](Offset table) {
            if (table == 0) {
                return true;
            }
            bool inner = false;
            const USHORT read = ForEachEntry(
                *extent.file, table * SectorBytes, extent.tableLength,
                [&](Offset grain) {
                    if (grain == 0 || (grain == ZeroedGrain && extent.zeroedGrains)) {
                        return true;
                    }
                    if (grain >= extent.overhead && (grain - extent.overhead) % extent.grain != 0) {
                        found = "a VMDK grain lies off its grain boundary";
                    } else if (grain < extent.overhead || grain + extent.grain > sectors) {
                        found = "a VMDK grain table entry points outside the grains";
                    } else if (!seen.Mark((grain - extent.overhead) / extent.grain)) {
                        found = "two VMDK grain table entries point at one grain";
                    }
                    return found == nullptr;
                },
                &inner);
            failed = read;
            return read == NO_ERROR && !inner;
        },
        &stopped);
    if (result != NO_ERROR || failed != NO_ERROR) {
        return result != NO_ERROR ? result : failed;
    }
    return stopped ? Damaged(found) : NO_ERROR;
}

// The tables of a directory that lie among the grains: each on a grain
// boundary, in slots of its own.
USHORT Vmdk::MarkTableSlots(Extent& extent, Offset directory)
{
    const Offset tableSectors = TableSectors(extent.tableLength);
    const Offset tableSlots = (tableSectors + extent.grain - 1) / extent.grain;
    const Offset sectors = extent.end / SectorBytes;
    const char* found = nullptr;
    bool stopped = false;
    const USHORT result = ForEachEntry(
        *extent.file, directory, extent.tables,
        [&](Offset table) {
            if (table < extent.overhead) {
                return true;
            }
            if (table + tableSectors > sectors) {
                found = "a VMDK grain directory entry points outside the file";
            } else if ((table - extent.overhead) % extent.grain != 0) {
                found = "a VMDK grain table lies off its grain boundary";
            }
            for (Offset i = 0; found == nullptr && i < tableSlots; ++i) {
                if (!seen.Mark((table - extent.overhead) / extent.grain + i)) {
                    found = "the VMDK's tables overlap";
                }
            }
            return found == nullptr;
        },
        &stopped);
    return result == NO_ERROR && stopped ? Damaged(found) : result;
}

// Where the next grain or table goes: the first grain boundary at or past
// the end of the file, and not before the overhead.
Offset Vmdk::NextSlot(const Extent& extent) const
{
    const Offset overheadBytes = extent.overhead * SectorBytes;
    const Offset grainBytes = static_cast<Offset>(extent.grain) * SectorBytes;
    if (extent.end <= overheadBytes) {
        return overheadBytes;
    }
    return overheadBytes + RoundUp(extent.end - overheadBytes, grainBytes);
}

// --- Finding a grain -----------------------------------------------------------------

struct Vmdk::Place {
    ULONG tableIndex; // the grain's entry in its table
    ULONG directoryIndex;
    Offset table; // the table's byte offset, 0 for none
    Offset at;    // the grain's byte offset, 0 for one that reads as zeros
};

// The byte offset of a grain table, 0 for none.
USHORT Vmdk::TableOf(Extent& extent, Offset directory, ULONG index, Offset* table)
{
    BYTE entry[4];
    const USHORT result = extent.file->Read(directory + static_cast<Offset>(index) * 4, entry, 4);
    if (result != NO_ERROR) {
        return result;
    }
    const Offset sector = Little32(entry);
    *table = sector * SectorBytes;
    if (sector != 0 &&
        *table + RoundUp(static_cast<Offset>(extent.tableLength) * 4, SectorBytes) > extent.end) {
        return Damaged("a VMDK grain directory entry points outside the file");
    }
    return NO_ERROR;
}

USHORT Vmdk::FindGrain(Extent& extent, Offset grain, Place* place)
{
    place->directoryIndex = static_cast<ULONG>(grain / extent.tableLength);
    place->tableIndex = static_cast<ULONG>(grain % extent.tableLength);
    place->at = 0;
    USHORT result = TableOf(extent, extent.directory, place->directoryIndex, &place->table);
    if (result != NO_ERROR || place->table == 0) {
        return result;
    }
    BYTE entry[4];
    result = extent.file->Read(place->table + place->tableIndex * 4ULL, entry, 4);
    if (result != NO_ERROR) {
        return result;
    }
    const Offset sector = Little32(entry);
    if (sector == 0 || (sector == ZeroedGrain && extent.zeroedGrains)) {
        return NO_ERROR;
    }
    if (sector < extent.overhead || (sector + extent.grain) * SectorBytes > extent.end) {
        return Damaged("a VMDK grain table entry points outside the grains");
    }
    place->at = sector * SectorBytes;
    return NO_ERROR;
}

// --- Reading and writing ---------------------------------------------------------------

USHORT Vmdk::Transfer(Offset offset, BYTE* bytes, ULONG length, bool writing)
{
    unsigned index = 0;
    while (length > 0) {
        while (offset >= (extents[index].first + extents[index].sectors) * SectorBytes) {
            ++index;
        }
        Extent& extent = extents[index];
        const Offset inExtent = offset - extent.first * SectorBytes;
        const Offset extentLeft = extent.sectors * SectorBytes - inExtent;
        ULONG piece = length < extentLeft ? length : static_cast<ULONG>(extentLeft);
        USHORT result = NO_ERROR;
        if (!extent.sparse) {
            const Offset at = extent.flatStart * SectorBytes + inExtent;
            result = writing ? extent.file->Write(at, bytes, piece)
                             : extent.file->Read(at, bytes, piece);
        } else {
            const ULONG grainBytes = extent.grain * SectorBytes;
            const Offset grain = inExtent / grainBytes;
            const ULONG within = static_cast<ULONG>(inExtent % grainBytes);
            piece = piece < grainBytes - within ? piece : grainBytes - within;
            Place place{};
            if (known && knownExtent == index && knownGrain == grain) {
                place.at = knownAt;
            } else {
                result = FindGrain(extent, grain, &place);
                known = result == NO_ERROR && place.at != 0;
                knownExtent = index;
                knownGrain = grain;
                knownAt = place.at;
            }
            if (result == NO_ERROR && place.at != 0) {
                result = writing ? extent.file->Write(place.at + within, bytes, piece)
                                 : extent.file->Read(place.at + within, bytes, piece);
            } else if (result == NO_ERROR && writing) {
                result = AddGrain(extent, place, within, bytes, piece);
            } else if (result == NO_ERROR) {
                for (ULONG i = 0; i < piece; ++i) {
                    bytes[i] = 0;
                }
            }
        }
        if (result != NO_ERROR) {
            return result;
        }
        offset += piece;
        bytes += piece;
        length -= piece;
    }
    return NO_ERROR;
}

USHORT Vmdk::Read(Offset offset, void* into, ULONG length)
{
    if (count == 0 || offset > diskSize || length > diskSize - offset) {
        return ERROR_READ_FAULT;
    }
    return Transfer(offset, static_cast<BYTE*>(into), length, false);
}

USHORT Vmdk::Write(Offset offset, const void* from, ULONG length)
{
    if (count == 0 || offset > diskSize || length > diskSize - offset) {
        return ERROR_WRITE_FAULT;
    }
    if (!written) {
        const USHORT result = ChangeContentId();
        if (result != NO_ERROR) {
            return result;
        }
        written = true;
    }
    // Written only, never changed: the same loop serves both directions.
    return Transfer(offset, const_cast<BYTE*>(static_cast<const BYTE*>(from)), length, true);
}

// Each file once: extents in one file follow each other.
USHORT Vmdk::Flush()
{
    if (count == 0) {
        return ERROR_WRITE_FAULT;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (i > 0 && extents[i].file == extents[i - 1].file) {
            continue;
        }
        const USHORT result = extents[i].file->Flush();
        if (result != NO_ERROR) {
            return result;
        }
    }
    return NO_ERROR;
}

// --- The content ID ------------------------------------------------------------------------

// A disk made from this one (a child) names its content ID: a new one
// before the first change, durable before it, makes such a child refused
// where it would read changed bytes as its own. The digits change in
// place, as many as there were.
USHORT Vmdk::ChangeContentId()
{
    if (contentIdFile == nullptr) {
        return NO_ERROR;
    }
    char digits[8];
    USHORT result = contentIdFile->Read(contentIdAt, digits, contentIdDigits);
    if (result != NO_ERROR) {
        return result;
    }
    // One more, the last digit carried leftwards, as many digits as before.
    for (ULONG i = contentIdDigits; i-- > 0;) {
        const char c = Lower(digits[i]);
        digits[i] = c == '9' ? 'a' : c == 'f' ? '0' : static_cast<char>(c + 1);
        if (c != 'f') {
            break;
        }
    }
    result = contentIdFile->Write(contentIdAt, digits, contentIdDigits);
    return result == NO_ERROR ? contentIdFile->Flush() : result;
}

// --- Adding a grain ------------------------------------------------------------------------

USHORT Vmdk::AddGrain(Extent& extent, Place place, ULONG within, const BYTE* from, ULONG length)
{
    Offset redundantTable = 0;
    if (extent.redundant != 0) {
        USHORT result = TableOf(extent, extent.redundant, place.directoryIndex, &redundantTable);
        if (result != NO_ERROR) {
            return result;
        }
        if ((redundantTable == 0) != (place.table == 0)) {
            return Damaged("the VMDK's grain directory and its redundant copy differ");
        }
    }
    if (place.table == 0) {
        const USHORT result =
            AddTables(extent, place.directoryIndex, &place.table, &redundantTable);
        if (result != NO_ERROR) {
            return result;
        }
    }
    const ULONG grainBytes = extent.grain * SectorBytes;
    const Offset at = NextSlot(extent);
    if (at / SectorBytes + extent.grain > 0xFFFFFFFFULL) {
        return ERROR_DISK_FULL;
    }
    // From the end of the file on, so that it grows with no hole.
    USHORT result = WriteZeros(*extent.file, extent.end, at + within - extent.end);
    if (result == NO_ERROR) {
        result = extent.file->Write(at + within, from, length);
    }
    if (result == NO_ERROR) {
        result = WriteZeros(*extent.file, at + within + length, grainBytes - within - length);
    }
    if (result == NO_ERROR) {
        result = extent.file->Flush();
    }
    if (result != NO_ERROR) {
        return result;
    }
    // The grain is durable: the next one goes after it, whatever follows.
    extent.end = at + grainBytes;
    known = false;
    // The entries need no flush of their own: the next step's flush makes
    // them durable, and lost, they leave the grain unused.
    BYTE entry[4];
    PutLittle32(entry, static_cast<ULONG>(at / SectorBytes));
    result = extent.file->Write(place.table + place.tableIndex * 4ULL, entry, 4);
    if (result == NO_ERROR && redundantTable != 0) {
        result = extent.file->Write(redundantTable + place.tableIndex * 4ULL, entry, 4);
    }
    return result;
}

// A directory entry of 0 (a part of the extent that no write has reached
// in a disk made without all its tables): a zeroed table, and its
// redundant copy, at the end of the file, each in grains of its own so
// that every grain stays on its boundary, durable before the entries in
// the directory and its copy point at them. Stopped before, the worst
// left is sectors no directory uses.
USHORT Vmdk::AddTables(Extent& extent, ULONG directoryIndex, Offset* table, Offset* redundantTable)
{
    const Offset tableBytes = RoundUp(static_cast<Offset>(extent.tableLength) * 4, SectorBytes);
    const Offset slotBytes = static_cast<Offset>(extent.grain) * SectorBytes;
    const Offset tableStride = RoundUp(tableBytes, slotBytes);
    const Offset at = NextSlot(extent);
    const Offset end = at + tableStride * (extent.redundant != 0 ? 2 : 1);
    if (end / SectorBytes > 0xFFFFFFFFULL) {
        return ERROR_DISK_FULL;
    }
    USHORT result = WriteZeros(*extent.file, extent.end, end - extent.end);
    if (result == NO_ERROR) {
        result = extent.file->Flush();
    }
    if (result != NO_ERROR) {
        return result;
    }
    extent.end = end;
    BYTE entry[4];
    PutLittle32(entry, static_cast<ULONG>(at / SectorBytes));
    result = extent.file->Write(extent.directory + directoryIndex * 4ULL, entry, 4);
    if (result == NO_ERROR && extent.redundant != 0) {
        PutLittle32(entry, static_cast<ULONG>((at + tableStride) / SectorBytes));
        result = extent.file->Write(extent.redundant + directoryIndex * 4ULL, entry, 4);
    }
    if (result == NO_ERROR) {
        result = extent.file->Flush();
    }
    *table = at;
    *redundantTable = extent.redundant != 0 ? at + tableStride : 0;
    return result;
}

USHORT Vmdk::WriteZeros(BlockDevice& file, Offset at, Offset length)
{
    while (length > 0) {
        const ULONG piece = length < sizeof Zeros ? static_cast<ULONG>(length) : sizeof Zeros;
        USHORT result = file.Write(at, Zeros, piece);
        if (result != NO_ERROR) {
            return result;
        }
        at += piece;
        length -= piece;
    }
    return NO_ERROR;
}

} // namespace disk

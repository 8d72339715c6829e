// SPDX-License-Identifier: MIT
// Reading an NE program as the OS/2 loader does.
//
// Sections:
//   1. Bounds-checked reading of the file.
//   2. The MZ and NE headers, the segment table, the imported modules.
//   3. Relocation: each record's target, chains and additive records.
//
// May assume: nothing of the file; every offset and count in it is checked
// before it is used, and each refusal names what is wrong.
#include "tools/os2run/os2run.h"

#include <algorithm>
#include <cstdio>

namespace os2run {

// A row's position is the call's entry number: EntryPoints emits one stub per row in this order,
// and the handler given to SetCallSegment receives that number. Reordering rows therefore
// renumbers the entries. The second value is the count of argument bytes that the stub's RETF
// takes off the stack.
const ServedCall ServedCalls[8] = {
    {5, 4, "DosExit"},    {49, 4, "DosGetMachineMode"}, {59, 2, "DosClose"},
    {70, 26, "DosOpen"},  {74, 10, "DosQFileInfo"},     {83, 10, "DosSetFileInfo"},
    {137, 12, "DosRead"}, {138, 12, "DosWrite"},
};

int ServedIndex(std::uint16_t ordinal)
{
    for (int i = 0; i < 8; ++i) {
        if (ServedCalls[i].ordinal == ordinal)
            return i;
    }
    // Row 0 is a real call, so a miss has to be negative; Target tests for it before multiplying.
    return -1;
}

namespace {

// --- 1. Reading ------------------------------------------------------------

[[noreturn]] void Refuse(const std::string& why)
{
    // OfFile puts the program's path before messages of this status, so the texts here leave the
    // path out.
    throw Failure{FileRefused, why};
}

std::string Hex(unsigned value, int digits = 4)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Holds a reference, so the file's bytes must outlive the reader. What ReadProgram returns is
// copied out and does not depend on them.
struct Reader {
    const std::vector<std::uint8_t>& file;

    void Need(std::size_t at, std::size_t length, const std::string& what) const
    {
        // Testing at first keeps the subtraction from wrapping, where at + length could overflow.
        // In a 100-byte file, 4 bytes at 98 are refused (4 > 2), while a length of 0 at 100
        // passes.
        if (at > file.size() || length > file.size() - at)
            Refuse(what + " lies past the end of the file");
    }
    std::uint8_t Byte(std::size_t at, const std::string& what) const
    {
        Need(at, 1, what);
        return file[at];
    }
    std::uint16_t Word(std::size_t at, const std::string& what) const
    {
        Need(at, 2, what);
        return static_cast<std::uint16_t>(file[at] | file[at + 1] << 8);
    }
    std::uint32_t Long(std::size_t at, const std::string& what) const
    {
        // The cast comes before the shift because a high word of 8000h or more would not fit in an
        // int once moved up 16 bits.
        return Word(at, what) | static_cast<std::uint32_t>(Word(at + 2, what)) << 16;
    }
    // A name with its length byte first.
    std::string Name(std::size_t at, const std::string& what) const
    {
        std::size_t length = Byte(at, what);
        Need(at + 1, length, what);
        return std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 1),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
    }
};

// --- 2. Headers and tables ----------------------------------------------------

constexpr std::uint16_t DataSegmentFlag = 0x0001;
constexpr std::uint16_t RelocationsFlag = 0x0100;
constexpr std::uint16_t LinkErrorsFlag = 0x2000;
constexpr std::uint16_t LibraryFlag = 0x8000;

std::size_t NewHeader(const Reader& in)
{
    // The size test comes first: it covers the two signature bytes and the four-byte header offset
    // at 3Ch.
    if (in.file.size() < 0x40 || in.file[0] != 'M' || in.file[1] != 'Z')
        Refuse("no MZ header");
    std::size_t ne = in.Long(0x3C, "the new header");
    // With 40h bytes assured here, the fixed header fields read later, the last at 36h, lie within
    // the file. The tables they point to still need their own checks.
    in.Need(ne, 0x40, "the NE header");
    if (in.file[ne] != 'N' || in.file[ne + 1] != 'E')
        Refuse("no NE header at " + Hex(static_cast<unsigned>(ne), 8) + "h");
    std::uint16_t flags = in.Word(ne + 0x0C, "the NE header");
    if ((flags & LibraryFlag) != 0)
        Refuse("a library, not a program");
    if ((flags & LinkErrorsFlag) != 0)
        Refuse("the linker marked it as having errors");
    std::uint8_t target = in.Byte(ne + 0x36, "the NE header");
    if (target > 1)
        Refuse("not an OS/2 program (target system " + std::to_string(target) + ")");
    return ne;
}

std::size_t Size64K(std::uint16_t size)
{
    // A 16-bit field cannot hold 65536, so the format writes 64 KiB as 0.
    return size == 0 ? 0x10000 : size;
}

// Turns one eight-byte table entry into a zero-padded memory image and its list of relocations,
// which stay unapplied until Relocate, when the selectors are known.
Segment ReadSegment(const Reader& in, std::size_t entry, unsigned shift, std::size_t number)
{
    const std::string what = "segment " + std::to_string(number);
    std::size_t sector = in.Word(entry, "the segment table");
    std::size_t length = Size64K(in.Word(entry + 2, "the segment table"));
    std::uint16_t flags = in.Word(entry + 4, "the segment table");
    std::size_t allocation = Size64K(in.Word(entry + 6, "the segment table"));

    Segment segment{(flags & DataSegmentFlag) != 0, {}, {}};
    // Sector 3 with shift 9 starts at byte 1536. ReadProgram limits the shift to 15, so the result
    // stays below 2^31.
    std::size_t start = sector << shift;
    if (sector == 0)
        length = 0; // nothing in the file: all zeros
    in.Need(start, length, what);
    // Takes the larger of the two sizes so that the copy below fits. An allocation of 2000h with
    // 1800h bytes in the file leaves 800h zeros at the end.
    segment.memory.assign(std::max(allocation, length), 0);
    std::copy_n(in.file.begin() + static_cast<std::ptrdiff_t>(start), length,
                segment.memory.begin());
    if ((flags & RelocationsFlag) == 0)
        return segment;

    // The records follow the segment's file data directly: a word with their count, then eight
    // bytes each.
    std::size_t records = start + length;
    std::uint16_t count = in.Word(records, "the relocation records of " + what);
    // Covers the whole table at once, which the unchecked file[at] reads in the loop rely on.
    in.Need(records + 2, static_cast<std::size_t>(count) * 8, "the relocation records of " + what);
    for (std::size_t at = records + 2; count-- > 0; at += 8)
        segment.relocations.push_back({in.file[at], in.file[at + 1], in.Word(at + 2, what),
                                       in.Word(at + 4, what), in.Word(at + 6, what)});
    return segment;
}

// Each reference is a word giving a name's offset in the imported names table. The order is kept
// because relocation records name modules by their one-based place in it.
std::vector<std::string> ReadModules(const Reader& in, std::size_t ne)
{
    std::uint16_t count = in.Word(ne + 0x1E, "the NE header");
    std::size_t references = ne + in.Word(ne + 0x28, "the NE header");
    std::size_t names = ne + in.Word(ne + 0x2A, "the NE header");
    std::vector<std::string> modules;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t name = names + in.Word(references + 2 * i, "the module reference table");
        modules.push_back(in.Name(name, "the imported names table"));
        // As every accepted module is DOSCALLS, Target can look an ordinal up without asking which
        // module it belongs to.
        if (modules.back() != "DOSCALLS")
            Refuse("imports module " + modules.back() + ": only DOSCALLS is served");
    }
    return modules;
}

// Makes sure of what Registers later takes for granted when it indexes segments and selectors with
// number - 1. The caller passes heap and stack together as stackSize.
void CheckStart(const Program& program, std::size_t stackSize)
{
    // Segment numbers count from 1; 0 or a number past the table gives null, which the tests below
    // refuse.
    auto segment = [&](std::uint16_t number) -> const Segment* {
        return number >= 1 && number <= program.segments.size() ? &program.segments[number - 1]
                                                                : nullptr;
    };
    const Segment* autoData = segment(program.autoData);
    if (autoData == nullptr || !autoData->data)
        Refuse("no automatic data segment");
    if (program.autoDataSize + stackSize > 0x10000)
        Refuse("the automatic data segment and its stack exceed 64 KiB");
    const Segment* code = segment(program.codeSegment);
    if (code == nullptr || code->data || program.ip >= code->memory.size())
        Refuse("the start address " + std::to_string(program.codeSegment) + ":" + Hex(program.ip) +
               " lies in no code segment");
    // Only the automatic data segment is enlarged for a stack, and Registers takes the stack
    // segment's size as the top when SP is 0.
    if (program.stackSegment != program.autoData)
        Refuse("the stack is not in the automatic data segment");
}

} // namespace

Program ReadProgram(const std::vector<std::uint8_t>& file)
{
    Reader in{file};
    std::size_t ne = NewHeader(in);
    unsigned shift = in.Word(ne + 0x32, "the NE header");
    // A shift of 0 stands for the default of 512-byte sectors.
    if (shift == 0)
        shift = 9;
    if (shift > 15)
        Refuse("sector shift " + std::to_string(shift) + " is too large");

    Program program{};
    std::uint16_t count = in.Word(ne + 0x1C, "the NE header");
    std::size_t table = ne + in.Word(ne + 0x22, "the NE header");
    for (std::size_t i = 0; i < count; ++i)
        program.segments.push_back(ReadSegment(in, table + 8 * i, shift, i + 1));
    program.modules = ReadModules(in, ne);

    program.autoData = in.Word(ne + 0x0E, "the NE header");
    std::size_t heapSize = in.Word(ne + 0x10, "the NE header");
    std::size_t stackSize = in.Word(ne + 0x12, "the NE header");
    program.ip = in.Word(ne + 0x14, "the NE header");
    program.codeSegment = in.Word(ne + 0x16, "the NE header");
    program.sp = in.Word(ne + 0x18, "the NE header");
    program.stackSegment = in.Word(ne + 0x1A, "the NE header");
    if (program.autoData >= 1 && program.autoData <= count) {
        std::vector<std::uint8_t>& memory = program.segments[program.autoData - 1].memory;
        // Recorded before the segment grows, since the program receives this size in CX. Data of
        // 1000h with a heap of 400h and a stack of 800h gives CX 1000h and a memory of 1C00h.
        program.autoDataSize = static_cast<std::uint16_t>(memory.size());
        CheckStart(program, heapSize + stackSize);
        // The loader gives the automatic data segment its local heap and
        // its stack above the data.
        memory.resize(memory.size() + heapSize + stackSize, 0);
    } else {
        // Always refuses, because autoData names no segment here, so the return below is reached
        // only through the branch above.
        CheckStart(program, 0);
    }
    return program;
}

// --- 3. Relocation ---------------------------------------------------------

namespace {

// Writes through a reference to the segment's memory, which is why const methods can change it.
// Word and SetWord check no bounds; their callers do so first.
struct Patch {
    std::vector<std::uint8_t>& memory;
    std::string where;

    std::uint16_t Word(std::size_t at) const
    {
        return static_cast<std::uint16_t>(memory[at] | memory[at + 1] << 8);
    }
    void SetWord(std::size_t at, std::uint16_t value) const
    {
        memory[at] = static_cast<std::uint8_t>(value);
        memory[at + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    // Patches the place at with target; additive adds the target's offset to
    // the offset found there.
    void Apply(const Relocation& record, std::size_t at, FarAddress target, bool additive) const
    {
        std::size_t width = record.sourceType == 3 ? 4 : 2;
        if (at + width > memory.size())
            Refuse(where + " patches offset " + Hex(static_cast<unsigned>(at)) +
                   "h, past the end of its segment");
        // The sum wraps within 16 bits: FFF0h found in place plus a target offset of 20h gives
        // 0010h. The selector is never added to.
        std::uint16_t offset =
            additive ? static_cast<std::uint16_t>(Word(at) + target.offset) : target.offset;
        // Type 2 stores a selector, type 3 an offset followed by a selector, and the remaining
        // type, 5, an offset alone; RelocateOne has refused any other.
        if (record.sourceType == 2) {
            SetWord(at, target.selector);
        } else if (record.sourceType == 3) {
            SetWord(at, offset);
            SetWord(at + 2, target.selector);
        } else {
            SetWord(at, offset);
        }
    }
};

// Finds the far address a record refers to. The low two flag bits choose the kind of target; the
// additive bit is left to RelocateOne.
FarAddress Target(const Relocation& record, const Program& program, const Targets& targets,
                  const std::string& where)
{
    switch (record.flags & 3) {
    case 0: {
        unsigned number = record.target1 & 0xFF;
        if (number == 0xFF)
            Refuse(where + " names a movable entry point");
        if (number == 0 || number > program.segments.size())
            Refuse(where + " names segment " + std::to_string(number) + ", which does not exist");
        // Load adds selectors in segment order, so both lists share the same index.
        return {targets.segmentSelectors[number - 1], record.target2};
    }
    case 1: {
        if (record.target1 == 0 || record.target1 > program.modules.size())
            Refuse(where + " names module " + std::to_string(record.target1) +
                   ", which is not referenced");
        int index = ServedIndex(record.target2);
        if (index < 0)
            Refuse(where + " imports " + program.modules[record.target1 - 1] + "." +
                   std::to_string(record.target2) + ", which the runner does not serve");
        // Ordinal 137, DosRead, is row 6, so with entries of 4 bytes its address is offset 24 of
        // the call segment.
        return {targets.callSelector, static_cast<std::uint16_t>(index * targets.callEntrySize)};
    }
    case 2:
        Refuse(where + " imports by name; only imports by ordinal are served");
    default:
        Refuse(where + " is an operating-system fixup, which the runner does not serve");
    }
}

void RelocateOne(const Relocation& record, Patch& patch, FarAddress target)
{
    if (record.sourceType != 2 && record.sourceType != 3 && record.sourceType != 5)
        Refuse(patch.where + " has source type " + std::to_string(record.sourceType) +
               ", which the runner does not serve");
    // An additive record patches a single place: the word there is the addend, so it cannot also
    // be a link to a next place.
    if ((record.flags & 4) != 0) {
        patch.Apply(record, record.offset, target, true);
        return;
    }
    // A chain: each place holds the offset of the next, up to FFFFh.
    std::size_t at = record.offset;
    for (std::size_t step = 0; at != 0xFFFF; ++step) {
        // A chain without a loop visits each offset at most once, so more steps than the segment
        // has bytes means it repeats.
        if (step > patch.memory.size())
            Refuse(patch.where + " is a chain that never ends");
        // The link must be read before Apply overwrites it. The 0 used for a place past the end is
        // never followed, because Apply refuses that place.
        std::uint16_t next = at + 2 <= patch.memory.size() ? patch.Word(at) : 0;
        patch.Apply(record, at, target, false);
        at = next;
    }
}

} // namespace

// Patches the images in place. Load calls it once every segment has its selector, as a record may
// point to a later segment, and before the images are copied into the machine.
void Relocate(Program& program, const Targets& targets)
{
    for (std::size_t s = 0; s < program.segments.size(); ++s) {
        Segment& segment = program.segments[s];
        for (std::size_t r = 0; r < segment.relocations.size(); ++r) {
            const Relocation& record = segment.relocations[r];
            Patch patch{segment.memory, "relocation " + std::to_string(r + 1) + " of segment " +
                                            std::to_string(s + 1)};
            RelocateOne(record, patch, Target(record, program, targets, patch.where));
        }
    }
}

} // namespace os2run

// SPDX-License-Identifier: MIT
// ne_writer: makes ZORVELIN.EXE from the OS/2 tree's ELF links of the
// switcher: the OS/2 program and the DOS program.
//
//   ne_writer OUTPUT OS2.ELF DOS.ELF
//
// One file for both systems: DOS runs its MZ part, the DOS program
// (platform/dos), and OS/2 its NE part, the OS/2 program (platform/os2).
//
// Sections:
//   1. Bytes: little-endian reading and writing.
//   2. The ELF link: its sections and symbols.
//   3. The OS/2 program: code, data and the import slots, as linked.
//   4. The DOS part: the MZ header and what DOS runs.
//   5. The NE part: header, tables, segments and relocation records.
//   6. Writing the file.
//
// May assume: the OS/2 link comes from platform/os2/ne.ld: a .text section
// (the code segment), a .data section (the automatic data segment's file
// data, its 8 import slots at offset 4) and a .bss after it, all from
// offset 0; the symbols _start, __bss_end and StackSize. Anything else
// allocated is refused, so the layout can never drift unseen. The DOS link
// comes from platform/dos/com.ld, kept as ELF: its image runs from 100h to
// __image_end, and its stack ends at __stack_top.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- 1. Bytes --------------------------------------------------------------

std::uint32_t Read16(const Bytes& bytes, std::size_t at)
{
    if (at + 2 > bytes.size())
        throw std::runtime_error("the ELF file ends too early");
    return bytes[at] | static_cast<std::uint32_t>(bytes[at + 1]) << 8;
}

std::uint32_t Read32(const Bytes& bytes, std::size_t at)
{
    return Read16(bytes, at) | Read16(bytes, at + 2) << 16;
}

void Put16(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    if (value > 0xFFFF)
        throw std::runtime_error("a value does not fit in 16 bits");
    bytes.at(at) = static_cast<std::uint8_t>(value);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

void Append16(Bytes& bytes, std::uint32_t value)
{
    bytes.resize(bytes.size() + 2);
    Put16(bytes, bytes.size() - 2, value);
}

// A length-prefixed name, as the NE tables hold them.
void AppendName(Bytes& bytes, const std::string& name)
{
    bytes.push_back(static_cast<std::uint8_t>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
}

void PadTo(Bytes& bytes, std::size_t alignment)
{
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment);
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- 2. The ELF link -------------------------------------------------------

constexpr std::uint32_t SectionNoBits = 8;      // SHT_NOBITS: takes no room in the file
constexpr std::uint32_t SectionSymbols = 2;     // SHT_SYMTAB
constexpr std::uint32_t SectionAllocated = 0x2; // SHF_ALLOC

struct Section {
    std::string name;
    std::uint32_t nameAt; // in the section names' table
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t address;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t link;
};

struct Elf {
    Bytes bytes;
    std::vector<Section> sections;

    std::string Text(std::uint32_t table, std::uint32_t at) const
    {
        std::string text;
        for (std::size_t i = sections.at(table).offset + at; i < bytes.size() && bytes[i] != 0; ++i)
            text.push_back(static_cast<char>(bytes[i]));
        return text;
    }

    const Section& Find(const std::string& name) const
    {
        for (const Section& section : sections) {
            if (section.name == name)
                return section;
        }
        throw std::runtime_error("the link has no section " + name);
    }

    Bytes Contents(const Section& section) const
    {
        if (section.type == SectionNoBits || section.offset + section.size > bytes.size())
            throw std::runtime_error("section " + section.name + " has no data in the file");
        return {bytes.begin() + section.offset, bytes.begin() + section.offset + section.size};
    }

    std::uint32_t Symbol(const std::string& name) const
    {
        for (const Section& table : sections) {
            if (table.type != SectionSymbols)
                continue;
            for (std::uint32_t at = table.offset; at + 16 <= table.offset + table.size; at += 16) {
                if (Text(table.link, Read32(bytes, at)) == name)
                    return Read32(bytes, at + 4);
            }
        }
        throw std::runtime_error("the link has no symbol " + name);
    }
};

Elf ReadElf(const std::string& path)
{
    Elf elf{ReadFile(path), {}};
    const Bytes& b = elf.bytes;
    if (b.size() < 52 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F' || b[4] != 1)
        throw std::runtime_error(path + " is not a 32-bit ELF file");
    std::uint32_t table = Read32(b, 0x20);
    std::uint32_t entrySize = Read16(b, 0x2E);
    std::uint32_t count = Read16(b, 0x30);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t at = table + i * entrySize;
        elf.sections.push_back({"", Read32(b, at), Read32(b, at + 4), Read32(b, at + 8),
                                Read32(b, at + 12), Read32(b, at + 16), Read32(b, at + 20),
                                Read32(b, at + 24)});
    }
    std::uint32_t names = Read16(b, 0x32);
    for (Section& section : elf.sections)
        section.name = elf.Text(names, section.nameAt);
    return elf;
}

// --- 3. The OS/2 program ---------------------------------------------------

// The family-API calls in the order of the import slots (platform/os2/os2.h).
constexpr std::uint16_t Ordinals[] = {5, 49, 59, 70, 74, 83, 137, 138};
constexpr std::uint32_t FirstSlot = 4;
constexpr std::uint32_t SlotSize = 4;

struct Os2Program {
    Bytes code;
    Bytes data;
    std::uint32_t dataSize; // with the BSS, without the stack
    std::uint32_t entry;
    std::uint32_t stackSize;
};

Os2Program ReadOs2Program(const std::string& path)
{
    Elf elf = ReadElf(path);
    for (const Section& section : elf.sections) {
        bool segment = section.name == ".text" || section.name == ".data" || section.name == ".bss";
        if ((section.flags & SectionAllocated) != 0 && section.size != 0 && !segment)
            throw std::runtime_error("section " + section.name + " is in neither segment");
    }
    const Section& text = elf.Find(".text");
    const Section& data = elf.Find(".data");
    if (text.address != 0 || data.address != 0)
        throw std::runtime_error("code and data must each start at offset 0");
    Os2Program program{elf.Contents(text), elf.Contents(data), elf.Symbol("__bss_end"),
                       elf.Symbol("_start"), elf.Symbol("StackSize")};
    if (program.data.size() < FirstSlot + std::size(Ordinals) * SlotSize)
        throw std::runtime_error("the data segment has no room for the import slots");
    for (std::size_t i = 0; i < std::size(Ordinals); ++i) {
        std::uint32_t at = FirstSlot + static_cast<std::uint32_t>(i) * SlotSize;
        if (Read16(program.data, at) != 0xFFFF || Read16(program.data, at + 2) != 0)
            throw std::runtime_error("an import slot does not hold FFFFh:0, its chain's end");
    }
    if (program.code.empty() || program.code.size() > 0xFFFF ||
        program.dataSize < program.data.size() || program.dataSize + program.stackSize > 0xFFF0)
        throw std::runtime_error("code or data does not fit in its 64 KiB segment");
    return program;
}

// --- 4. The DOS part -------------------------------------------------------

constexpr std::size_t MzHeaderSize = 0x40;
constexpr std::uint32_t DosOrigin = 0x100; // after the program segment prefix

// The DOS program as DOS loads it: its image from offset 100h, and the
// memory it uses past the prefix (image, BSS and stack).
struct DosProgram {
    Bytes image;
    std::uint32_t memory;
};

DosProgram ReadDosProgram(const std::string& path)
{
    Elf elf = ReadElf(path);
    std::uint32_t end = elf.Symbol("__image_end");
    std::uint32_t top = elf.Symbol("__stack_top");
    if (end < DosOrigin || top < end || top > 0xFFFE)
        throw std::runtime_error("the DOS program does not fit in its 64 KiB segment");
    DosProgram program{Bytes(end - DosOrigin, 0), top - DosOrigin};
    for (const Section& section : elf.sections) {
        if ((section.flags & SectionAllocated) == 0 || section.type == SectionNoBits ||
            section.size == 0)
            continue;
        if (section.address < DosOrigin || section.address + section.size > end)
            throw std::runtime_error("section " + section.name + " lies outside the DOS image");
        Bytes contents = elf.Contents(section);
        std::copy(contents.begin(), contents.end(),
                  program.image.begin() + (section.address - DosOrigin));
    }
    return program;
}

// The MZ header and the DOS program after it, a tiny-model program: no
// relocations, CS = SS = the prefix's segment (FFF0h paragraphs from the
// load segment), IP = 100h, and the stack where the program's own start
// puts it, inside the memory that the minimum extra paragraphs ask for.
// Padded so that the NE part starts on a paragraph; DOS loads none of it.
Bytes DosPart(const DosProgram& program)
{
    Bytes part(MzHeaderSize, 0);
    part.insert(part.end(), program.image.begin(), program.image.end());
    auto loaded = static_cast<std::uint32_t>(part.size());
    auto extra = static_cast<std::uint32_t>(program.memory - program.image.size());
    PadTo(part, 16);
    constexpr std::uint32_t PrefixSegment = 0xFFF0;
    part[0] = 'M';
    part[1] = 'Z';
    Put16(part, 0x02, loaded % 512);
    Put16(part, 0x04, (loaded + 511) / 512);
    Put16(part, 0x08, MzHeaderSize / 16);
    Put16(part, 0x0A, (extra + 15) / 16);          // minimum extra: BSS and stack
    Put16(part, 0x0C, 0xFFFF);                     // maximum extra
    Put16(part, 0x0E, PrefixSegment);              // SS
    Put16(part, 0x10, DosOrigin + program.memory); // SP
    Put16(part, 0x14, DosOrigin);                  // IP
    Put16(part, 0x16, PrefixSegment);              // CS
    Put16(part, 0x18, MzHeaderSize);               // a new header follows
    return part;
}

// --- 5. The NE part --------------------------------------------------------

constexpr std::uint32_t NeHeaderSize = 0x40;
constexpr std::uint32_t AlignmentShift = 4;    // segments start on 16-byte boundaries
constexpr std::uint16_t CodeFlags = 0x0C00;    // ring 3 code
constexpr std::uint16_t DataFlags = 0x0D01;    // ring 3 data, relocation records follow
constexpr std::uint16_t ProgramFlags = 0x0202; // instance data, runs in a text window
constexpr std::uint8_t TargetOs2 = 1;
constexpr std::uint8_t FarPointer = 3;
constexpr std::uint8_t ImportByOrdinal = 1;
const std::string ModuleName = "ZORVELIN";
const std::string ImportedModule = "DOSCALLS";
const std::string Description = "ZORVELIN: switches a TALVORA installation between DOS and OS/2";

// The tables after the NE header, and where each starts relative to it.
struct Tables {
    Bytes bytes;
    std::uint32_t segments, residentNames, moduleReferences, importedNames, entries, entriesSize;
};

Tables MakeTables(const Os2Program& program, std::uint32_t codeAt, std::uint32_t dataAt)
{
    Tables t{};
    t.segments = NeHeaderSize;
    Bytes& b = t.bytes;
    auto segment = [&](std::uint32_t at, std::size_t length, std::uint16_t flags,
                       std::uint32_t size) {
        Append16(b, at >> AlignmentShift);
        Append16(b, static_cast<std::uint32_t>(length));
        Append16(b, flags);
        Append16(b, size);
    };
    segment(codeAt, program.code.size(), CodeFlags,
            static_cast<std::uint32_t>(program.code.size()));
    segment(dataAt, program.data.size(), DataFlags, program.dataSize);
    t.residentNames = NeHeaderSize + static_cast<std::uint32_t>(b.size());
    AppendName(b, ModuleName);
    Append16(b, 0);
    b.push_back(0);
    t.moduleReferences = NeHeaderSize + static_cast<std::uint32_t>(b.size());
    Append16(b, 1); // DOSCALLS, after the empty name at offset 0
    t.importedNames = NeHeaderSize + static_cast<std::uint32_t>(b.size());
    b.push_back(0);
    AppendName(b, ImportedModule);
    t.entries = NeHeaderSize + static_cast<std::uint32_t>(b.size());
    b.push_back(0); // no entry points: only the table's end
    t.entriesSize = 1;
    return t;
}

Bytes NonResidentNames()
{
    Bytes b;
    AppendName(b, Description);
    Append16(b, 0);
    b.push_back(0);
    return b;
}

Bytes Relocations()
{
    Bytes b;
    Append16(b, static_cast<std::uint32_t>(std::size(Ordinals)));
    for (std::size_t i = 0; i < std::size(Ordinals); ++i) {
        b.push_back(FarPointer);
        b.push_back(ImportByOrdinal);
        Append16(b, FirstSlot + static_cast<std::uint32_t>(i) * SlotSize);
        Append16(b, 1); // the first module reference: DOSCALLS
        Append16(b, Ordinals[i]);
    }
    return b;
}

Bytes NePart(const Os2Program& program, std::uint32_t at)
{
    // Where the parts go, from the file's start: header and tables, the
    // non-resident names, then the two segments, the data's records last.
    Tables sizing = MakeTables(program, 0, 0);
    Bytes names = NonResidentNames();
    std::uint32_t namesAt = at + NeHeaderSize + static_cast<std::uint32_t>(sizing.bytes.size());
    std::uint32_t alignment = 1U << AlignmentShift;
    auto align = [&](std::size_t offset) {
        return static_cast<std::uint32_t>((offset + alignment - 1) / alignment * alignment);
    };
    std::uint32_t codeAt = align(namesAt + names.size());
    std::uint32_t dataAt = align(codeAt + program.code.size());
    Tables tables = MakeTables(program, codeAt, dataAt);

    Bytes ne(NeHeaderSize, 0);
    ne[0] = 'N';
    ne[1] = 'E';
    ne[2] = 5; // linker version and revision
    ne[3] = 1;
    Put16(ne, 0x04, tables.entries);
    Put16(ne, 0x06, tables.entriesSize);
    Put16(ne, 0x0C, ProgramFlags);
    Put16(ne, 0x0E, 2); // the automatic data segment
    Put16(ne, 0x10, 0); // no local heap
    Put16(ne, 0x12, program.stackSize);
    Put16(ne, 0x14, program.entry);
    Put16(ne, 0x16, 1); // CS: the code segment
    Put16(ne, 0x18, 0); // SP 0: the top of the data segment and its stack
    Put16(ne, 0x1A, 2); // SS: the automatic data segment
    Put16(ne, 0x1C, 2);
    Put16(ne, 0x1E, 1);
    Put16(ne, 0x20, static_cast<std::uint32_t>(names.size()));
    Put16(ne, 0x22, tables.segments);
    Put16(ne, 0x24, tables.residentNames); // no resources
    Put16(ne, 0x26, tables.residentNames);
    Put16(ne, 0x28, tables.moduleReferences);
    Put16(ne, 0x2A, tables.importedNames);
    Put16(ne, 0x2C, namesAt & 0xFFFF);
    Put16(ne, 0x2E, namesAt >> 16);
    Put16(ne, 0x32, AlignmentShift);
    ne[0x36] = TargetOs2;

    ne.insert(ne.end(), tables.bytes.begin(), tables.bytes.end());
    ne.insert(ne.end(), names.begin(), names.end());
    auto place = [&](std::uint32_t offset, const Bytes& contents) {
        ne.resize(offset - at, 0);
        ne.insert(ne.end(), contents.begin(), contents.end());
    };
    place(codeAt, program.code);
    place(dataAt, program.data);
    Bytes records = Relocations();
    ne.insert(ne.end(), records.begin(), records.end());
    return ne;
}

// --- 6. Writing the file ---------------------------------------------------

// Written beside the target and renamed over it, so a failed run leaves
// the old file whole.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + temporary + " to " + path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: ne_writer OUTPUT OS2.ELF DOS.ELF\n");
        return 2;
    }
    try {
        Os2Program program = ReadOs2Program(argv[2]);
        Bytes file = DosPart(ReadDosProgram(argv[3]));
        constexpr std::uint32_t NewHeaderField = 0x3C;
        std::uint32_t neAt = static_cast<std::uint32_t>(file.size());
        Put16(file, NewHeaderField, neAt & 0xFFFF);
        Put16(file, NewHeaderField + 2, neAt >> 16);
        Bytes ne = NePart(program, neAt);
        file.insert(file.end(), ne.begin(), ne.end());
        WriteFile(argv[1], file);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ne_writer: %s\n", error.what());
        return 1;
    }
    return 0;
}

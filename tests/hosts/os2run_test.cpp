// SPDX-License-Identifier: MIT
// build/os2run on small NE programs made here: how it starts a program
// (registers, environment segment, command line), the calls it serves, and
// each file, import and run that it refuses with its own status.
#include "platform/command_string/command_line.h"
#include "tests/support/host_tree.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Hand-assembled 16-bit code and the NE file around it ---------------------

enum Ordinal : std::uint16_t {
    // These are the numbers the import records carry. A program made here names a call by module
    // and ordinal only, so a wrong number fails at load or reaches another call.
    Exit = 5,
    GetMachineMode = 49,
    Close = 59,
    Open = 70,
    Read = 137,
    Write = 138,
};

using Record = std::array<std::uint8_t, 8>;

// Lays out one 8-byte NE relocation record: the kind of place (3, a 16:16 far pointer), the kind
// of target (1 imports by ordinal, 2 by name), the place's offset in the segment, the module and
// the ordinal, low bytes first. The module counts from 1 in the module reference table, and just
// its low byte is kept.
Record ImportRecord(std::size_t offset, std::uint16_t ordinal, std::uint16_t module = 1,
                    std::uint8_t flags = 1)
{
    return {3,
            flags,
            static_cast<std::uint8_t>(offset),
            static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(module),
            0,
            static_cast<std::uint8_t>(ordinal),
            static_cast<std::uint8_t>(ordinal >> 8)};
}

// Machine code and the relocation records that belong to it, grown together. Each method appends
// and returns the object, so calls chain in the order the instructions run.
struct Code {
    Bytes bytes;
    std::vector<Record> records;

    Code& Op(std::initializer_list<std::uint8_t> op)
    {
        bytes.insert(bytes.end(), op);
        return *this;
    }
    // CALL FAR to DOSCALLS.ordinal, the pointer patched by the loader.
    Code& Call(std::uint16_t ordinal, std::uint16_t module = 1)
    {
        // The record is taken before the opcode goes in: the pointer starts one byte after 9Ah. In
        // Hello() the pushes fill 14 bytes, so the call sits at 14 and its record says 15. The
        // FFFFh in the operand ends the chain of places that share the record.
        records.push_back(ImportRecord(bytes.size() + 1, ordinal, module));
        return Op({0x9A, 0xFF, 0xFF, 0x00, 0x00});
    }
    Code& Push(std::uint16_t value)
    {
        return Op({0x68, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
    }
    Code& PushFar(std::uint16_t offset) // DS:offset
    {
        // The selector is pushed before the offset. The stack grows down, so the offset ends up at
        // the lower address, as a far pointer lies in memory.
        return Op({0x1E}).Push(offset);
    }
    Code& ExitWith(std::uint16_t status)
    {
        // DosExit(1, status). Arguments go on the stack from left to right, the order every call
        // in these programs follows.
        return Push(1).Push(status).Call(Exit);
    }
};

struct TestSegment {
    Bytes data;
    bool isData;
    std::uint16_t allocation; // 0: as long as the data
    std::vector<Record> records;
};

// What Build turns into a file. With sp left at 0 the loader chooses the stack pointer itself, the
// top of data plus stack: 100h + 100h = 200h, which StartsTheProgramAsOs2Does checks.
struct TestProgram {
    std::vector<TestSegment> segments;
    std::vector<std::string> modules = {"DOSCALLS"};
    std::uint16_t stack = 0x100;
    std::uint16_t sp = 0;
};

// A program of one code segment and an automatic data segment of 100h
// bytes (data at its start), 100h of stack above it.
TestProgram Program(const Code& code, const std::string& data = "")
{
    return {
        {{code.bytes, false, 0, code.records}, {Bytes(data.begin(), data.end()), true, 0x100, {}}}};
}

// Overwrites two bytes that must already exist, low byte first. Higher bits of the value are
// dropped, so a dword field written this way keeps its upper word as it was, zero in Build.
void Put16(Bytes& bytes, std::size_t at, std::size_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Append16(Bytes& bytes, std::size_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// NE tables hold names as a length byte and the characters, without a closing zero. One byte of
// length limits a name to 255 characters.
void AppendName(Bytes& bytes, const std::string& name)
{
    bytes.push_back(static_cast<std::uint8_t>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
}

constexpr std::size_t NeAt = 0x40;
// The segment table follows straight after the 40h bytes of the NE header, at 80h in the file.
constexpr std::size_t SegmentTableAt = NeAt + 0x40;
// Segment positions are stored in units of 1 << Shift, here 16 bytes.
constexpr unsigned Shift = 4;

// The NE file: MZ header, NE header, segment table, names, then each
// segment's data on a 16-byte sector and its relocation records.
Bytes Build(const TestProgram& program)
{
    // The headers and the segment table get their full size at once, zeroed, since their fields
    // are filled in later, when the places of the tables behind them are known.
    Bytes file(SegmentTableAt + 8 * program.segments.size(), 0);
    file[0] = 'M';
    file[1] = 'Z';
    Put16(file, 0x18, 0x40);
    Put16(file, 0x3C, NeAt);
    file[NeAt] = 'N';
    file[NeAt + 1] = 'E';

    std::size_t resident = file.size();
    // The resident name table: the module's name with ordinal 0, then a zero length that ends the
    // table.
    AppendName(file, "TEST");
    Append16(file, 0);
    file.push_back(0);
    std::size_t references = file.size();
    std::size_t names = references + 2 * program.modules.size();
    // Offsets count from the start of the imported names table, whose first byte is an empty name,
    // so the first module is at 1. With DOSCALLS and VIOCALLS the reference words are 1 and 10.
    std::size_t nameAt = 1;
    for (const std::string& module : program.modules) {
        Append16(file, nameAt);
        nameAt += 1 + module.size();
    }
    file.push_back(0);
    for (const std::string& module : program.modules)
        AppendName(file, module);
    std::size_t entries = file.size();
    // An entry table of one zero byte: the program exports nothing. Its length of 1 goes into
    // field 06h.
    file.push_back(0);
    std::size_t nonResident = file.size();
    AppendName(file, "test program");
    Append16(file, 0);
    file.push_back(0);

    std::uint16_t flags = 0x0202;
    // Pairs of header field and value. Table positions count from the NE header, except the
    // non-resident name table at 2Ch, which counts from the start of the file. The entry point is
    // segment 1 (16h) with its offset, at 14h, left at zero, so code starts at its first byte.
    const std::size_t fields[][2] = {
        {0x04, entries - NeAt},
        {0x06, 1},
        {0x0C, flags},
        {0x0E, 2},
        {0x12, program.stack},
        {0x16, 1},
        {0x18, program.sp},
        {0x1A, 2},
        {0x1C, program.segments.size()},
        {0x1E, program.modules.size()},
        {0x22, SegmentTableAt - NeAt},
        {0x24, resident - NeAt},
        {0x26, resident - NeAt},
        {0x28, references - NeAt},
        {0x2A, names - NeAt},
        {0x2C, nonResident},
        {0x32, Shift},
    };
    for (const auto& field : fields)
        Put16(file, NeAt + field[0], field[1]);
    // The length of the non-resident name table. It has to be taken here, while that table is
    // still the last thing in the file and before the segments are appended.
    Put16(file, NeAt + 0x20, file.size() - nonResident);
    file[NeAt + 0x36] = 1; // OS/2

    for (std::size_t i = 0; i < program.segments.size(); ++i) {
        const TestSegment& segment = program.segments[i];
        // Pads to the next sector, because the segment table can only point at multiples of 16.
        // With one module the tables end at 181, so the first segment starts at 192, sector 12.
        file.resize((file.size() + (1u << Shift) - 1) & ~((1u << Shift) - 1), 0);
        std::size_t entry = SegmentTableAt + 8 * i;
        // Sector 0 says that the file holds no data for the segment, as when Program is given no
        // data string.
        Put16(file, entry, segment.data.empty() ? 0 : file.size() >> Shift);
        Put16(file, entry + 2, segment.data.size());
        // Bit 0 marks a data segment, and 0100h says that relocation records follow the data. The
        // flag must agree with whether the count below is written.
        Put16(file, entry + 4,
              (segment.isData ? 0x0C01 : 0x0C00) | (segment.records.empty() ? 0 : 0x0100));
        Put16(file, entry + 6, segment.allocation != 0 ? segment.allocation : segment.data.size());
        file.insert(file.end(), segment.data.begin(), segment.data.end());
        if (segment.records.empty())
            continue;
        // The count and the records follow the last data byte directly, without padding.
        Append16(file, segment.records.size());
        for (const Record& record : segment.records)
            file.insert(file.end(), record.begin(), record.end());
    }
    return file;
}

// --- Running them --------------------------------------------------------------

struct Outcome {
    int status;
    std::string output;
    std::string errors;
};

class Os2Run : public ::testing::Test {
  protected:
    // Writes the file as PROG.EXE into the test's tree and runs os2run there. Given arguments
    // replace the default PROG.EXE, so they must name the program themselves.
    Outcome Run(const Bytes& file, const std::vector<std::string>& arguments = {},
                const std::vector<std::string>& environment = {})
    {
        tree.Write("PROG.EXE", std::string(file.begin(), file.end()));
        // The shell sends standard error to a file, to be read apart from the output. Its exec
        // makes the status the runner's own, and dropping PWD keeps the shell's variable out of
        // the environment segment, which one test compares byte for byte.
        std::vector<std::string> command = {
            "sh", "-c", "unset PWD; exec \"$0\" \"$@\" 2>stderr.txt", ZORVELIN_OS2RUN};
        if (arguments.empty())
            command.push_back("PROG.EXE");
        command.insert(command.end(), arguments.begin(), arguments.end());
        host::RunResult result = host::Spawn("/bin/sh", command, environment, tree.Root());
        return {result.status, result.output, tree.Read("stderr.txt")};
    }

    host::Tree tree;
};

// DosWrite(1, DS:offset, count, DS:40h).
Code& WriteOut(Code& code, std::uint16_t offset, std::uint16_t count)
{
    // The count of bytes written lands at DS:40h, so data that a program still needs must not lie
    // there.
    return code.Push(1).PushFar(offset).Push(count).PushFar(0x40).Call(Write);
}

Code Hello()
{
    Code code;
    WriteOut(code, 0, 14);
    return code.ExitWith(42);
}

TEST_F(Os2Run, RunsAProgramThatWritesALineAndEndsWithItsStatus)
{
    Outcome outcome = Run(Build(Program(Hello(), "hello, world\r\n")));
    EXPECT_EQ(outcome.output, "hello, world\r\n");
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.status, 42);
}

// Two DosWrite calls in one chain of places, and the data segment's
// selector from an internal reference: "hello" from DS, "world" from the
// selector that the loader put into MOV AX.
Code ChainAndSelector()
{
    Code code;
    code.Op({0xB8, 0xFF, 0xFF}); // MOV AX, selector of segment 2
    code.Push(1).Op({0x50}).Push(0).Push(5).PushFar(0x40).Call(Write);
    code.Push(1).PushFar(5).Push(5).PushFar(0x40).Call(Write);
    // Joins two records into one: the second call's record is removed and its offset is stored in
    // the first call's operand. Here the first pointer is at 18 and the second at 37, so the word
    // at 18 becomes 37, while the second keeps the FFFFh that ends the chain.
    Record second = code.records.back();
    code.records.pop_back();
    auto first = static_cast<std::size_t>(code.records.back()[2] | code.records.back()[3] << 8);
    code.bytes[first] = second[2]; // the first place leads to the second
    code.bytes[first + 1] = second[3];
    // Kind 2 is a selector alone and flags 0 an internal reference: the place at offset 1, the
    // operand of MOV AX, gets the selector of segment 2.
    code.records.push_back({2, 0, 1, 0, 2, 0, 0, 0});
    return code.ExitWith(7);
}

TEST_F(Os2Run, FollowsRelocationChainsAndInternalReferences)
{
    Outcome outcome = Run(Build(Program(ChainAndSelector(), "helloworld")));
    EXPECT_EQ(outcome.output, "helloworld");
    EXPECT_EQ(outcome.status, 7) << outcome.errors;
}

// The registers as the program found them (AX, BX, CX, SP, DS, SS, ES),
// then all of the environment segment, then its part from BX.
Code StartReport()
{
    // The seven stores come first, before any instruction or call changes a register. AX, the
    // environment's selector, and BX, the command line's offset in it, then move to SI and DI to
    // last through the calls.
    Code code;
    code.Op({0xA3, 0x00, 0x00})        // MOV [0], AX
        .Op({0x89, 0x1E, 0x02, 0x00})  // MOV [2], BX
        .Op({0x89, 0x0E, 0x04, 0x00})  // MOV [4], CX
        .Op({0x89, 0x26, 0x06, 0x00})  // MOV [6], SP
        .Op({0x8C, 0x1E, 0x08, 0x00})  // MOV [8], DS
        .Op({0x8C, 0x16, 0x0A, 0x00})  // MOV [0Ah], SS
        .Op({0x8C, 0x06, 0x0C, 0x00})  // MOV [0Ch], ES
        .Op({0x89, 0xC6, 0x89, 0xDF}); // MOV SI, AX; MOV DI, BX
    WriteOut(code, 0, 14);
    // LSL gives the segment's limit, the offset of its last byte, hence the INC to get its size.
    code.Op({0x0F, 0x03, 0xCE, 0x41}) // LSL CX, SI; INC CX
        .Push(1)
        .Op({0x56})
        .Push(0)
        .Op({0x51}) // 1, SI:0, CX
        .PushFar(0x40)
        .Call(Write);
    code.Op({0x0F, 0x03, 0xCE, 0x41, 0x29, 0xF9}) // LSL CX, SI; INC CX; SUB CX, DI
        .Push(1)
        .Op({0x56, 0x57, 0x51}) // 1, SI:DI, CX
        .PushFar(0x40)
        .Call(Write);
    return code.ExitWith(0);
}

std::uint16_t Word(const std::string& bytes, std::size_t at)
{
    // The casts through an unsigned byte keep a value of 80h or more from being sign-extended into
    // the high byte.
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

// Splits with the project's own SplitCommandLine. Arguments need a separator between them, so half
// the length and two more pointers are enough: "a b" has 3 characters, 2 arguments and 3 slots.
// The text buffer needs one byte beyond the line for the last closing zero.
std::vector<std::string> Split(const std::string& line)
{
    std::vector<char> store(line.size() + 1);
    std::vector<char*> pointers(line.size() / 2 + 2);
    int count = SplitCommandLine(line.c_str(), static_cast<unsigned>(line.size()), store.data(),
                                 static_cast<unsigned>(store.size()), pointers.data(),
                                 static_cast<int>(pointers.size()));
    return std::vector<std::string>(pointers.begin(), pointers.begin() + count);
}

TEST_F(Os2Run, StartsTheProgramAsOs2Does)
{
    const std::string path = (tree / "PROG.EXE").string();
    struct StartCase {
        std::vector<std::string> arguments; // after os2run
        std::string firstString;
        std::vector<std::string> split; // the argument string, split again
    };
    // Without --name the first string is the program as it was typed; with it, the given name,
    // even an empty one. The last case has spaces, a quote, trailing backslashes and an empty
    // argument, which must all survive the joining and splitting.
    const StartCase cases[] = {
        {{"PROG.EXE"}, "PROG.EXE", {}},
        {{path, "env\\system.ini"}, path, {"env\\system.ini"}},
        {{"--name", "", "PROG.EXE"}, "", {}},
        {{"--name", "c:\\zorvelin", "PROG.EXE", "a b", "x\"y\\", "", "z\\\\"},
         "c:\\zorvelin",
         {"a b", "x\"y\\", "", "z\\\\"}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.firstString);
        Outcome outcome = Run(Build(Program(StartReport())), c.arguments, {"A=1", "B=two"});
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        const std::string& out = outcome.output;
        EXPECT_EQ(Word(out, 4), 0x100) << "CX: the automatic data without the stack";
        EXPECT_EQ(Word(out, 6), 0x200) << "SP: the top of the automatic data segment";
        EXPECT_EQ(Word(out, 8), Word(out, 10)) << "DS is SS";
        EXPECT_EQ(Word(out, 12), 0) << "ES";

        // The whole segment, then its part from BX again.
        std::size_t bx = Word(out, 2);
        // The output is 14 bytes of registers, the segment of size S and its last S - BX bytes, so
        // S = (length - 14 + BX) / 2. With S = 40 and BX = 30 the output has 64 bytes, and (64 -
        // 14 + 30) / 2 = 40.
        std::size_t size = (out.size() - 14 + bx) / 2;
        std::string environment = out.substr(14, size);
        EXPECT_EQ(out.substr(14 + size), environment.substr(bx));
        // Before the command line come the variables, an empty string that ends them, and the
        // program's full path, however it was typed. The length 11 keeps the zeros inside the
        // literal.
        EXPECT_EQ(environment.substr(0, bx), std::string("A=1\0B=two\0\0", 11) + path + '\0');
        std::string commandLine = environment.substr(bx);
        ASSERT_EQ(commandLine.find('\0'), c.firstString.size());
        EXPECT_EQ(commandLine.substr(0, c.firstString.size()), c.firstString);
        std::string argumentString = commandLine.substr(c.firstString.size() + 1);
        // Guards the subtraction of 2 below, which would wrap on a shorter string.
        ASSERT_GE(argumentString.size(), 2u);
        EXPECT_EQ(argumentString.substr(argumentString.size() - 2), std::string("\0\0", 2));
        EXPECT_EQ(Split(argumentString.substr(0, argumentString.size() - 2)), c.split);
    }
}

// DosGetMachineMode into [0], then DosExit with that byte.
Code ModeReport()
{
    Code code;
    code.PushFar(0).Call(GetMachineMode);
    // AH still holds part of the call's return code, so it is cleared before AX becomes the exit
    // status.
    code.Op({0xA0, 0x00, 0x00, 0x30, 0xE4}) // MOV AL, [0]; XOR AH, AH
        .Push(1)
        .Op({0x50}) // PUSH AX
        .Call(Exit);
    return code;
}

TEST_F(Os2Run, AnswersTheMachineModeFromTheSetting)
{
    struct ModeCase {
        std::vector<std::string> environment;
        int status;
        std::string output;
    };
    // Unset means OS/2 mode, which gives 1. A refused setting, by wrong case or empty, also ends
    // with 1, so the message on standard output is what tells the two apart.
    const ModeCase cases[] = {
        {{}, 1, ""},
        {{"ZORVELIN_MODE=os2"}, 1, ""},
        {{"ZORVELIN_MODE=dos"}, 0, ""},
        {{"ZORVELIN_MODE=DOS"}, 1, "ZORVELIN_MODE must be dos or os2\r\n"},
        {{"ZORVELIN_MODE="}, 1, "ZORVELIN_MODE must be dos or os2\r\n"},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.environment.empty() ? "(unset)" : c.environment[0]);
        Outcome outcome = Run(Build(Program(ModeReport())), {}, c.environment);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.errors, "");
    }
}

// Opens the file named at [10h], ending with DosOpen's code if that fails;
// else copies up to 64 bytes of it to standard output and closes it.
Code Cat()
{
    Code code;
    // DosOpen's arguments: the name, the places for handle (40h) and action (42h), a size of 0 as
    // two words, attribute 0, open only if the file exists, read-only access that denies others
    // nothing, and a reserved double word.
    code.PushFar(0x10).PushFar(0x40).PushFar(0x42);
    code.Push(0).Push(0).Push(0).Push(0x0001).Push(0x0040).Push(0).Push(0).Call(Open);
    // The jump distance of 9 is the length of the exit sequence: 3 for the push, 1 for PUSH AX and
    // 5 for the call. It must change with that code.
    code.Op({0x85, 0xC0, 0x74, 0x09}) // TEST AX, AX; JZ over the exit
        .Push(1)
        .Op({0x50}) // PUSH AX
        .Call(Exit);
    code.Op({0xFF, 0x36, 0x40, 0x00}) // PUSH [40h]: the handle
        .PushFar(0x80)
        .Push(64)
        .PushFar(0x44)
        .Call(Read);
    // Writes as many bytes as DosRead stored at 44h, not the 64 asked for.
    code.Push(1).PushFar(0x80).Op({0xFF, 0x36, 0x44, 0x00}).PushFar(0x46).Call(Write);
    code.Op({0xFF, 0x36, 0x40, 0x00}).Call(Close);
    return code.ExitWith(0);
}

TEST_F(Os2Run, ServesTheFileCallsThroughThisHostsLayer)
{
    // Sixteen zeros put the name at 10h, where Cat looks for it. It has no closing zero of its own
    // and relies on the rest of the segment being zero.
    const std::string name = std::string(16, '\0') + "SUB\\IN.TXT";
    tree.Write("sub/in.txt", "text\nof the file\n");
    Outcome found = Run(Build(Program(Cat(), name)));
    EXPECT_EQ(found.output, "text\nof the file\n");
    EXPECT_EQ(found.status, 0) << found.errors;

    tree.Write("sub/in.txt", "");
    // Just the file goes and its folder stays, so the code is 2 for the file and not 3 for the
    // path.
    std::filesystem::remove(tree / "sub/in.txt");
    Outcome missing = Run(Build(Program(Cat(), name)));
    EXPECT_EQ(missing.output, "");
    EXPECT_EQ(missing.status, 2) << "ERROR_FILE_NOT_FOUND";
}

// --- What the runner refuses ------------------------------------------------------

struct RefusedCase {
    const char* what;
    Bytes file;
    int status;
    std::string error; // a part of the one line on standard error
};

// Patches a copy in place; the length stays the same, so the bytes must fit inside the file.
Bytes Changed(Bytes file, std::size_t at, std::initializer_list<std::uint8_t> bytes)
{
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    return file;
}

TestProgram WithModules(TestProgram program, std::vector<std::string> modules)
{
    program.modules = std::move(modules);
    return program;
}

TestProgram WithRecord(TestProgram program, Record record)
{
    // Segment 0 in this list is the code, segment 1 to the loader.
    program.segments[0].records.push_back(record);
    return program;
}

// Code that ends in HLT, so that a program that should have stopped
// before it is seen to run on (HLT faults at ring 3).
Code Ops(std::initializer_list<std::uint8_t> op)
{
    Code code;
    return code.Op(op).Op({0xF4});
}

std::vector<RefusedCase> RefusedCases()
{
    const Bytes hello = Build(Program(Hello(), "hello, world\r\n"));
    Code unknownOrdinal;
    unknownOrdinal.Call(99);
    Code otherModule;
    otherModule.Call(Exit, 2);
    Code tooLong;
    // 10h + 1F1h = 201h, one byte more than the 200h of data and stack, so this is the smallest
    // count that must be refused.
    WriteOut(tooLong, 0x10, 0x1F1);
    // Status 70 is for a file refused at load, 71 for a processor fault, 72 for too many
    // instructions and 73 for a bad buffer in a call. Fault addresses follow from the code: the
    // jump EB 10 ends at 2 and goes 10h further, to 12h, while the code with its HLT is 3 bytes
    // long, limit 2. Cutting 20 bytes takes the 14 of data and 6 of the code's relocation records,
    // so that case names no segment.
    return {
        {"an MZ signature", Changed(hello, 0, {'Z', 'M'}), 70, "PROG.EXE: no MZ header"},
        {"an NE signature", Changed(hello, NeAt, {'L', 'E'}), 70, "no NE header at 00000040h"},
        {"a new header past the end", Changed(hello, 0x3C, {0, 0, 1, 0}), 70,
         "the NE header lies past the end of the file"},
        {"a segment past the end", Changed(hello, SegmentTableAt + 8, {0xFF, 0x0F}), 70,
         "segment 2 lies past the end of the file"},
        {"a file cut short", Bytes(hello.begin(), hello.end() - 20), 70,
         "lies past the end of the file"},
        {"an unknown ordinal", Build(Program(unknownOrdinal)), 70,
         "imports DOSCALLS.99, which the runner does not serve"},
        {"an unknown module", Build(WithModules(Program(otherModule), {"DOSCALLS", "VIOCALLS"})),
         70, "imports module VIOCALLS: only DOSCALLS is served"},
        {"an import by name", Build(WithRecord(Program(Hello()), ImportRecord(0, 0, 1, 2))), 70,
         "imports by name"},
        {"a relocation past its segment",
         Build(WithRecord(Program(Hello()), ImportRecord(Hello().bytes.size() - 2, Exit))), 70,
         "past the end of its segment"},
        {"a processor fault", Build(Program(Ops({0x90, 0xFA}))), 71,
         "processor fault: general protection fault (trap 0Dh) at 001B:0001"},
        {"a division by zero", Build(Program(Ops({0x31, 0xC9, 0xF7, 0xF1}))), 71,
         "processor fault: divide error (trap 00h) at 001B:0002"},
        {"a read past the end of a segment", Build(Program(Ops({0x90, 0xA1, 0x00, 0x02}))), 71,
         "at 001B:0001: read at offset 0200h of segment 0023, whose limit is 01FFh"},
        {"a write past the end of a segment",
         Build(Program(Ops({0xC7, 0x06, 0x00, 0x20, 0x01, 0x00}))), 71,
         "at 001B:0000: write at offset 2000h of segment 0023, whose limit is 01FFh"},
        {"a write to the code segment", Build(Program(Ops({0x2E, 0xC6, 0x06, 0x01, 0x00, 0x90}))),
         71, "at 001B:0000: write to a code segment at offset 0001h of segment 001B"},
        {"a jump past the end of the code", Build(Program(Ops({0xEB, 0x10}))), 71,
         "instruction fetch at offset 0012h of segment 001B, whose limit is 0002h"},
        {"a buffer past the end of its segment", Build(Program(tooLong)), 73,
         "DosWrite: the 497 bytes at 0023:0010 run past the end of their segment"},
        {"a runaway", Build(Program(Ops({0xEB, 0xFE}))), 72,
         "no end after 20000000 instructions, at 001B:0000"},
    };
}

TEST_F(Os2Run, RefusesWhatOs2WouldRefuseWithItsOwnStatus)
{
    for (const RefusedCase& c : RefusedCases()) {
        SCOPED_TRACE(c.what);
        Outcome outcome = Run(c.file);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, "");
        EXPECT_NE(outcome.errors.find(c.error), std::string::npos) << outcome.errors;
        EXPECT_EQ(outcome.errors.rfind("os2run: ", 0), 0u) << outcome.errors;
        // The first newline is the last character. Empty text would pass this comparison, as both
        // sides wrap to the same value, but the prefix check before it fails then.
        EXPECT_EQ(outcome.errors.find('\n'), outcome.errors.size() - 1) << "one line";
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// ZORVELIN.EXE as two independent readers of the format see it: libmagic's
// file and winedump. What they must find is what the OS/2 loader relies
// on: an NE program for OS/2, two segments of which the second is the
// automatic data segment, and imports of nothing but the eight DOSCALLS
// ordinals the program calls. And what DOS relies on: an MZ header whose
// load image is the DOS program and ends before the NE part.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string OutputOf(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, got);
    pclose(pipe);
    return output;
}

std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

std::string ReadProgram()
{
    std::ifstream in(ZORVELIN_OS2_PROGRAM, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned Word(const std::string& bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes.at(at)) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at + 1))) << 8;
}

// The new header's offset, from the MZ header.
std::size_t NeOffset(const std::string& bytes)
{
    return Word(bytes, 0x3C) | static_cast<std::size_t>(Word(bytes, 0x3E)) << 16;
}

// What winedump says of each segment: its flags line, by number.
std::map<int, std::string> SegmentFlags(const std::string& dump)
{
    std::map<int, std::string> flags;
    const std::regex line(R"(Segment (\d+):\n(?:  .*\n)*?  Flags: +([^\n]*))");
    for (std::sregex_iterator at(dump.begin(), dump.end(), line), end; at != end; ++at)
        flags[std::stoi((*at)[1])] = (*at)[2];
    return flags;
}

TEST(Os2Structure, FileNamesItAnNeProgramForOs2)
{
    std::string output = OutputOf(Quoted(ZORVELIN_FILE) + " -b " + Quoted(ZORVELIN_OS2_PROGRAM));
    EXPECT_NE(output.find("MS-DOS executable, NE for OS/2"), std::string::npos) << output;
}

TEST(Os2Structure, WinedumpShowsTwoSegmentsTheSecondTheAutomaticData)
{
    std::string dump =
        OutputOf(Quoted(ZORVELIN_WINEDUMP) + " dump -x " + Quoted(ZORVELIN_OS2_PROGRAM));
    EXPECT_NE(dump.find("Number of segments:  2\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Auto data segment:   2\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Exe type:            1\n"), std::string::npos) << dump; // OS/2
    std::map<int, std::string> flags = SegmentFlags(dump);
    ASSERT_EQ(flags.size(), 2U) << dump;
    EXPECT_EQ(flags[1].find("DATA"), std::string::npos) << flags[1];
    EXPECT_NE(flags[2].find("(DATA"), std::string::npos) << flags[2];
}

TEST(Os2Structure, ImportsOnlyTheEightDoscallsOrdinals)
{
    std::string dump =
        OutputOf(Quoted(ZORVELIN_WINEDUMP) + " dump -x " + Quoted(ZORVELIN_OS2_PROGRAM));
    // Every relocation record winedump lists, whatever its kind: the
    // numbered lines after each segment's "Relocations:".
    const std::regex record(R"( +\d+: (.*))");
    std::multiset<std::string> imports;
    std::istringstream lines(dump);
    bool inRecords = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line == "  Relocations:")
            inRecords = true;
        else if (inRecords && std::regex_match(line, match, record))
            imports.insert(match[1]);
        else
            inRecords = false;
    }
    const std::multiset<std::string> expected = {"ptr32 = DOSCALLS.5",   "ptr32 = DOSCALLS.49",
                                                 "ptr32 = DOSCALLS.59",  "ptr32 = DOSCALLS.70",
                                                 "ptr32 = DOSCALLS.74",  "ptr32 = DOSCALLS.83",
                                                 "ptr32 = DOSCALLS.137", "ptr32 = DOSCALLS.138"};
    EXPECT_EQ(imports, expected) << dump;
}

TEST(Os2Structure, NePartFitsIn16KiBAndTheWholeFileIn24KiB)
{
    std::string bytes = ReadProgram();
    ASSERT_GT(bytes.size(), 0x40U);
    std::size_t ne = NeOffset(bytes);
    ASSERT_LT(ne, bytes.size());
    EXPECT_EQ(bytes.substr(ne, 2), "NE");
    EXPECT_LE(bytes.size() - ne, 16U * 1024);
    EXPECT_LE(bytes.size(), 24U * 1024);
}

// The bytes DOS loads, header included, from the MZ header's page count
// and the bytes used in the last page.
std::size_t DosLoadEnd(const std::string& bytes)
{
    std::size_t pages = Word(bytes, 0x04);
    std::size_t last = Word(bytes, 0x02);
    return pages * 512 - (last == 0 ? 0 : 512 - last);
}

TEST(Os2Structure, DosLoadsItsPartAndNothingOfTheNePart)
{
    std::string bytes = ReadProgram();
    ASSERT_GT(bytes.size(), 0x40U);
    EXPECT_EQ(bytes.substr(0, 2), "MZ");
    EXPECT_GE(Word(bytes, 0x18), 0x40U); // a new header follows
    EXPECT_EQ(Word(bytes, 0x06), 0U);    // no relocations: a tiny-model program
    EXPECT_LE(DosLoadEnd(bytes), NeOffset(bytes));
}

#ifdef ZORVELIN_DOS_PROGRAM
// Its DOS part is ZORVELIN.COM byte for byte, after the header.
TEST(Os2Structure, DosPartIsTheDosProgram)
{
    std::string bytes = ReadProgram();
    std::ifstream in(ZORVELIN_DOS_PROGRAM, std::ios::binary);
    const std::string com{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t header = Word(bytes, 0x08) * std::size_t{16};
    ASSERT_FALSE(com.empty());
    EXPECT_EQ(DosLoadEnd(bytes) - header, com.size());
    EXPECT_TRUE(bytes.compare(header, com.size(), com) == 0);
}
#endif

} // namespace

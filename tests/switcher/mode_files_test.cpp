// SPDX-License-Identifier: MIT
// The mode-file copy through the test platform: the chunks of the copy
// loop and its failing calls. Faults at every call of a whole run are in
// fault_walk_test.cpp.
#include "switcher/switcher.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> Arguments = {"zorvelin", "c:\\env\\system.ini"};

std::string Target(const std::string& name)
{
    return "C:\\ENV\\SYSTEM\\" + name;
}

std::string Source(const std::string& system, const std::string& name)
{
    return "C:\\ENV\\SYSTEM\\" + system + "\\" + name;
}

// The calls of the copy of gdi.exe, from the open of its source to the
// close of its target.
std::vector<std::string> CallsOfFirstCopy(const fake::Platform& platform)
{
    auto from = platform.calls.begin();
    while (*from != "DosOpen " + Source("OS2", "gdi.exe"))
        ++from;
    auto to = from;
    while (*to != "DosClose " + Target("gdi.exe"))
        ++to;
    return {from, to + 1};
}

TEST(CopyModeFile, CopiesInChunksUntilAShortOne)
{
    struct SizeCase {
        std::size_t size;
        std::vector<std::size_t> reads; // bytes each read delivers
    };
    const SizeCase cases[] = {
        {0, {0}},
        {1, {1}},
        {16383, {16383}},
        {16384, {16384, 0}},
        {20000, {16384, 3616}},
        {32768, {16384, 16384, 0}},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        fake::Platform platform = fake::Installation(1);
        std::string data;
        for (std::size_t i = 0; i < c.size; ++i)
            data += static_cast<char>(i * 7 % 251);
        platform.files[Source("OS2", "gdi.exe")].data = data;
        ASSERT_EQ(fake::Run(platform, Arguments).status, 0);

        std::vector<std::string> expected = {
            "DosOpen " + Source("OS2", "gdi.exe"),
            "DosOpen " + Target("gdi.exe"),
            "DosSetFileInfo " + Target("gdi.exe"),
        };
        for (std::size_t got : c.reads) {
            expected.push_back("DosRead 16384 -> " + std::to_string(got));
            expected.push_back("DosWrite " + std::to_string(got) + " -> " + std::to_string(got));
        }
        expected.push_back("DosClose " + Source("OS2", "gdi.exe"));
        expected.push_back("DosClose " + Target("gdi.exe"));
        EXPECT_EQ(CallsOfFirstCopy(platform), expected);
        EXPECT_EQ(platform.files[Target("gdi.exe")].data, data);
    }
}

TEST(CopyModeFile, ReportsAFailedReadOrWriteAndGoesOn)
{
    struct FaultCase {
        const char* name;
        bool sticky;
        fake::Fault fault;
        int failedCall; // counted from the open of the gdi.exe source
        std::string message;
    };
    const FaultCase cases[] = {
        {"first read", false, fake::Fault::Error, 5,
         "Can't read " + Source("OS2", "gdi.exe") + " - 30\n"},
        {"every read from the second", true, fake::Fault::Error, 7,
         "Can't read " + Source("OS2", "gdi.exe") + " - 30\n"},
        {"write", false, fake::Fault::Error, 6, "Can't write " + Target("gdi.exe") + " - 29\n"},
        {"short write", false, fake::Fault::ShortWrite, 6,
         "Can't write " + Target("gdi.exe") + " - 112\n"},
        {"close of the target", false, fake::Fault::Error, 10,
         "Can't write " + Target("gdi.exe") + " - 29\n"},
        // A read that delivers less than the file holds ends the loop as the
        // end of the file would; the size of the source tells them apart.
        {"short read", false, fake::Fault::ShortRead, 5,
         "Can't read " + Source("OS2", "gdi.exe") + " - 30\n"},
        {"short second read", false, fake::Fault::ShortRead, 7,
         "Can't read " + Source("OS2", "gdi.exe") + " - 30\n"},
        // Without its stamps and size the source is not copied.
        {"query of the source", false, fake::Fault::Error, 2,
         "Can't read " + Source("OS2", "gdi.exe") + " - 6\n"},
        {"stamps of the target", false, fake::Fault::Error, 4,
         "Can't set the stamps of " + Target("gdi.exe") + " - 5\n"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Platform platform = fake::Installation(1);
        platform.files[Source("OS2", "gdi.exe")].data = std::string(20000, 'g');
        // Eight calls switch SYSTEM.INI: open, query, read, close, open, set,
        // write, close.
        platform.failAt = 8 + c.failedCall;
        platform.sticky = c.sticky;
        platform.fault = c.fault;
        fake::RunResult result = fake::Run(platform, Arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(fake::OpenHandles(), 0U);
        ASSERT_EQ(result.output.substr(0, 35), "Setting C:\\ENV\\SYSTEM.INI for OS/2\n");
        std::string rest = result.output.substr(35);
        EXPECT_EQ(rest.substr(0, c.message.size()), c.message);
        if (!c.sticky) {
            EXPECT_EQ(rest, c.message);
            EXPECT_EQ(platform.files[Target("user.exe")].data, "OS2 user.exe");
            EXPECT_EQ(platform.files[Target("mouse.drv")].data, "OS2 mouse.drv");
        }
    }
}

} // namespace

namespace {

TEST(CopyModeFiles, AModeFolderThatWouldNotFitIsReportedForEachFile)
{
    // 127 characters: the cut leaves 123, and "\OS2\" with its NUL needs 6.
    const std::string dir(117, 'D');
    fake::Platform platform;
    platform.files[dir + "SYSTEM.INI"].data = "display.drv=a\ndisplay.drv=b\n";
    fake::RunResult result = fake::Run(platform, {"zorvelin", dir + "system.ini"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, dir + "SYSTEM\\OS2\\gdi.exe: path too long\n" + dir +
                                 "SYSTEM\\OS2\\user.exe: path too long\n" + dir +
                                 "SYSTEM\\OS2\\mouse.drv: path too long\n");
    EXPECT_EQ(platform.calls.size(), 3U); // SYSTEM.INI's open, read and close only
}

} // namespace

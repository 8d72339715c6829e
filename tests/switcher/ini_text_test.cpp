// SPDX-License-Identifier: MIT
// Loading SYSTEM.INI and writing it back: the order of the calls, the
// stamps, a file longer than the text, and every failure of the calls.
#include "switcher/switcher.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string Ini = "C:\\ENV\\SYSTEM.INI";
const std::vector<std::string> Arguments = {"zorvelin", "c:\\env\\system.ini"};
const std::string ForOs2 = "Setting C:\\ENV\\SYSTEM.INI for OS/2\n";
const std::string Switched = "[boot]\r\ndisplay.dos=vga.drv\r\n[os2]\r\ndisplay.drv=os2vga.drv\r\n";

TEST(IniText, IsRewrittenWithItsStampsSetBeforeTheData)
{
    fake::Platform platform = fake::Installation(1);
    FILESTATUS stamps = platform.files[Ini].status;
    fake::RunResult result = fake::Run(platform, Arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, ForOs2);
    EXPECT_EQ(platform.files[Ini].data, Switched);
    EXPECT_EQ(platform.files[Ini].status.fdateLastWrite, stamps.fdateLastWrite);
    EXPECT_EQ(platform.files[Ini].status.ftimeLastWrite, stamps.ftimeLastWrite);
    const std::string size = std::to_string(Switched.size());
    const std::vector<std::string> expected = {
        "DosOpen " + Ini,  "DosRead 16384 -> " + size, "DosClose " + Ini,
        "DosOpen " + Ini,  "DosSetFileInfo " + Ini,    "DosWrite " + size + " -> " + size,
        "DosClose " + Ini,
    };
    EXPECT_EQ(std::vector<std::string>(platform.calls.begin(), platform.calls.begin() + 7),
              expected);
}

TEST(IniText, AFileLongerThanTheTextKeepsEveryByteBeyondIt)
{
    for (std::size_t size : {std::size_t{16384}, std::size_t{16385}, std::size_t{40000}}) {
        SCOPED_TRACE(size);
        fake::Platform platform = fake::Installation(1);
        std::string& data = platform.files[Ini].data;
        std::string tail;
        for (std::size_t i = 0; data.size() + tail.size() < size; ++i)
            tail += static_cast<char>('a' + i % 26);
        data += tail;
        EXPECT_EQ(fake::Run(platform, Arguments).status, 0);
        EXPECT_EQ(platform.files[Ini].data, Switched + tail);
    }
}

// What a run leaves in SYSTEM.INI: its old bytes, the switched ones, or
// either, reported.
enum class Left { Old, New, Unknown };

struct FaultCase {
    int failAt; // which file call fails: 1 opens SYSTEM.INI, 5 opens it again
    fake::Fault fault;
    bool sticky; // and every call after it
    int status;
    std::string output;
    Left left;
};

TEST(IniText, EveryFailedCallIsReportedOrHarmless)
{
    const std::string cantWrite = ForOs2 + "Can't write " + Ini + " - ";
    const std::string cantPutBack = "Can't put back the old bytes of " + Ini + " - ";
    const FaultCase cases[] = {
        {1, fake::Fault::Error, false, 1, Ini + ": file not found\n", Left::Old},
        // Without its stamps and size the file is not switched.
        {2, fake::Fault::Error, false, 1, "Can't read " + Ini + " - 6\n", Left::Old},
        {3, fake::Fault::Error, false, 1, "Can't read " + Ini + " - 30\n", Left::Old},
        // Half the file: writing it back would cut the file.
        {3, fake::Fault::ShortRead, false, 1, "Can't read " + Ini + " - 30\n", Left::Old},
        {4, fake::Fault::Error, false, 0, ForOs2, Left::New},
        {5, fake::Fault::Error, false, 1, ForOs2 + "Can't open " + Ini + " - 5\n", Left::Old},
        {6, fake::Fault::Error, false, 0, ForOs2 + "Can't set the stamps of " + Ini + " - 5\n",
         Left::New},
        // A failed write, a short one or a failed close: the old bytes go
        // back over the half that was written, or over the whole text.
        {7, fake::Fault::Error, false, 1, cantWrite + "29\n", Left::Old},
        {7, fake::Fault::ShortWrite, false, 1, cantWrite + "112\n", Left::Old},
        // Switched bytes written, and a count of none: they go back all the same.
        {7, fake::Fault::Uncounted, false, 1, cantWrite + "29\n", Left::Old},
        {8, fake::Fault::Error, false, 1, cantWrite + "29\n", Left::Old},
        // The old bytes cannot go back either: both are said.
        {7, fake::Fault::Error, true, 1, cantWrite + "29\n" + cantPutBack + "5\n", Left::Unknown},
        {8, fake::Fault::Error, true, 1, cantWrite + "29\n" + cantPutBack + "5\n", Left::New},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.failAt) + (c.sticky ? " on" : ""));
        fake::Platform platform = fake::Installation(1);
        std::string original = platform.files[Ini].data;
        platform.failAt = c.failAt;
        platform.fault = c.fault;
        platform.sticky = c.sticky;
        fake::RunResult result = fake::Run(platform, Arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
        const std::string& data = platform.files[Ini].data;
        EXPECT_EQ(data.size(), original.size()); // never cut, never grown
        if (c.left == Left::Old) {
            EXPECT_EQ(data, original);
        } else if (c.left == Left::New) {
            EXPECT_EQ(data, Switched);
        }
        // A fatal error ends the run before the first copy.
        bool copied = platform.files["C:\\ENV\\SYSTEM\\gdi.exe"].data == "OS2 gdi.exe";
        EXPECT_EQ(copied, c.status == 0);
    }
}

} // namespace

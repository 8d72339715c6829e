// Loading SYSTEM.INI and writing it back: the order of the calls, the
// stamps, a file longer than the image, and every failure of the calls.
#include "switcher/switcher.h"
#include "tests/fake_platform.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string Ini = "C:\\ENV\\SYSTEM.INI";
const std::vector<std::string> Arguments = {"zorvelin", "c:\\env\\system.ini"};
const std::string ForOs2 = "Setting C:\\ENV\\SYSTEM.INI for OS/2\n";
const std::string Switched = "[boot]\r\ndisplay.dos=vga.drv\r\n[os2]\r\ndisplay.drv=os2vga.drv\r\n";

TEST(IniImage, IsRewrittenWithItsStampsSetBeforeTheData)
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

TEST(IniImage, AFileLongerThanTheImageKeepsEveryByteBeyondIt)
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

struct FaultCase {
    int failAt; // which file call fails: 1 opens SYSTEM.INI, 5 opens it again
    fake::Fault fault;
    int status;
    std::string output;
    bool rewritten;
};

TEST(IniImage, EveryFailedCallIsReportedOrHarmless)
{
    const FaultCase cases[] = {
        {1, fake::Fault::Error, 1, Ini + ": file not found\n", false},
        // Without its stamps and size the file is not switched.
        {2, fake::Fault::Error, 1, "Can't read " + Ini + " - 6\n", false},
        {3, fake::Fault::Error, 1, "Can't read " + Ini + " - 30\n", false},
        // Half the file: writing it back would cut the file.
        {3, fake::Fault::ShortRead, 1, "Can't read " + Ini + " - 30\n", false},
        {4, fake::Fault::Error, 0, ForOs2, true},
        {5, fake::Fault::Error, 1, ForOs2 + "Can't open " + Ini + " - 5\n", false},
        {6, fake::Fault::Error, 0, ForOs2 + "Can't set the stamps of " + Ini + " - 5\n", true},
        {7, fake::Fault::Error, 1, ForOs2 + "Can't write " + Ini + " - 29\n", false},
        {7, fake::Fault::ShortWrite, 1, ForOs2 + "Can't write " + Ini + " - 112\n", false},
        {8, fake::Fault::Error, 1, ForOs2 + "Can't write " + Ini + " - 29\n", true},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.failAt);
        fake::Platform platform = fake::Installation(1);
        std::string original = platform.files[Ini].data;
        platform.failAt = c.failAt;
        platform.fault = c.fault;
        fake::RunResult result = fake::Run(platform, Arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
        // A failed write leaves what it wrote; every other failure leaves
        // the file switched or untouched.
        if (c.rewritten) {
            EXPECT_EQ(platform.files[Ini].data, Switched);
        } else if (c.failAt != 7) {
            EXPECT_EQ(platform.files[Ini].data, original);
        }
        // A fatal error ends the run before the first copy.
        bool copied = platform.files["C:\\ENV\\SYSTEM\\gdi.exe"].data == "OS2 gdi.exe";
        EXPECT_EQ(copied, c.status == 0);
    }
}

} // namespace

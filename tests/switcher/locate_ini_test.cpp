// SPDX-License-Identifier: MIT
// Where SYSTEM.INI is looked for: from argument 0 or the one argument,
// and what is refused before anything is opened.
#include "switcher/switcher.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string Usage = "Usage: zorvelin [path\\system.ini]\n"
                          "       Changes SYSTEM.INI to use the appropriate display driver\n"
                          "       and copies appropriate files for DOS or OS/2.\n"
                          "       NOTE: The path is only needed if running in DOS from\n"
                          "             a different directory.\n";

struct LocateCase {
    std::vector<std::string> arguments;
    std::string iniPath; // the file the run opens first; empty: none opened
    std::string output;  // what the run prints, when nothing is opened
};

TEST(LocateIni, FindsTheFileOrRefusesBeforeOpeningAnything)
{
    const std::string x116(116, 'x');
    const std::string X116(116, 'X');
    const LocateCase cases[] = {
        {{"c:\\env\\zorvelin.exe"}, "C:\\ENV\\SYSTEM.INI", ""},
        {{"C:\\ZORVELIN\\ZORVELIN.EXE"}, "C:\\SYSTEM.INI", ""},
        {{"zorvelin"}, "SYSTEM.INI", ""},
        {{"any", "c:\\env\\system.ini"}, "C:\\ENV\\SYSTEM.INI", ""},
        {{"any", "SYSTEM.INI"}, "SYSTEM.INI", ""},
        {{"any", "C:\\ENV\\SYSTEM.INI.OLD"}, "C:\\ENV\\SYSTEM.INI.OLD", ""},
        // 127 characters fit, and so does SYSTEM.INI in place of the name.
        {{"any", x116 + "system.ini!"}, X116 + "SYSTEM.INI!", ""},
        {{x116 + "zorvelin"}, X116 + "SYSTEM.INI", ""},
        {{"any", "C:\\ENV\\OTHER.INI"}, "", Usage},
        {{"any", "C:\\ENV\\SYSTEM.INI", "C:\\ENV\\SYSTEM.INI"}, "", Usage},
        {{"C:\\BIN\\SWITCH.EXE"}, "", Usage},
        {{}, "", Usage},
        {{"any", x116 + "system.ini!!"}, "", x116 + "system.ini!!: path too long\n"},
        {{x116 + "xxzorvelin"}, "", x116 + "xxzorvelin: path too long\n"},
        {{x116 + "x\\zorvelin.exe"}, "", x116 + "x\\zorvelin.exe: path too long\n"},
    };
    for (const LocateCase& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.back());
        fake::Platform platform;
        fake::RunResult result = fake::Run(platform, c.arguments);
        if (c.iniPath.empty()) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, c.output);
            EXPECT_TRUE(platform.calls.empty());
        } else {
            ASSERT_FALSE(platform.calls.empty());
            EXPECT_EQ(platform.calls.front(), "DosOpen " + c.iniPath);
        }
    }
}

} // namespace

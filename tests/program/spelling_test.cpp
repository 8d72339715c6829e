// SPDX-License-Identifier: MIT
// The built program on a case-sensitive host where names exist in more than
// one case: the user's own spelling of each name wins where it exists, and
// the installation's folders and files follow the installation as found.
#include "tests/support/host_tree.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Spelling, TheUsersOwnSpellingWinsWhereItExists)
{
    struct SpellingCase {
        const char* argument;
        const char* output;
        const char* switched;  // the installation switched
        const char* untouched; // the other one, left as it was
    };
    // Every case has two installations, x/b and x/B.
    const SpellingCase cases[] = {
        {"x/b/SYSTEM.INI", "Setting X/B/SYSTEM.INI for OS/2\n", "x/b", "x/B"},
        {"x/B/system.ini", "Setting X/B/SYSTEM.INI for OS/2\n", "x/B", "x/b"},
        {"X/b/SYSTEM.INI", "Setting X/B/SYSTEM.INI for OS/2\n", "x/b", "x/B"},
    };
    for (const SpellingCase& c : cases) {
        SCOPED_TRACE(c.argument);
        host::Tree tree;
        host::WriteInstallation(tree, "x/b");
        host::WriteInstallation(tree, "x/B");
        host::RunResult result = host::RunProgram({"zorvelin", c.argument}, tree.Root(), "os2");
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.status, 0);
        const std::string switched = c.switched;
        const std::string untouched = c.untouched;
        EXPECT_EQ(tree.Read(switched + "/SYSTEM.INI"), host::IniInOs2);
        EXPECT_EQ(tree.Read(switched + "/system/GDI.EXE"), "OS2 gdi.exe");
        EXPECT_EQ(tree.Read(untouched + "/SYSTEM.INI"), host::IniInDos);
        EXPECT_EQ(tree.Read(untouched + "/system/GDI.EXE"), "DOS gdi.exe");
    }
}

// With SYSTEM.INI and system.ini side by side, the one the user names is
// switched; a name typed in neither case takes the first in byte order.
TEST(Spelling, TheFileNameAsTypedWinsOverItsOtherCase)
{
    struct NameCase {
        const char* argument;
        const char* switched;
        const char* untouched;
    };
    const NameCase cases[] = {
        {"env/system.ini", "env/system.ini", "env/SYSTEM.INI"},
        {"env/SYSTEM.INI", "env/SYSTEM.INI", "env/system.ini"},
        {"env/System.Ini", "env/SYSTEM.INI", "env/system.ini"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.argument);
        host::Tree tree;
        host::WriteInstallation(tree, "env");
        tree.Write("env/system.ini", host::IniInDos);
        host::RunResult result = host::RunProgram({"zorvelin", c.argument}, tree.Root(), "os2");
        EXPECT_EQ(result.output, "Setting ENV/SYSTEM.INI for OS/2\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(tree.Read(c.switched), host::IniInOs2);
        EXPECT_EQ(tree.Read(c.untouched), host::IniInDos);
    }
}

} // namespace

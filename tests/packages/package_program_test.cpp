// SPDX-License-Identifier: MIT
// The program as a download holds it, unpacked from its package: one
// switch of a fresh installation to OS/2, its three mode files copied.
#include "tests/support/host_tree.h"

#include <gtest/gtest.h>

namespace {

TEST(PackedProgram, SwitchesAnInstallationToOs2)
{
    host::Tree tree;
    host::WriteInstallation(tree, "env");
    host::RunResult result = host::RunProgram({"zorvelin", "env\\system.ini"}, tree.Root(), "os2");
    EXPECT_EQ(result.output, host::Lines("Setting ENV\\SYSTEM.INI for OS/2\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree.Read("env/SYSTEM.INI"), host::IniInOs2);
    EXPECT_EQ(tree.Read("env/system/GDI.EXE"), "OS2 gdi.exe");
    EXPECT_EQ(tree.Read("env/system/user.exe"), "OS2 user.exe");
    EXPECT_EQ(tree.Read("env/system/mouse.drv"), "OS2 mouse.drv");
}

} // namespace

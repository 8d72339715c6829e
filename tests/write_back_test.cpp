// The built program's write-back of SYSTEM.INI under a file-size limit, on
// this host: a write that stops at the limit leaves the file whole, with
// its old bytes, whether the keys lie past the limit or before it.
#include "tests/host_tree.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Comment lines of about size bytes.
std::string Filler(std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += "; a line that makes SYSTEM.INI longer\r\n";
    return text;
}

TEST(WriteBack, AFileSizeLimitLeavesSystemIniWhole)
{
    struct LimitCase {
        const char* name;
        std::string ini;
        const char* blocks; // the limit, in the shell's 512-byte blocks
        std::string output;
        int status;
        std::string after;
    };
    const std::string setting = "Setting ENV\\SYSTEM.INI for OS/2\n";
    const std::string failed = setting + "Can't write ENV\\SYSTEM.INI - 112\n";
    const std::string tail = Filler(3000);
    const LimitCase cases[] = {
        {"keys past the limit", Filler(2000) + host::IniInDos, "2", failed, 1,
         Filler(2000) + host::IniInDos},
        {"keys before the limit", host::IniInDos + tail, "2", failed, 1, host::IniInDos + tail},
        {"file within the limit", host::IniInDos + tail, "16", setting, 0, host::IniInOs2 + tail},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::Tree tree;
        host::WriteInstallation(tree, "env");
        tree.Write("env/SYSTEM.INI", c.ini);
        // An ignored SIGXFSZ stays ignored across exec: the write then
        // fails with EFBIG at the limit instead of ending the process.
        const std::string script =
            std::string("trap '' XFSZ; ulimit -f ") + c.blocks + "; exec \"$0\" \"$@\"";
        host::RunResult result = host::Spawn(
            "/bin/sh", {"sh", "-c", script, host::Program().string(), "env\\system.ini"},
            {"ZORVELIN_MODE=os2"}, tree.Root());
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(tree.Read("env/SYSTEM.INI"), c.after);
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// The Windows runner's own check: a start that Wine fails is tried once
// more, and a program that ran is never started twice, whatever its status.
#include "tests/support/host_tree.h"

#include <gtest/gtest.h>

namespace {

TEST(WineStart, OnlyAStartThatWineFailedIsTriedAgain)
{
    host::Tree tree;
    struct Case {
        const char* name;
        std::filesystem::path executable;
        int status;
        int starts;
    };
    const Case cases[] = {
        {"a program that ran and failed", {}, 1, 1},
        {"an executable that is not there", tree / "missing.exe", 127, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::RunResult result =
            host::RunProgram({"zorvelin", "one", "two"}, tree.Root(), "os2", c.executable);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.starts, c.starts);
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// The OS/2 program's start-up at its edges, under build/os2run: what it
// takes from the command line must be what build/zorvelin takes from its
// arguments, with CR LF line ends, but for an argument string too long to
// hold, which is refused whole rather than cut.
#include "tests/support/host_tree.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A run of the OS/2 program: the first string, then the arguments.
host::RunResult RunOs2(const host::Tree& tree, const std::string& name,
                       const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {"os2run", "--name", name, ZORVELIN_OS2_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return host::Spawn(ZORVELIN_OS2RUN, command, {}, tree.Root());
}

host::RunResult RunPosix(const host::Tree& tree, const std::string& name,
                         const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {name};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return host::Spawn(ZORVELIN_PROGRAM, command, {}, tree.Root());
}

TEST(Os2StartUp, TakesItsNameAndArgumentsAsThePosixProgramDoes)
{
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::string> arguments;
    };
    const std::string longest(1023, 'a'); // the longest argument string held
    const Case cases[] = {
        {"the longest argument string", "zorvelin", {longest}},
        {"a name longer than any path", "c:\\" + std::string(300, 'z') + "\\zorvelin.exe", {}},
        {"a name with a space and a tab, taken whole", "C:\\MY DIR\\A\tB\\ZORVELIN.EXE", {}},
        {"a quoted argument with a space", "zorvelin", {"my dir\\system.ini"}},
    };
    host::Tree tree;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::RunResult posix = RunPosix(tree, c.name, c.arguments);
        host::RunResult os2 = RunOs2(tree, c.name, c.arguments);
        EXPECT_EQ(os2.output, host::WithCrLf(posix.output));
        EXPECT_EQ(os2.status, posix.status);
        EXPECT_NE(os2.output, "");
    }
}

// Where the POSIX program says the path is too long, this one cannot know
// what a cut string would have said: the usage text.
TEST(Os2StartUp, RefusesAnArgumentStringTooLongToHold)
{
    host::Tree tree;
    host::RunResult os2 = RunOs2(tree, "zorvelin", {std::string(1024, 'a')});
    EXPECT_EQ(os2.status, 1);
    EXPECT_EQ(os2.output.rfind("Usage: zorvelin [path\\system.ini]\r\n", 0), 0U) << os2.output;
}

} // namespace

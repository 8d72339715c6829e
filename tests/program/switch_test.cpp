// SPDX-License-Identifier: MIT
// The built program on installations it has never seen: finding
// SYSTEM.INI, switching it both ways with its stamps kept, leaving it alone
// when there is nothing to do, and every way a run ends with status 1.
#include "tests/support/host_tree.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Compared as one string with everything the program prints, so a change to its wording,
// indentation or line ends has to be made here too.
const std::string Usage = "Usage: zorvelin [path\\system.ini]\n"
                          "       Changes SYSTEM.INI to use the appropriate display driver\n"
                          "       and copies appropriate files for DOS or OS/2.\n"
                          "       NOTE: The path is only needed if running in DOS from\n"
                          "             a different directory.\n";

// Raises ASCII letters only and leaves other bytes as they are, whatever the locale: "/tmp/env"
// becomes "/TMP/ENV". It builds the expected messages that show an absolute path, since the
// program prints such paths in capitals.
std::string Upper(std::string text)
{
    for (char& c : text)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}

// Gives each test a fresh tree with a DOS installation in env, and remembers the stamps of its
// SYSTEM.INI in old. A test runs the program and then calls ExpectIni, which compares the file
// with old. A test that writes or reads the file itself before a run has to put old back with
// SetStamps first, or the comparison is made against stamps the file no longer had.
class Switch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        host::WriteInstallation(tree, "env");
        ini = tree / "env/SYSTEM.INI";
        // Taken before any run, as the reference for every later comparison in the test.
        old = host::StampsOf(ini);
    }

    // SYSTEM.INI holds data, and its old stamps as a rewrite keeps them;
    // one never rewritten has its last-write time as it was stored (its
    // last-access time is the host's to move when the file is read).
    void ExpectIni(const std::string& data, bool rewritten)
    {
        // The stamps are taken before the bytes are read below, because that read may itself move
        // the last-access time.
        host::Stamps now = host::StampsOf(ini);
        if (rewritten) {
            const host::Stamps kept = host::Kept(old);
            EXPECT_EQ(host::Nanoseconds(now.write), host::Nanoseconds(kept.write));
            EXPECT_EQ(host::Nanoseconds(now.access), host::Nanoseconds(kept.access));
        } else {
            // Only the last-write time is compared here, so a run that wrote the same bytes back
            // and let this stamp move would still be noticed.
            EXPECT_EQ(host::Nanoseconds(now.write), host::Nanoseconds(host::Stored(old.write)));
        }
        EXPECT_EQ(tree.Read("env/SYSTEM.INI"), data);
    }

    host::Tree tree;
    fs::path ini;
    host::Stamps old{};
};

// Goes both ways on one tree, so the second run starts from what the first one wrote. The two
// arguments differ in case and in separator: the messages show the name in capitals but keep the
// backslash or slash as it was typed.
TEST_F(Switch, SwitchesToOs2AndBackKeepingTheStamps)
{
    host::RunResult toOs2 = host::RunProgram({"zorvelin", "env\\system.ini"}, tree.Root(), "os2");
    EXPECT_EQ(toOs2.output, host::Lines("Setting ENV\\SYSTEM.INI for OS/2\n"));
    EXPECT_EQ(toOs2.status, 0);
    ExpectIni(host::IniInOs2, true);

    host::SetStamps(ini, old); // reading it above moved its last-access time
    host::RunResult toDos = host::RunProgram({"zorvelin", "ENV/SYSTEM.INI"}, tree.Root(), "dos");
    EXPECT_EQ(toDos.output, host::Lines("Setting ENV/SYSTEM.INI for DOS\n"));
    EXPECT_EQ(toDos.status, 0);
    ExpectIni(host::IniInDos, true);
}

TEST_F(Switch, TakesAPathWithSpacesAsOneArgument)
{
    if (!host::Can(host::Capability::LongNames))
        GTEST_SKIP() << "no names with spaces here";
    // A second installation beside env in the same tree. The run has to reach this one, which the
    // reads of its SYSTEM.INI and user.exe below confirm.
    host::WriteInstallation(tree, "my env");
    host::RunResult result =
        host::RunProgram({"zorvelin", "my env\\system.ini"}, tree.Root(), "os2");
    EXPECT_EQ(result.output, host::Lines("Setting MY ENV\\SYSTEM.INI for OS/2\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree.Read("my env/SYSTEM.INI"), host::IniInOs2);
    EXPECT_EQ(tree.Read("my env/system/user.exe"), "OS2 user.exe");
}

TEST_F(Switch, FindsSystemIniFromTheNameItWasStartedBy)
{
    if (!host::Can(host::Capability::ProgramInside))
        GTEST_SKIP() << "the program cannot start from inside the installation here";
    // The program is copied next to SYSTEM.INI because, without a path argument, it looks in the
    // folder it was started from. The original lies outside the tree and would not lead there.
    const fs::path copy = tree / "env" / host::ProgramFileName();
    fs::copy_file(host::Program(), copy);
    const std::string absolute = Upper(host::NativePath(tree / "env/SYSTEM.INI"));
    struct StartCase {
        std::vector<std::string> arguments;
        std::string output;
    };
    // The bare name gives a SYSTEM.INI relative to the working folder, which is env. A name with a
    // folder keeps that folder and has its last part replaced, so env/Zorvelin.exe leads to
    // env/SYSTEM.INI.
    const StartCase cases[] = {
        {{"zorvelin"}, "Setting SYSTEM.INI for OS/2\n"},
        {{host::NativePath(tree / "env/Zorvelin.exe")}, "Setting " + absolute + " for OS/2\n"},
        // No name given: the executable's own path stands for it, and any
        // further argument is not looked at.
        {{""}, "Setting " + absolute + " for OS/2\n"},
        {{"", "two", "three"}, "Setting " + absolute + " for OS/2\n"},
        {{}, "Setting " + absolute + " for OS/2\n"},
    };
    for (const StartCase& c : cases) {
        // The last case has no arguments at all, so there is no first element to name it by.
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
        // Each run leaves the file in its OS/2 form. Without this reset the second case would find
        // nothing to switch and print another message.
        tree.Write("env/SYSTEM.INI", host::IniInDos);
        // No mode is passed in these runs, and each of them is still expected to switch to OS/2.
        host::RunResult result = host::RunProgram(c.arguments, tree / "env", std::nullopt, copy);
        EXPECT_EQ(result.output, host::Lines(c.output));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(tree.Read("env/SYSTEM.INI"), host::IniInOs2);
    }
}

TEST_F(Switch, LeavesSystemIniAloneWhenThereIsNothingToDo)
{
    struct AloneCase {
        std::string data;
        const char* mode;
        std::string output;
    };
    // The first two cases ask for the mode the file is already in. The third has two display.drv
    // lines that are both active, and the run ends quietly with status 0 and no message at all.
    const AloneCase cases[] = {
        {host::IniInDos, "dos", "TALVORA already in DOS mode\n"},
        {host::IniInOs2, "os2", "TALVORA already in OS/2 mode\n"},
        {"display.drv=vga.drv\ndisplay.drv=other.drv\n", "os2", ""},
    };
    for (const AloneCase& c : cases) {
        SCOPED_TRACE(c.output);
        tree.Write("env/SYSTEM.INI", c.data);
        // Writing the data gave the file the present time, so the old stamps are put back for
        // ExpectIni to compare with.
        host::SetStamps(ini, old);
        host::RunResult result =
            host::RunProgram({"zorvelin", "env\\SYSTEM.INI"}, tree.Root(), c.mode);
        EXPECT_EQ(result.output, host::Lines(c.output));
        EXPECT_EQ(result.status, 0);
        ExpectIni(c.data, false);
    }
}

TEST_F(Switch, EndsWithStatusOneAndTheFileUntouched)
{
    // 120 letters, a backslash and the 10 characters of SYSTEM.INI make 131 characters. The
    // expected message repeats the path as typed, with its small letters, unlike the "file not
    // found" messages, which show theirs in capitals.
    const std::string longPath = std::string(120, 'd') + "\\SYSTEM.INI";
    struct FatalCase {
        std::vector<std::string> arguments;
        const char* mode;
        std::string data; // SYSTEM.INI before the run
        std::string output;
    };
    // Some cases fix details that are easy to lose: the key is matched by case, so DISPLAY.DRV is
    // not found; the mode is matched by case too, so "OS2" is refused; and an empty mode counts as
    // a wrong one. In that last case the working folder holds no SYSTEM.INI either, so the mode
    // has to be checked before the file is looked for.
    const FatalCase cases[] = {
        {{"zorvelin", "env\\none\\system.ini"},
         "os2",
         host::IniInDos,
         "ENV\\NONE\\SYSTEM.INI: file not found\n"},
        {{"zorvelin", "c:\\env\\system.ini"},
         "os2",
         host::IniInDos,
         "C:\\ENV\\SYSTEM.INI: file not found\n"},
        {{"zorvelin", "env\\SYSTEM.INI"},
         "os2",
         "[boot]\nDISPLAY.DRV=vga.drv\n",
         "No display driver found\n"},
        {{"zorvelin", "env\\SYSTEM.INI"},
         "dos",
         "display.drv=vga.drv\n",
         "Only one display driver found\n"},
        {{"zorvelin", "env\\OTHER.INI"}, "os2", host::IniInDos, Usage},
        {{"zorvelin", "env\\SYSTEM.INI", "env\\SYSTEM.INI"}, "os2", host::IniInDos, Usage},
        {{"renamed"}, "os2", host::IniInDos, Usage},
        {{"zorvelin", longPath}, "os2", host::IniInDos, longPath + ": path too long\n"},
        {{"zorvelin", "env\\SYSTEM.INI"},
         "OS2",
         host::IniInDos,
         "ZORVELIN_MODE must be dos or os2\n"},
        {{"zorvelin"}, "", host::IniInDos, "ZORVELIN_MODE must be dos or os2\n"},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.output);
        tree.Write("env/SYSTEM.INI", c.data);
        host::SetStamps(ini, old);
        host::RunResult result = host::RunProgram(c.arguments, tree.Root(), c.mode);
        EXPECT_EQ(result.output, host::Lines(c.output));
        EXPECT_EQ(result.status, 1);
        ExpectIni(c.data, false);
        // The tree is shared by all the cases, so files copied by one run would also show up in
        // the cases after it.
        EXPECT_EQ(tree.Read("env/system/GDI.EXE"), "DOS gdi.exe"); // no copy ran
    }
}

TEST_F(Switch, AReadOnlySystemIniIsReportedAndLeftAsItIs)
{
    // Changing the mode bits does not touch the last-write time, so old still holds without
    // another SetStamps.
    chmod(ini.c_str(), 0444);
    host::RunResult result = host::RunProgram({"zorvelin", "env\\SYSTEM.INI"}, tree.Root(), "os2");
    // The "Setting" line comes first because the failure only shows when the file is opened for
    // the change, after the run has decided what to do.
    EXPECT_EQ(result.output,
              host::Lines("Setting ENV\\SYSTEM.INI for OS/2\nCan't open ENV\\SYSTEM.INI - 5\n"));
    EXPECT_EQ(result.status, 1);
    ExpectIni(host::IniInDos, false);
}

TEST_F(Switch, ALongSystemIniKeepsEveryByteAndItsLength)
{
    // The sizes are exactly 16 KiB, one byte more, and a length of several such blocks, so that
    // data ending on a block boundary and data running past it are both covered.
    for (std::size_t size : {std::size_t{16384}, std::size_t{16385}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        // Counting starts at the length of IniInDos, which makes the whole file exactly size bytes
        // long. Every 64th byte is a line end and the others run through the alphabet: byte 63 is
        // a line end and byte 64 is 'm', as 64 % 26 is 12. The pattern repeats only every 832
        // bytes, so a block of 16384 bytes lost or doubled would shift it and be seen.
        std::string tail;
        for (std::size_t i = host::IniInDos.size(); i < size; ++i)
            tail += i % 64 == 63 ? '\n' : static_cast<char>('a' + i % 26);
        tree.Write("env/SYSTEM.INI", host::IniInDos + tail);
        host::SetStamps(ini, old);
        host::RunResult result =
            host::RunProgram({"zorvelin", "env\\SYSTEM.INI"}, tree.Root(), "os2");
        EXPECT_EQ(result.output, host::Lines("Setting ENV\\SYSTEM.INI for OS/2\n"));
        ExpectIni(host::IniInOs2 + tail, true);
    }
}

// A SYSTEM.INI that is a link: the file it names is switched, and the link
// stays a link to it.
TEST_F(Switch, ASystemIniThatIsALinkStaysALink)
{
    if (!host::Can(host::Capability::Links))
        GTEST_SKIP() << "no links here";
    fs::create_directory(tree / "real");
    fs::rename(ini, tree / "real/system.ini");
    // A relative target is resolved from the folder that holds the link, so from env it leads up
    // to the tree and down into real. The rename above has to come first, to free the name for the
    // link.
    fs::create_symlink("../real/system.ini", ini);
    host::RunResult result = host::RunProgram({"zorvelin", "env\\SYSTEM.INI"}, tree.Root(), "os2");
    EXPECT_EQ(result.output, host::Lines("Setting ENV\\SYSTEM.INI for OS/2\n"));
    EXPECT_EQ(result.status, 0);
    // Looks at the name itself without following it. A new file moved over the link would make
    // this false even if its bytes were right.
    EXPECT_TRUE(fs::is_symlink(ini));
    EXPECT_EQ(tree.Read("real/system.ini"), host::IniInOs2);
}

} // namespace

// SPDX-License-Identifier: MIT
// The built program's copies of the mode files: which variants go where,
// stored in any case, with their stamps; and each copy that cannot be made
// reported while the others are still made.
#include "tests/support/host_tree.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Switches a fresh installation in tree, changed by prepare, to OS/2: the
// run prints output after its "Setting" line and ends with status 0.
void ExpectSwitchToOs2(const host::Tree& tree, void (*prepare)(const host::Tree& tree),
                       const std::string& output)
{
    // The installation must exist before prepare runs, since the callers' functions remove, link
    // or replace files in it, and prepare must finish before the program starts.
    host::WriteInstallation(tree, "env");
    prepare(tree);
    host::RunResult result = host::RunProgram({"zorvelin", "env\\system.ini"}, tree.Root(), "os2");
    // The whole output is compared, so an extra message fails as surely as a missing one; callers
    // pass "" where no copy may be reported.
    EXPECT_EQ(result.output, host::Lines("Setting ENV\\SYSTEM.INI for OS/2\n" + output));
    // Callers also pass "Can't open" lines, so this pins that a failed copy does not change the
    // exit status.
    EXPECT_EQ(result.status, 0);
}

// Gives each test its own installation in env. Tests whose cases damage the files build a fresh
// tree for each case instead, so that one case can't affect the next.
class Copy : public ::testing::Test {
  protected:
    void SetUp() override
    {
        host::WriteInstallation(tree, "env");
    }

    // The path is typed in lowercase with a backslash although the file is stored as SYSTEM.INI,
    // so each run also relies on names being matched in any case.
    host::RunResult RunIn(const char* mode) const
    {
        return host::RunProgram({"zorvelin", "env\\system.ini"}, tree.Root(), mode);
    }

    // The active copies in env/system hold the variants of system.
    void ExpectActive(const std::string& system) const
    {
        // A mode file's bytes are its system and its lowercase name, such as "OS2 gdi.exe",
        // whatever the case of the stored name. The bytes alone therefore tell which variant was
        // copied.
        EXPECT_EQ(tree.Read("env/system/GDI.EXE"), system + " gdi.exe");
        EXPECT_EQ(tree.Read("env/system/user.exe"), system + " user.exe");
        // A fresh installation has no active mouse.drv; the run creates it, so its stored name
        // depends on the host, unlike the two names above.
        EXPECT_EQ(tree.Read("env/system/" + host::Created("mouse.drv")), system + " mouse.drv");
    }

    host::Tree tree;
};

// The cases share one tree and run in order, with only SYSTEM.INI rewritten between them. The
// first one creates mouse.drv and the later ones replace it.
TEST_F(Copy, CopiesTheRunningSystemsFilesWithTheirStamps)
{
    struct ModeCase {
        const char* mode;
        const char* ini; // SYSTEM.INI before the run
        std::string output;
        std::string system;
        // Names as stored, because the stamps are read through host paths: the OS2 folder has
        // GDI.EXE where the DOS folder has gdi.exe. The order must match that of targets below.
        const char* sources[3];
    };
    // The last two cases show that copying does not depend on a switch: an INI already in DOS
    // mode, and one with two display.drv lines and no section, for which nothing is printed, both
    // still get the running system's files.
    const ModeCase cases[] = {
        {"os2",
         host::IniInDos.c_str(),
         "Setting ENV\\SYSTEM.INI for OS/2\n",
         "OS2",
         {"OS2/GDI.EXE", "OS2/user.exe", "OS2/MOUSE.DRV"}},
        {"dos",
         host::IniInOs2.c_str(),
         "Setting ENV\\SYSTEM.INI for DOS\n",
         "DOS",
         {"DOS/gdi.exe", "DOS/user.exe", "DOS/mouse.drv"}},
        {"dos",
         host::IniInDos.c_str(),
         "TALVORA already in DOS mode\n",
         "DOS",
         {"DOS/gdi.exe", "DOS/user.exe", "DOS/mouse.drv"}},
        {"os2",
         "display.drv=a\ndisplay.drv=b\n",
         "",
         "OS2",
         {"OS2/GDI.EXE", "OS2/user.exe", "OS2/MOUSE.DRV"}},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.output);
        tree.Write("env/SYSTEM.INI", c.ini);
        // As the sources have them before the run reads them.
        std::vector<host::Stamps> sources;
        for (const char* source : c.sources)
            sources.push_back(host::StampsOf(tree / ("env/system/" + std::string(source))));
        host::RunResult result = RunIn(c.mode);
        EXPECT_EQ(result.output, host::Lines(c.output));
        EXPECT_EQ(result.status, 0);
        const std::string targets[] = {"GDI.EXE", "user.exe", host::Created("mouse.drv")};
        // The index pairs the two lists, so sources[0] and targets[0] are both gdi.exe. Only the
        // source's stamps pass through Kept; the target's are compared as they are found.
        for (std::size_t i = 0; i < 3; ++i) {
            host::Stamps target = host::StampsOf(tree / ("env/system/" + targets[i]));
            const host::Stamps kept = host::Kept(sources[i]);
            EXPECT_EQ(host::Nanoseconds(target.write), host::Nanoseconds(kept.write)) << targets[i];
            EXPECT_EQ(host::Nanoseconds(target.access), host::Nanoseconds(kept.access))
                << targets[i];
        }
        ExpectActive(c.system);
        // Replaced where they were stored, created in lowercase where not (in
        // capitals where the host has no case for a new name).
        std::vector<std::string> names = {"DOS", "GDI.EXE", "OS2", host::Created("mouse.drv"),
                                          "user.exe"};
        // The comparison depends on order, and the place of mouse.drv depends on its case: in
        // lowercase it sorts after OS2, in capitals before it. The exact list also shows that no
        // other file is left in the folder.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(tree.List("env/system"), names);
    }
}

TEST_F(Copy, CopiesEveryByteWhateverTheSize)
{
    // Size 0 has to replace the 12 bytes of "DOS user.exe" with an empty file. 16384 and 32768 are
    // whole multiples of 16384, while 50001 is three times 16384 plus 849.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16384}, std::size_t{32768},
                             std::size_t{50001}}) {
        SCOPED_TRACE(size);
        std::string data;
        // 131 is odd, so the pattern goes through all 256 byte values before it repeats: 0, 131, 6
        // and so on. Zero bytes, line ends and control characters are among them, so a copy that
        // treated the data as text would show.
        for (std::size_t i = 0; i < size; ++i)
            data += static_cast<char>(i * 131 % 256);
        tree.Write("env/system/OS2/user.exe", data);
        // The round before left the INI switched to OS/2; this puts each round back to the same
        // start.
        tree.Write("env/SYSTEM.INI", host::IniInDos);
        EXPECT_EQ(RunIn("os2").status, 0);
        EXPECT_EQ(tree.Read("env/system/user.exe"), data);
    }
}

TEST_F(Copy, ReportsEachFileItCannotCopyAndCopiesTheOthers)
{
    struct FaultCase {
        const char* name;
        // A plain function pointer, so the lambdas in the table can't capture anything and get the
        // tree as their argument.
        void (*prepare)(const host::Tree& tree);
        std::string output; // after "Setting ENV\SYSTEM.INI for OS/2"
        std::vector<std::string> copied;
    };
    // The number in the message tells the causes apart: 2 when only the file is missing, 3 when
    // its folder is missing too, 5 when a file is read-only or a folder stands in its place.
    const FaultCase cases[] = {
        {"missing source",
         [](const host::Tree& t) { fs::remove(t / "env/system/OS2/MOUSE.DRV"); },
         "Can't open ENV\\SYSTEM\\OS2\\mouse.drv - 2\n",
         {"GDI.EXE", "user.exe"}},
        {"missing mode folder",
         [](const host::Tree& t) { fs::remove_all(t / "env/system/OS2"); },
         "Can't open ENV\\SYSTEM\\OS2\\gdi.exe - 3\n"
         "Can't open ENV\\SYSTEM\\OS2\\user.exe - 3\n"
         "Can't open ENV\\SYSTEM\\OS2\\mouse.drv - 3\n",
         {}},
        {"read-only target",
         [](const host::Tree& t) { chmod((t / "env/system/GDI.EXE").c_str(), 0444); },
         "Can't open ENV\\SYSTEM\\gdi.exe - 5\n",
         {"user.exe", "mouse.drv"}},
        {"source is a folder",
         [](const host::Tree& t) {
             // The file goes first because its name differs from the folder's only in case: a
             // case-sensitive host would keep both, and another would refuse the folder.
             fs::remove(t / "env/system/OS2/GDI.EXE");
             fs::create_directory(t / "env/system/OS2/gdi.exe");
         },
         "Can't open ENV\\SYSTEM\\OS2\\gdi.exe - 5\n",
         {"user.exe", "mouse.drv"}},
        {"target is a folder",
         [](const host::Tree& t) {
             fs::remove(t / "env/system/user.exe");
             fs::create_directory(t / "env/system/user.exe");
         },
         "Can't open ENV\\SYSTEM\\user.exe - 5\n",
         {"GDI.EXE", "mouse.drv"}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::Tree fresh;
        ExpectSwitchToOs2(fresh, c.prepare, c.output);
        // The INI stays switched even where no mode file could be copied; failed copies don't undo
        // it.
        EXPECT_EQ(fresh.Read("env/SYSTEM.INI"), host::IniInOs2);
        for (const std::string& name : c.copied) {
            // The stored name and the name inside the bytes differ for GDI.EXE, and mouse.drv is
            // stored as the host creates it, so each needs its own form.
            std::string lower = name == "GDI.EXE" ? "gdi.exe" : name;
            const std::string stored = name == "mouse.drv" ? host::Created(name) : name;
            EXPECT_EQ(fresh.Read("env/system/" + stored), "OS2 " + lower);
        }
    }
}

TEST_F(Copy, NeverCopiesAFileOverItself)
{
    if (!host::Can(host::Capability::Links))
        GTEST_SKIP() << "no links here";
    // A target that is its own source, through a link, is refused before
    // it is cut, and the other copies go on.
    struct LinkCase {
        const char* name;
        void (*link)(const host::Tree& tree);
        std::string output; // after "Setting ENV\SYSTEM.INI for OS/2"
        std::vector<std::pair<std::string, std::string>> files; // each file's bytes after
    };
    const LinkCase cases[] = {
        {"mode folder linked to SYSTEM",
         [](const host::Tree& t) {
             // The link leads to env/system itself, so SYSTEM\OS2\gdi.exe and SYSTEM\gdi.exe are
             // one file, and both existing targets keep their DOS bytes. There is no mouse.drv in
             // SYSTEM yet, so that source is simply missing and gives 2, not 32.
             fs::remove_all(t / "env/system/OS2");
             fs::create_directory_symlink(".", t / "env/system/OS2");
         },
         "Can't open ENV\\SYSTEM\\gdi.exe - 32\n"
         "Can't open ENV\\SYSTEM\\user.exe - 32\n"
         "Can't open ENV\\SYSTEM\\OS2\\mouse.drv - 2\n",
         {{"GDI.EXE", "DOS gdi.exe"}, {"user.exe", "DOS user.exe"}}},
        {"target hard-linked to its source",
         [](const host::Tree& t) {
             // The first argument of create_hard_link is the existing file, the second the new
             // name. Neither name is a link to the other, so only the file's identity shows that
             // they are the same.
             fs::remove(t / "env/system/user.exe");
             fs::create_hard_link(t / "env/system/OS2/user.exe", t / "env/system/user.exe");
         },
         "Can't open ENV\\SYSTEM\\user.exe - 32\n",
         {{"user.exe", "OS2 user.exe"},
          {"OS2/user.exe", "OS2 user.exe"},
          {"GDI.EXE", "OS2 gdi.exe"},
          {"mouse.drv", "OS2 mouse.drv"}}},
        {"target a link to its source",
         [](const host::Tree& t) {
             // Nothing has to be removed first, as a fresh installation has no active mouse.drv.
             // The link's text is relative to env/system, where the link lies.
             fs::create_symlink("OS2/MOUSE.DRV", t / "env/system/mouse.drv");
         },
         "Can't open ENV\\SYSTEM\\mouse.drv - 32\n",
         {{"OS2/MOUSE.DRV", "OS2 mouse.drv"},
          {"GDI.EXE", "OS2 gdi.exe"},
          {"user.exe", "OS2 user.exe"}}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::Tree fresh;
        ExpectSwitchToOs2(fresh, c.link, c.output);
        for (const auto& [name, data] : c.files)
            EXPECT_EQ(fresh.Read("env/system/" + name), data) << name;
    }
}

// The names in env/system that a replacement's temporary is given.
std::vector<std::string> Temporaries(const host::Tree& tree)
{
    std::vector<std::string> found;
    for (const std::string& name : tree.List("env/system")) {
        // 21 is 9 for "zorvelin-", 8 for the part in between and 4 for ".tmp".
        // zorvelin-0000abcd.tmp is counted, but zorvelin-notes.tmp has 18 characters and is not.
        if (name.size() == 21 && name.rfind("zorvelin-", 0) == 0 && name.ends_with(".tmp"))
            found.push_back(name);
    }
    return found;
}

// Each target is replaced by a new file, never written through: a link or
// a second name of the other variant leaves that variant as it was, and a
// temporary left by a killed run is removed.
TEST_F(Copy, ReplacesEachTargetByANewFile)
{
    struct ReplaceCase {
        const char* name;
        // Checked for each case, so a host without links can still run the case of the leftover
        // temporary.
        host::Capability needs;
        void (*prepare)(const host::Tree& tree);
        std::vector<std::pair<std::string, std::string>> files; // each file's bytes after
    };
    const ReplaceCase cases[] = {
        {"target a link to the other variant",
         host::Capability::Links,
         [](const host::Tree& t) {
             // Writing through this link would turn DOS/gdi.exe into "OS2 gdi.exe", which is why
             // the expected files include the DOS variant as well.
             fs::remove(t / "env/system/GDI.EXE");
             fs::create_symlink("DOS/gdi.exe", t / "env/system/GDI.EXE");
         },
         {{"GDI.EXE", "OS2 gdi.exe"}, {"DOS/gdi.exe", "DOS gdi.exe"}}},
        {"target hard-linked to the other variant",
         host::Capability::Links,
         [](const host::Tree& t) {
             fs::remove(t / "env/system/user.exe");
             fs::create_hard_link(t / "env/system/DOS/user.exe", t / "env/system/user.exe");
         },
         {{"user.exe", "OS2 user.exe"}, {"DOS/user.exe", "DOS user.exe"}}},
        {"a temporary left by a killed run",
         host::Capability::Temporaries,
         [](const host::Tree& t) {
             // The first name has the form of a temporary and must be gone after the run; the
             // second only begins and ends like one and must survive.
             t.Write("env/system/zorvelin-0000abcd.tmp", "half a copy");
             t.Write("env/system/zorvelin-notes.tmp", "the user's own");
         },
         {{"zorvelin-notes.tmp", "the user's own"}, {"GDI.EXE", "OS2 gdi.exe"}}},
    };
    int run = 0;
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP would leave the whole test here, so a case is passed over with continue, and
        // the test is skipped only if none could run.
        if (!host::Can(c.needs))
            continue;
        ++run;
        host::Tree fresh;
        ExpectSwitchToOs2(fresh, c.prepare, "");
        for (const auto& [name, data] : c.files)
            EXPECT_EQ(fresh.Read("env/system/" + name), data) << name;
        EXPECT_FALSE(fs::is_symlink(fresh / "env/system/GDI.EXE"));
        EXPECT_EQ(Temporaries(fresh), std::vector<std::string>{});
    }
    if (run == 0)
        GTEST_SKIP() << "no links and no temporaries here";
}

// A target whose name the host will not replace keeps its old bytes, and
// the new file written for it is removed.
TEST_F(Copy, ATargetThatCannotBeReplacedKeepsItsOldBytes)
{
    if (!host::Can(host::Capability::ImmutableFiles))
        GTEST_SKIP() << "no immutable files here";
    const fs::path target = tree / "env/system/GDI.EXE";
    const std::string immutable = "chattr +i '" + target.string() + "' 2>/dev/null";
    // chattr fails where the file system has no such attribute or the user may not set it, so the
    // capability alone does not settle it.
    if (std::system(immutable.c_str()) != 0)
        GTEST_SKIP() << "no immutable files here";
    host::RunResult result = RunIn("os2");
    // Even root can't delete an immutable file, so the attribute is taken off right after the run,
    // before any check, to let the tree be cleaned up.
    std::system(("chattr -i '" + target.string() + "'").c_str());
    // "Can't write", where a read-only target gives "Can't open": the refusal comes only when the
    // finished new file is to take the target's name.
    EXPECT_EQ(result.output, host::Lines("Setting ENV\\SYSTEM.INI for OS/2\n"
                                         "Can't write ENV\\SYSTEM\\gdi.exe - 5\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree.Read("env/system/GDI.EXE"), "DOS gdi.exe");
    EXPECT_EQ(tree.Read("env/system/user.exe"), "OS2 user.exe");
    EXPECT_EQ(Temporaries(tree), std::vector<std::string>{});
}

TEST_F(Copy, ModeFoldersLieBesideSystemIniInTheCurrentFolder)
{
    // The path has no folder part and the program runs inside env, so SYSTEM\OS2 must be found
    // from the current folder.
    host::RunResult relative = host::RunProgram({"zorvelin", "system.ini"}, tree / "env", "os2");
    EXPECT_EQ(relative.output, host::Lines("Setting SYSTEM.INI for OS/2\n"));
    ExpectActive("OS2");
}

TEST_F(Copy, ModeFoldersLieBesideTheFirstDotIni)
{
    if (!host::Can(host::Capability::LongNames))
        GTEST_SKIP() << "no names beyond 8.3 here";
    // The path is cut at its first ".ini" to find the mode folders. env\system.ini gives
    // ENV\SYSTEM, but old.init\system.ini is cut inside the folder's name and gives OLD, so
    // sources come from OLD\OS2 and copies go to OLD. Only gdi.exe is put there, hence the two
    // reports of missing files.
    host::WriteInstallation(tree, "old.init");
    tree.Write("old/OS2/gdi.exe", "OS2 gdi.exe");
    host::RunResult cut =
        host::RunProgram({"zorvelin", "old.init\\system.ini"}, tree.Root(), "os2");
    EXPECT_EQ(cut.output, host::Lines("Setting OLD.INIT\\SYSTEM.INI for OS/2\n"
                                      "Can't open OLD\\OS2\\user.exe - 2\n"
                                      "Can't open OLD\\OS2\\mouse.drv - 2\n"));
    EXPECT_EQ(tree.Read("old/gdi.exe"), "OS2 gdi.exe");
}

TEST_F(Copy, APathThatWouldNotFitIsReportedAndSkipped)
{
    // 107 + "\SYSTEM.INI": gdi.exe and user.exe fit in 127 characters
    // behind SYSTEM\OS2\, mouse.drv does not.
    if (!host::Can(host::Capability::LongNames) || !host::Can(host::Capability::PathsAsTyped))
        GTEST_SKIP() << "no names beyond 8.3, or the path lengthened, here";
    // Without ".INI" the path is 107 + 7 = 114 characters, and "\OS2\" makes it 119. gdi.exe then
    // ends at 126, user.exe at exactly 127 and mouse.drv at 128, so the limit is tested from both
    // sides.
    const std::string dir(107, 'd');
    host::WriteInstallation(tree, dir);
    host::RunResult result =
        host::RunProgram({"zorvelin", dir + "\\SYSTEM.INI"}, tree.Root(), "os2");
    const std::string upper(107, 'D');
    EXPECT_EQ(result.output, host::Lines("Setting " + upper + "\\SYSTEM.INI for OS/2\n" + upper +
                                         "\\SYSTEM\\OS2\\mouse.drv: path too long\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree.Read(dir + "/system/user.exe"), "OS2 user.exe");
    // The target's own path would fit, at 124 characters, but the source's does not, and no empty
    // target may be left behind.
    EXPECT_FALSE(tree.Exists(dir + "/system/mouse.drv"));
}

} // namespace

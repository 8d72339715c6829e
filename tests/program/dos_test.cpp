// SPDX-License-Identifier: MIT
// The DOS program in a DOS emulator, on installations it has never seen:
// ZORVELIN.COM, and ZORVELIN.EXE, whose MZ part is the same program; the
// package checks run ZORVELIN.EXE alone, as the FreeDOS package holds it.
//
// Starting the emulator costs most of a second, so one start runs every
// case of both programs: each program has its own folder mounted as C: in
// turn, with an installation folder per case and the program in C:\BIN,
// alone there, so that DOS runs it by its bare name. One batch file on E:
// runs the program for each case, redirecting its output to a file and
// turning its exit status into a file through IF ERRORLEVEL.
//
// The emulator's mounted folders keep neither the stamps the program sets
// nor the read-only state of a file, so neither is checked here; the tests
// of the POSIX build hold those.
#include "tests/support/host_tree.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string Usage = "Usage: zorvelin [path\\system.ini]\r\n"
                          "       Changes SYSTEM.INI to use the appropriate display driver\r\n"
                          "       and copies appropriate files for DOS or OS/2.\r\n"
                          "       NOTE: The path is only needed if running in DOS from\r\n"
                          "             a different directory.\r\n";

// What one case does: its folder on C: (an installation set up for OS/2
// unless said otherwise), the folder it runs in and the command tail.
struct Case {
    std::string name;                 // C:\<name>
    std::string cwd;                  // DOS path
    std::string tail;                 // after C:\BIN\ZORVELIN
    std::string ini;                  // SYSTEM.INI's bytes; empty: no SYSTEM.INI
    std::vector<std::string> removed; // relative to the case folder
};

struct Result {
    std::string output;
    std::string status;
};

std::string LongIni()
{
    std::string ini = host::IniInOs2;
    ini.append(";").append(20000 - ini.size() - 3, 'x').append("\r\n");
    return ini;
}

// The programs, by the extension DOS finds in C:\BIN.
struct Program {
    std::string extension;
    std::string file;
};

const std::vector<Program>& Programs()
{
    static const std::vector<Program> AllPrograms = {
#ifdef ZORVELIN_DOS_PROGRAM
        {"COM", ZORVELIN_DOS_PROGRAM},
#endif
#ifdef ZORVELIN_BOUND_PROGRAM
        {"EXE", ZORVELIN_BOUND_PROGRAM},
#endif
    };
    return AllPrograms;
}

std::vector<std::string> ProgramNames()
{
    std::vector<std::string> names;
    for (const Program& program : Programs())
        names.push_back(program.extension);
    return names;
}

const std::vector<Case>& Cases()
{
    static const std::vector<Case> AllCases = {
        {"TODOS", "C:\\", "c:\\todos\\system.ini", host::IniInOs2, {}},
        {"ALREADY", "C:\\", "C:\\ALREADY\\SYSTEM.INI", host::IniInDos, {}},
        {"NOARG", "C:\\NOARG", "", host::IniInOs2, {}},
        {"QUOTED", "C:\\", "\"C:\\QUOTED\\SYSTEM.INI\"", host::IniInOs2, {}},
        {"TWOARGS", "C:\\", "C:\\TWOARGS\\SYSTEM.INI x", host::IniInOs2, {}},
        {"OTHER", "C:\\", "C:\\OTHER\\OTHER.INI", host::IniInOs2, {}},
        {"NOINI", "C:\\", "C:\\NOINI\\SYSTEM.INI", "", {}},
        {"NOFILE", "C:\\", "C:\\NOFILE\\SYSTEM.INI", host::IniInOs2, {"system/DOS/user.exe"}},
        {"NODIR", "C:\\", "C:\\NODIR\\SYSTEM.INI", host::IniInOs2, {"system/DOS"}},
        {"LONGINI", "C:\\", "C:\\LONGINI\\SYSTEM.INI", LongIni(), {}},
    };
    return AllCases;
}

// The file in folder whose name matches without regard to case, as DOS
// finds it.
fs::path FindFile(const fs::path& folder, const std::string& name)
{
    auto upper = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return text;
    };
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (upper(entry.path().filename().string()) == upper(name))
            return entry.path();
    }
    return {};
}

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One case's installation in the folder of a program.
void WriteCase(const host::Tree& tree, const std::string& folder, const Case& c)
{
    const std::string dir = folder + "/" + c.name;
    host::WriteInstallation(tree, dir);
    if (c.ini.empty())
        fs::remove(tree / (dir + "/SYSTEM.INI"));
    else
        tree.Write(dir + "/SYSTEM.INI", c.ini);
    if (c.ini != host::IniInDos) { // the OS/2 files are the active ones
        tree.Write(dir + "/system/GDI.EXE", "OS2 gdi.exe");
        tree.Write(dir + "/system/user.exe", "OS2 user.exe");
    }
    for (const std::string& removed : c.removed)
        fs::remove_all(tree / (dir + "/" + removed));
}

// The batch file that runs every case; its argument names the folder of
// E:\OUT for the results.
std::string Batch()
{
    std::ostringstream batch;
    batch << "@ECHO OFF\r\n";
    int label = 0;
    for (const Case& c : Cases()) {
        // The exit status as a file: 0, 1, or 2 for anything higher.
        const std::string out = "E:\\OUT\\%1\\" + c.name;
        ++label;
        batch << "CD " << c.cwd << "\r\n"
              << "C:\\BIN\\ZORVELIN" << (c.tail.empty() ? "" : " ") << c.tail << " > " << out
              << ".TXT\r\n"
              << "IF ERRORLEVEL 2 GOTO M" << label << "\r\n"
              << "IF ERRORLEVEL 1 GOTO F" << label << "\r\n"
              << "ECHO 0> " << out << ".ST\r\nGOTO N" << label << "\r\n"
              << ":M" << label << "\r\nECHO 2> " << out << ".ST\r\nGOTO N" << label << "\r\n"
              << ":F" << label << "\r\nECHO 1> " << out << ".ST\r\n"
              << ":N" << label << "\r\n";
    }
    return batch.str();
}

class DosProgram : public ::testing::TestWithParam<std::string> {
  protected:
    static void SetUpTestSuite()
    {
        tree = new host::Tree;
        std::ostringstream autoexec;
        autoexec << "mount e \"" << tree->Root().string() << "\"\n";
        for (const Program& program : Programs()) {
            const std::string& folder = program.extension;
            for (const Case& c : Cases())
                WriteCase(*tree, folder, c);
            fs::create_directories(*tree / ("OUT/" + folder));
            fs::create_directories(*tree / (folder + "/BIN"));
            fs::copy_file(program.file, *tree / (folder + "/BIN/ZORVELIN." + folder));
            autoexec << "e:\nmount -u c\nmount c \"" << (*tree / folder).string()
                     << "\"\nc:\nCALL E:\\RUN.BAT " << folder << "\n";
        }
        tree->Write("RUN.BAT", Batch());

        const fs::path config =
            tree->Root().parent_path() / (tree->Root().filename().string() + ".conf");
        std::ofstream(config) << "[dosbox]\nmemsize=4\n"
                                 "[cpu]\ncore=normal\ncputype=386\ncycles=max\n"
                                 "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
                                 "[autoexec]\n"
                              << autoexec.str() << "exit\n";
        const std::string command = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 '" +
                                    std::string(ZORVELIN_DOSBOX) + "' -conf '" + config.string() +
                                    "' -noconsole >/dev/null 2>&1";
        emulatorStatus = std::system(command.c_str());
        fs::remove(config);

        for (const Program& program : Programs()) {
            for (const Case& c : Cases()) {
                const std::string out = "OUT/" + program.extension + "/" + c.name;
                Result& result = results[program.extension][c.name];
                result.output = ReadFile(*tree / (out + ".TXT"));
                result.status = ReadFile(*tree / (out + ".ST")).substr(0, 1);
            }
        }
    }

    static void TearDownTestSuite()
    {
        delete tree;
        tree = nullptr;
    }

    void SetUp() override
    {
        ASSERT_EQ(emulatorStatus, 0) << "the emulator did not run to its end";
    }

    // A case's folder on the host, in the folder of this test's program.
    std::string Dir(const std::string& name) const
    {
        return GetParam() + "/" + name;
    }

    std::string IniOf(const std::string& name) const
    {
        return ReadFile(*tree / (Dir(name) + "/SYSTEM.INI"));
    }

    void ExpectRun(const std::string& name, const std::string& output,
                   const std::string& status) const
    {
        const Result& result = results[GetParam()][name];
        EXPECT_EQ(result.output, output) << name;
        EXPECT_EQ(result.status, status) << name;
    }

    std::string Read(const std::string& name, const std::string& folder,
                     const std::string& file) const
    {
        fs::path found = FindFile(*tree / (Dir(name) + "/" + folder), file);
        return found.empty() ? "(missing)" : ReadFile(found);
    }

    // SYSTEM\ holds the DOS variant of each mode file but the ones named.
    void ExpectDosFiles(const std::string& name, const std::vector<std::string>& not_copied) const
    {
        for (const char* file : {"gdi.exe", "user.exe", "mouse.drv"}) {
            if (std::find(not_copied.begin(), not_copied.end(), file) != not_copied.end())
                continue;
            EXPECT_EQ(Read(name, "system", file), std::string("DOS ") + file) << name;
        }
    }

    static host::Tree* tree;
    static int emulatorStatus;
    // By program, then by case.
    static std::map<std::string, std::map<std::string, Result>> results;
};

host::Tree* DosProgram::tree = nullptr;
int DosProgram::emulatorStatus = -1;
std::map<std::string, std::map<std::string, Result>> DosProgram::results;

TEST_P(DosProgram, SwitchesToDosAndCopiesTheDosFiles)
{
    struct Run {
        const char* name;
        const char* output;
    };
    const Run runs[] = {
        {"TODOS", "Setting C:\\TODOS\\SYSTEM.INI for DOS\r\n"},
        {"QUOTED", "Setting C:\\QUOTED\\SYSTEM.INI for DOS\r\n"},
        // No argument: the program's bare name gives SYSTEM.INI in the
        // current folder.
        {"NOARG", "Setting SYSTEM.INI for DOS\r\n"},
    };
    for (const Run& run : runs) {
        ExpectRun(run.name, run.output, "0");
        EXPECT_EQ(IniOf(run.name), host::IniInDos);
        ExpectDosFiles(run.name, {});
    }
}

TEST_P(DosProgram, LeavesAnInstallationSetUpForDosAloneButCopies)
{
    ExpectRun("ALREADY", "TALVORA already in DOS mode\r\n", "0");
    EXPECT_EQ(IniOf("ALREADY"), host::IniInDos);
    ExpectDosFiles("ALREADY", {});
}

TEST_P(DosProgram, WritesALongSystemIniInPlace)
{
    ExpectRun("LONGINI", "Setting C:\\LONGINI\\SYSTEM.INI for DOS\r\n", "0");
    std::string expected = LongIni();
    expected.replace(expected.find("display.dos"), 11, "display.drv");
    expected.replace(expected.find("display.drv=os2"), 11, "display.os2");
    EXPECT_EQ(IniOf("LONGINI"), expected);
}

TEST_P(DosProgram, WrongArgumentsGiveTheUsage)
{
    for (const char* name : {"TWOARGS", "OTHER"}) {
        ExpectRun(name, Usage, "1");
        EXPECT_EQ(IniOf(name), host::IniInOs2);
    }
}

TEST_P(DosProgram, ReportsAMissingSystemIni)
{
    ExpectRun("NOINI", "C:\\NOINI\\SYSTEM.INI: file not found\r\n", "1");
}

TEST_P(DosProgram, ReportsMissingModeFilesAndCopiesTheOthers)
{
    ExpectRun("NOFILE",
              "Setting C:\\NOFILE\\SYSTEM.INI for DOS\r\n"
              "Can't open C:\\NOFILE\\SYSTEM\\DOS\\user.exe - 2\r\n",
              "0");
    EXPECT_EQ(Read("NOFILE", "system", "user.exe"), "OS2 user.exe"); // left as it was
    ExpectDosFiles("NOFILE", {"user.exe"});

    ExpectRun("NODIR",
              "Setting C:\\NODIR\\SYSTEM.INI for DOS\r\n"
              "Can't open C:\\NODIR\\SYSTEM\\DOS\\gdi.exe - 3\r\n"
              "Can't open C:\\NODIR\\SYSTEM\\DOS\\user.exe - 3\r\n"
              "Can't open C:\\NODIR\\SYSTEM\\DOS\\mouse.drv - 3\r\n",
              "0");
    EXPECT_EQ(Read("NODIR", "system", "gdi.exe"), "OS2 gdi.exe");
    EXPECT_EQ(Read("NODIR", "system", "mouse.drv"), "(missing)");
}

INSTANTIATE_TEST_SUITE_P(Programs, DosProgram, ::testing::ValuesIn(ProgramNames()),
                         [](const ::testing::TestParamInfo<std::string>& program) {
                             return program.param;
                         });

} // namespace

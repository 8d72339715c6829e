// SPDX-License-Identifier: MIT
// Every fault the platform can give, at every file call of a whole run: each
// scenario runs once clean to count its calls and see its result, then once
// for each call k and each kind of fault that applies to it, with call k
// failing (and, sticky, every call after it as well).
//
// Whatever fails, the run ends with a status, closes what it opened, and
// names what failed; SYSTEM.INI keeps its length and holds its old bytes or
// its switched ones (unless the output says the old ones could not be put
// back), and each mode file its old content or its source's, stamps
// included, unless the output names it.
#include "switcher/switcher.h"
#include "tests/support/fake_platform.h"
#include "tests/support/ini_texts.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string Ini = "C:\\ENV\\SYSTEM.INI";
const std::vector<std::string> Arguments = {"zorvelin", "c:\\env\\system.ini"};
const char* const Names[] = {"gdi.exe", "user.exe", "mouse.drv"};
using ini_texts::IniInDos;
using ini_texts::IniInOs2;

std::string Target(const std::string& name)
{
    return "C:\\ENV\\SYSTEM\\" + name;
}

std::string Source(BYTE mode, const std::string& name)
{
    return std::string("C:\\ENV\\SYSTEM\\") + (mode != 0 ? "OS2" : "DOS") + "\\" + name;
}

struct Scenario {
    const char* name;
    BYTE mode;
    std::string ini;
};

// The installation of a scenario. The sources of the running system take
// two chunks, exactly one chunk and its empty read, and a part of one.
fake::Platform Prepare(const Scenario& scenario)
{
    fake::Platform platform = fake::Installation(scenario.mode);
    platform.files[Ini].data = scenario.ini;
    const std::size_t sizes[] = {20000, 16384, 13};
    for (std::size_t i = 0; i < 3; ++i) {
        std::string& data = platform.files[Source(scenario.mode, Names[i])].data;
        data.clear();
        for (std::size_t n = 0; n < sizes[i]; ++n)
            data += static_cast<char>('a' + (n * 7 + i) % 26);
    }
    return platform;
}

bool SameStamps(const FILESTATUS& a, const FILESTATUS& b)
{
    return a.fdateCreation == b.fdateCreation && a.ftimeCreation == b.ftimeCreation &&
           a.fdateLastAccess == b.fdateLastAccess && a.ftimeLastAccess == b.ftimeLastAccess &&
           a.fdateLastWrite == b.fdateLastWrite && a.ftimeLastWrite == b.ftimeLastWrite;
}

bool SameFile(const fake::File& a, const fake::File& b)
{
    return a.data == b.data && SameStamps(a.status, b.status);
}

// Whether a line of output, other than the "Setting" line, names path.
bool Named(const std::string& output, const std::string& path)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Setting ", 0) != 0 && line.find(path) != std::string::npos)
            return true;
    }
    return false;
}

// A fault to inject: which call, of what kind.
struct Injection {
    int call;
    fake::Fault fault;
    bool sticky;
};

// The kinds of fault that apply to one call of the clean run.
std::vector<Injection> FaultsOf(int call, const fake::FileCall& clean)
{
    std::vector<Injection> faults = {{call, fake::Fault::Error, false},
                                     {call, fake::Fault::Error, true}};
    // A short transfer needs a byte that could be left out.
    if (clean.operation == "DosWrite" && clean.bytes > 0) {
        faults.push_back({call, fake::Fault::ShortWrite, false});
        faults.push_back({call, fake::Fault::Uncounted, false});
    }
    if (clean.operation == "DosRead" && clean.bytes > 0)
        faults.push_back({call, fake::Fault::ShortRead, false});
    return faults;
}

const char* KindName(const Injection& injection)
{
    switch (injection.fault) {
    case fake::Fault::Error:
        return injection.sticky ? "error from here on" : "error";
    case fake::Fault::ShortWrite:
        return "short write";
    case fake::Fault::Uncounted:
        return "error, no count";
    case fake::Fault::ShortRead:
        return "short read";
    }
    return "?";
}

// Checks one faulty run against the clean run of its scenario.
void CheckRun(const Scenario& scenario, const fake::Platform& before, const fake::Platform& clean,
              const fake::RunResult& cleanResult, const fake::Platform& platform,
              const fake::RunResult& result)
{
    ASSERT_FALSE(platform.runaway) << "the run does not stop";
    ASSERT_TRUE(platform.injected);
    EXPECT_TRUE(result.status == 0 || result.status == 1) << result.status;
    EXPECT_EQ(fake::OpenHandles(), 0U);

    // The failures that can matter: all but the close of a file that was
    // only read, which loses nothing.
    std::vector<fake::FileCall> harmful;
    bool iniWriteFailed = false;
    for (const fake::FileCall& call : platform.fileCallLog) {
        if (!call.failed || (call.operation == "DosClose" && !call.writable))
            continue;
        harmful.push_back(call);
        iniWriteFailed =
            iniWriteFailed || (call.path == Ini && call.writable &&
                               (call.operation == "DosWrite" || call.operation == "DosClose"));
    }
    if (harmful.empty()) {
        EXPECT_EQ(result.status, cleanResult.status);
        EXPECT_EQ(result.output, cleanResult.output);
        for (const auto& [path, file] : clean.files)
            EXPECT_TRUE(SameFile(platform.files.at(path), file)) << path;
        return;
    }
    EXPECT_TRUE(Named(result.output, harmful.front().path))
        << harmful.front().operation << " of " << harmful.front().path
        << " failed and is not named:\n"
        << result.output;

    // SYSTEM.INI: never cut, and its old bytes or its switched ones, and
    // unless named, just as the clean run leaves it, stamps included. Only
    // a failed write-back whose old bytes could not be put back either may
    // leave it otherwise, and that is said and ends with status 1.
    const fake::File& ini = platform.files.at(Ini);
    const fake::File& cleanIni = clean.files.at(Ini);
    EXPECT_EQ(ini.data.size(), scenario.ini.size());
    if (result.output.find("Can't put back the old bytes of " + Ini) != std::string::npos) {
        EXPECT_TRUE(iniWriteFailed);
        EXPECT_EQ(result.status, 1);
    } else {
        EXPECT_TRUE(ini.data == scenario.ini || ini.data == cleanIni.data) << ini.data;
    }
    if (iniWriteFailed) {
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(Named(result.output, Ini)) << result.output;
    }
    if (!Named(result.output, Ini)) {
        EXPECT_TRUE(SameFile(ini, cleanIni)) << ini.data;
    }

    // Each target: as it was, or a full copy of its source with its stamps,
    // or named in the output.
    for (const char* name : Names) {
        const fake::File& target = platform.files.at(Target(name));
        const fake::File& source = platform.files.at(Source(scenario.mode, name));
        bool reported =
            Named(result.output, Target(name)) || Named(result.output, Source(scenario.mode, name));
        EXPECT_TRUE(reported || SameFile(target, before.files.at(Target(name))) ||
                    (target.data == source.data && SameStamps(target.status, source.status)))
            << name << " is wrong and not named:\n"
            << result.output;
    }
}

TEST(Faults, NoFaultOfAnyCallLosesDataUnreported)
{
    std::string dosLong = IniInDos;
    while (dosLong.size() < 40000)
        dosLong += "; a long comment that makes SYSTEM.INI longer than its text\r\n";
    const Scenario scenarios[] = {
        {"switch to OS/2", 1, IniInDos},
        {"switch to OS/2, SYSTEM.INI longer than its text", 1, dosLong},
        {"switch to DOS", 0, IniInOs2},
        {"already set up", 0, IniInDos},
        {"no parked key", 1, "[boot]\r\ndisplay.drv=a.drv\r\ndisplay.drv=b.drv\r\n"},
    };
    int walked = 0;
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const fake::Platform before = Prepare(scenario);
        fake::Platform clean = before;
        const fake::RunResult cleanResult = fake::Run(clean, Arguments);
        ASSERT_EQ(cleanResult.status, 0);
        ASSERT_FALSE(clean.fileCallLog.empty());
        const int calls = static_cast<int>(clean.fileCallLog.size());

        for (int k = 1; k <= calls; ++k) {
            const fake::FileCall& cleanCall = clean.fileCallLog[static_cast<std::size_t>(k - 1)];
            for (const Injection& injection : FaultsOf(k, cleanCall)) {
                SCOPED_TRACE(std::to_string(k) + ": " + KindName(injection) + " at " +
                             cleanCall.operation + " " + cleanCall.path);
                fake::Platform platform = before;
                platform.failAt = injection.call;
                platform.fault = injection.fault;
                platform.sticky = injection.sticky;
                platform.callLimit = 2 * calls + 16;
                fake::RunResult result = fake::Run(platform, Arguments);
                CheckRun(scenario, before, clean, cleanResult, platform, result);
                ++walked;
            }
        }
    }
    std::printf("fault walk: %d injected faults over %zu scenarios\n", walked,
                std::size(scenarios));
}

} // namespace

// SPDX-License-Identifier: MIT
// The built program's write-back of SYSTEM.INI under a file-size limit, on
// this host: a write that stops at the limit leaves the file whole, with
// its old bytes, whether the keys lie past the limit or before it.
#include "tests/support/host_tree.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>

namespace {

// Comment lines of about size bytes.
std::string Filler(std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += "; a line that makes SYSTEM.INI longer\r\n";
    return text;
}

// A file-size limit on this process, and so on the processes it starts
// meanwhile. An ignored SIGXFSZ stays ignored across exec: a write then
// fails with EFBIG at the limit instead of ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST(WriteBack, AFileSizeLimitLeavesSystemIniWhole)
{
    struct LimitCase {
        const char* name;
        std::string ini;
        rlim_t limit;
        std::string output;
        int status;
        std::string after;
    };
    const std::string setting = "Setting ENV\\SYSTEM.INI for OS/2\n";
    const std::string failed = setting + "Can't write ENV\\SYSTEM.INI - 112\n";
    const std::string tail = Filler(3000);
    const LimitCase cases[] = {
        {"keys past the limit", Filler(2000) + host::IniInDos, 1024, failed, 1,
         Filler(2000) + host::IniInDos},
        {"keys before the limit", host::IniInDos + tail, 1024, failed, 1, host::IniInDos + tail},
        {"file within the limit", host::IniInDos + tail, 8192, setting, 0, host::IniInOs2 + tail},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::Tree tree;
        host::WriteInstallation(tree, "env");
        tree.Write("env/SYSTEM.INI", c.ini);
        host::RunResult result = [&] {
            FileSizeLimit limit(c.limit);
            return host::RunProgram({host::ProgramFileName(), "env\\system.ini"}, tree.Root(),
                                    "os2");
        }();
        EXPECT_EQ(result.output, host::Lines(c.output));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(tree.Read("env/SYSTEM.INI"), c.after);
    }
}

} // namespace

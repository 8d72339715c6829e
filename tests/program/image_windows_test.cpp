// SPDX-License-Identifier: MIT
// The Windows program inside images, where Windows differs: an image that
// another Windows program, in the same Wine session, has open (the
// program's own open of an image it may write shares nothing, so the
// system refuses it and the image is left as it was; a read-only image is
// only read, beside other readers), and a path read as the system reads
// it, its ".." taken out by name; on a folder, a temporary that another
// program holds, which the sweep of leftovers leaves.
#include "tests/support/fat_images.h"
#include "tests/support/host_tree.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;

namespace {

// wine_hold.exe holding a file open until the end of the scope.
class Holder {
  public:
    Holder(const fs::path& file, const fs::path& scratch, bool locked, bool asARun = false)
        : ready_(scratch / "held"), release_(scratch / "release")
    {
        images::WriteText(ready_, "");
        const std::string arguments[] = {host::NativePath(file), host::NativePath(ready_),
                                         host::NativePath(release_)};
        pid_ = fork();
        if (pid_ == 0) {
            setenv("WINEPREFIX", ZORVELIN_WINE_PREFIX, 1);
            setenv("WINEDEBUG", "-all", 1);
            execl(ZORVELIN_WINE, "wine", ZORVELIN_WINE_HOLD, arguments[0].c_str(),
                  arguments[1].c_str(), arguments[2].c_str(),
                  locked   ? "shared-lock"
                  : asARun ? "as-a-run"
                           : nullptr,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Holder()
    {
        images::WriteText(release_, "");
        int status = 0;
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Whether the file is held, within a few seconds.
    bool Holds() const
    {
        for (int wait = 0; wait < 200; ++wait) {
            std::error_code ignored;
            if (fs::file_size(ready_, ignored) > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    fs::path ready_;
    fs::path release_;
    pid_t pid_ = -1;
};

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

struct Case {
    const char* name;
    bool readOnly; // the image file's write permission taken away
    bool locked;   // the other program also holds a shared lock
    // The output expected, from the image's name and SYSTEM.INI's path.
    std::string (*output)(const std::string& image, const std::string& ini);
};

const Case Cases[] = {
    {"OpenForReading", false, false,
     [](const std::string& image, const std::string&) { return image + " is in use\n"; }},
    {"OpenAndLocked", false, true,
     [](const std::string& image, const std::string&) { return image + " is in use\n"; }},
    // Read beside the reader, and refused for writing as a read-only file.
    {"ReadOnlyBesideAReader", true, true,
     [](const std::string&, const std::string& ini) {
         return "Setting " + ini + " for OS/2\nCan't open " + ini + " - 5\n";
     }},
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class ImageHeldByAnotherProgram : public ::testing::TestWithParam<Case> {};

TEST_P(ImageHeldByAnotherProgram, IsUsedOnlyAsTheSharingAllows)
{
    const Case& c = GetParam();
    host::Tree tree;
    host::WriteInstallation(tree, "src");
    const fs::path floppy = tree / "floppy.img";
    images::MakeInstallationFloppy(floppy, tree / "src");
    if (c.readOnly)
        fs::permissions(floppy, fs::perms::owner_read | fs::perms::group_read);
    const std::vector<std::uint8_t> before = images::ReadBytes(floppy);

    const std::string ini = host::NativePath(floppy / "TALVORA" / "SYSTEM.INI");
    host::RunResult run{};
    {
        Holder holder(floppy, tree.Root(), c.locked);
        ASSERT_TRUE(holder.Holds()) << "wine_hold did not open the image";
        run = host::RunProgram({"zorvelin", ini}, tree.Root(), "os2");
    }
    EXPECT_EQ(run.output, host::Lines(c.output(host::ImageName(floppy), Upper(ini))));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(images::ReadBytes(floppy) == before) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageHeldByAnotherProgram, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

// copy.img\..\floppy.img is floppy.img to the system: a walk of the
// path as given would open copy.img, itself an image, instead.
TEST(ImagePath, IsReadAsTheSystemReadsIt)
{
    host::Tree tree;
    host::WriteInstallation(tree, "src");
    images::MakeInstallationFloppy(tree / "floppy.img", tree / "src");
    fs::copy_file(tree / "floppy.img", tree / "copy.img");
    const std::vector<std::uint8_t> copy = images::ReadBytes(tree / "copy.img");

    const std::string ini = "copy.img\\..\\floppy.img\\TALVORA\\SYSTEM.INI";
    host::RunResult run = host::RunProgram({"zorvelin", ini}, tree.Root(), "os2");
    EXPECT_EQ(run.output, host::Lines("Setting " + Upper(ini) + " for OS/2\n"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(images::FileInImage(tree / "floppy.img", "TALVORA/SYSTEM.INI"), host::IniInOs2);
    EXPECT_EQ(images::FileInImage(tree / "floppy.img", "TALVORA/system/gdi.exe"), "OS2 gdi.exe");
    EXPECT_TRUE(images::ReadBytes(tree / "copy.img") == copy) << "copy.img changed";
}

// On a folder: a temporary held open as a run of the program holds its own
// (sharing deleting) is a live run's, and the sweep leaves it; a dead
// run's goes.
TEST(Sweep, LeavesATemporaryAnotherProgramHolds)
{
    host::Tree tree;
    host::WriteInstallation(tree, "env");
    tree.Write("env/system/zorvelin-1234abcd.tmp", "a live run's");
    tree.Write("env/system/zorvelin-0000beef.tmp", "a dead run's");
    host::RunResult run{};
    {
        Holder holder(tree / "env/system/zorvelin-1234abcd.tmp", tree.Root(), false, true);
        ASSERT_TRUE(holder.Holds());
        run = host::RunProgram({"zorvelin", "env\\system.ini"}, tree.Root(), "os2");
    }
    // A removal the system put off until the holder's close is a removal.
    EXPECT_EQ(run.output, host::Lines("Setting ENV\\SYSTEM.INI for OS/2\n"));
    EXPECT_EQ(tree.Read("env/system/GDI.EXE"), "OS2 gdi.exe");
    EXPECT_TRUE(tree.Exists("env/system/zorvelin-1234abcd.tmp"));
    EXPECT_FALSE(tree.Exists("env/system/zorvelin-0000beef.tmp"));
}

} // namespace

// The Windows program on an image that another Windows program, in the
// same Wine session, has open: the program's own open shares nothing, so
// the system refuses it, and the image is left as it was.
#include "tests/fat_images.h"
#include "tests/host_tree.h"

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
    Holder(const fs::path& file, const fs::path& scratch)
        : ready_(scratch / "held"), release_(scratch / "release")
    {
        images::WriteText(ready_, "");
        const std::string program = host::NativePath(ZORVELIN_WINE_HOLD);
        const std::string arguments[] = {host::NativePath(file), host::NativePath(ready_),
                                         host::NativePath(release_)};
        pid_ = fork();
        if (pid_ == 0) {
            setenv("WINEPREFIX", ZORVELIN_WINE_PREFIX, 1);
            setenv("WINEDEBUG", "-all", 1);
            execl(ZORVELIN_WINE, "wine", ZORVELIN_WINE_HOLD, arguments[0].c_str(),
                  arguments[1].c_str(), arguments[2].c_str(), static_cast<char*>(nullptr));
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

TEST(ImageHeldByAnotherProgram, IsInUseAndUnchanged)
{
    host::Tree tree;
    host::WriteInstallation(tree, "src");
    const fs::path floppy = tree / "floppy.img";
    MustRun("mkfs.fat -C -F 12 " + Quoted(floppy.string()) + " 1440 >/dev/null");
    MustRun("mmd -i " + Quoted(floppy.string()) + " ::/TALVORA");
    MustRun("mcopy -s -m -i " + Quoted(floppy.string()) + " " +
            Quoted((tree / "src" / "SYSTEM.INI").string()) + " " +
            Quoted((tree / "src" / "system").string()) + " ::/TALVORA/");
    const std::vector<std::uint8_t> before = images::ReadBytes(floppy);

    host::RunResult run{};
    {
        Holder holder(floppy, tree.Root());
        ASSERT_TRUE(holder.Holds()) << "wine_hold did not open the image";
        run = host::RunProgram({"zorvelin", host::NativePath(floppy / "TALVORA" / "SYSTEM.INI")},
                               tree.Root(), "os2");
    }
    EXPECT_EQ(run.output, host::Lines(host::ImageName(floppy) + " is in use\n"));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(images::ReadBytes(floppy) == before) << "the image changed";
}

} // namespace

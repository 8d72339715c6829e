// SPDX-License-Identifier: MIT
// The built program's replacements on this host, where files have owners:
// SYSTEM.INI written through a copy moved over it (a link stays a link, the
// owner, bits and stamps stay; in place where no copy can stand for it), no
// bytes handed to a user who could not read them, the sweep of leftover
// temporaries, and temporary names no other user can foresee. The cases
// with another user run as root, with the program or the installation
// given to nobody; elsewhere they are skipped.
#include "tests/support/host_tree.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;

struct stat StatusOf(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Gives every file and folder under root to nobody.
void GiveToNobody(const fs::path& root)
{
    lchown(root.c_str(), Nobody, NoGroup);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        lchown(entry.path().c_str(), Nobody, NoGroup);
}

// The switch to OS/2 of env\SYSTEM.INI in tree, as nobody when asNobody.
host::RunResult SwitchToOs2(const host::Tree& tree, bool asNobody)
{
    if (!asNobody)
        return host::RunProgram({"zorvelin", "env\\system.ini"}, tree.Root(), "os2");
    chmod(tree.Root().c_str(), 0755); // the scratch folder is made for its owner alone
    return host::Spawn("/usr/bin/setpriv",
                       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        host::Program().string(), "env\\system.ini"},
                       {"ZORVELIN_MODE=os2"}, tree.Root());
}

std::vector<std::string> Temporaries(const host::Tree& tree, const std::string& folder)
{
    std::vector<std::string> found;
    for (const std::string& name : tree.List(folder)) {
        if (name.rfind("zorvelin-", 0) == 0)
            found.push_back(name);
    }
    return found;
}

TEST(Replacement, SystemIniIsReplacedByACopyThatKeepsWhatTheFileWas)
{
    struct IniCase {
        const char* name;
        bool root;     // needs root: another user takes part
        bool asNobody; // the program runs as nobody
        void (*prepare)(const host::Tree& tree);
        bool replaced;           // a new file under the name, else the same one written
        std::string ini;         // the name the file is read by afterwards
        std::string output = ""; // after the "Setting" line
    };
    const IniCase cases[] = {
        {"a plain file", false, false, [](const host::Tree&) {}, true, "env/SYSTEM.INI"},
        {"a link to a file elsewhere", false, false,
         [](const host::Tree& t) {
             fs::create_directory(t / "real");
             fs::rename(t / "env/SYSTEM.INI", t / "real/system.ini");
             fs::create_symlink("../real/system.ini", t / "env/SYSTEM.INI");
         },
         true, "real/system.ini"},
        {"another user's, with bits of its own", true, false,
         [](const host::Tree& t) {
             chmod((t / "env/SYSTEM.INI").c_str(), 0640);
             chown((t / "env/SYSTEM.INI").c_str(), Nobody, NoGroup);
         },
         true, "env/SYSTEM.INI"},
        {"a file of two names", false, false,
         [](const host::Tree& t) { fs::create_hard_link(t / "env/SYSTEM.INI", t / "OTHER.INI"); },
         false, "env/SYSTEM.INI"},
        {"a folder that takes no new file", true, true,
         [](const host::Tree& t) {
             GiveToNobody(t / "env/system");
             chown((t / "env/SYSTEM.INI").c_str(), Nobody, NoGroup);
             chmod((t / "env").c_str(), 0555);
         },
         false, "env/SYSTEM.INI"},
        {"another user's file that this one may write", true, true,
         [](const host::Tree& t) {
             GiveToNobody(t / "env");
             chown((t / "env/SYSTEM.INI").c_str(), 0, 0);
             chmod((t / "env/SYSTEM.INI").c_str(), 0666);
         },
         false, "env/SYSTEM.INI",
         // Only the owner sets a file's stamps, in place as before.
         "Can't set the stamps of ENV\\SYSTEM.INI - 5\n"},
    };
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root && geteuid() != 0)
            continue;
        host::Tree tree;
        host::WriteInstallation(tree, "env");
        c.prepare(tree);
        const struct stat before = StatusOf(tree / c.ini);
        const host::Stamps stamps = host::StampsOf(tree / c.ini);
        const bool link = fs::is_symlink(tree / "env/SYSTEM.INI");
        host::RunResult result = SwitchToOs2(tree, c.asNobody);
        EXPECT_EQ(result.output, "Setting ENV\\SYSTEM.INI for OS/2\n" + c.output);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(tree.Read(c.ini), host::IniInOs2);
        EXPECT_EQ(fs::is_symlink(tree / "env/SYSTEM.INI"), link);
        const struct stat after = StatusOf(tree / c.ini);
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (c.output.empty()) {
            EXPECT_EQ(host::Nanoseconds(host::StampsOf(tree / c.ini).write),
                      host::Nanoseconds(host::ToTwoSeconds(stamps.write)));
        }
        EXPECT_TRUE(Temporaries(tree, "env").empty());
        EXPECT_FALSE(tree.Exists("real") && !Temporaries(tree, "real").empty());
        chmod((tree / "env").c_str(), 0755);
    }
}

TEST(Replacement, NoCopyHandsAUserBytesThatUserCouldNotRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act on another user's installation";
    struct SourceCase {
        const char* name;
        bool nobodysInstallation;
        const char* linkedTo; // SYSTEM/OS2/GDI.EXE a link to this file outside, or nullptr
        mode_t sourceBits;
        mode_t targetBits;
        bool refused;
    };
    const SourceCase cases[] = {
        {"a link to a root-only file", true, "secret", 0600, 0644, true},
        {"a root-only file of its own", true, nullptr, 0600, 0644, true},
        {"a link to a file everyone may read", true, "secret", 0644, 0644, false},
        {"a link into a root-only folder", true, "private/secret", 0644, 0644, true},
        {"root's own: a private file into a private target", false, nullptr, 0600, 0600, false},
        {"root's own: a private file into one others may read", false, nullptr, 0600, 0644, true},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::Tree tree;
        host::WriteInstallation(tree, "env");
        const fs::path source = tree / "env/system/OS2/GDI.EXE";
        if (c.linkedTo != nullptr) {
            tree.Write(c.linkedTo, "root's own bytes");
            chmod((tree / c.linkedTo).parent_path().c_str(), 0700);
            fs::remove(source);
            fs::create_symlink(tree / c.linkedTo, source);
        }
        if (c.nobodysInstallation)
            GiveToNobody(tree / "env");
        chown(fs::canonical(source).c_str(), 0, 0);
        chmod(fs::canonical(source).c_str(), c.sourceBits);
        chmod((tree / "env/system/GDI.EXE").c_str(), c.targetBits);
        const std::string before = tree.Read("env/system/GDI.EXE");
        host::RunResult result = SwitchToOs2(tree, false);
        std::string refusal = c.refused ? "Can't read ENV\\SYSTEM\\OS2\\gdi.exe - 5\n" : "";
        EXPECT_EQ(result.output, "Setting ENV\\SYSTEM.INI for OS/2\n" + refusal);
        EXPECT_EQ(result.status, 0);
        const std::string copied = tree.Read("env/system/OS2/GDI.EXE");
        EXPECT_EQ(tree.Read("env/system/GDI.EXE"), c.refused ? before : copied);
        EXPECT_EQ(tree.Read("env/system/user.exe"), "OS2 user.exe");
        EXPECT_TRUE(Temporaries(tree, "env/system").empty());
    }
}

// Holds a lock on a file for as long as it lives, as a live run holds its
// temporary.
class HeldFile {
  public:
    explicit HeldFile(const fs::path& path) : fd_(open(path.c_str(), O_RDWR))
    {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        EXPECT_EQ(fcntl(fd_, F_OFD_SETLK, &lock), 0);
    }
    ~HeldFile()
    {
        close(fd_);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

  private:
    int fd_;
};

TEST(Replacement, TheSweepRemovesOnlyADeadRunsOwnTemporaries)
{
    struct LeftoverCase {
        const char* name;
        bool root; // needs root: another user's file
        void (*make)(const fs::path& leftover);
        bool held;
        bool stays;
    };
    const LeftoverCase cases[] = {
        {"this user's, of a dead run", false, [](const fs::path&) {}, false, false},
        {"this user's, held by a live run", false, [](const fs::path&) {}, true, true},
        {"another user's", true,
         [](const fs::path& leftover) { chown(leftover.c_str(), Nobody, NoGroup); }, false, true},
        {"a link", false,
         [](const fs::path& leftover) {
             fs::remove(leftover);
             fs::create_symlink("GDI.EXE", leftover);
         },
         false, true},
    };
    for (const LeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root && geteuid() != 0)
            continue;
        host::Tree tree;
        host::WriteInstallation(tree, "env");
        const std::string name = "env/system/zorvelin-1234abcd.tmp";
        tree.Write(name, "a leftover");
        c.make(tree / name);
        host::RunResult result = [&] {
            if (!c.held)
                return SwitchToOs2(tree, false);
            HeldFile held(tree / name);
            return SwitchToOs2(tree, false);
        }();
        EXPECT_EQ(result.output, "Setting ENV\\SYSTEM.INI for OS/2\n");
        EXPECT_EQ(fs::exists(fs::symlink_status(tree / name)), c.stays);
        EXPECT_EQ(tree.Read("env/system/GDI.EXE"), "OS2 gdi.exe");
    }
}

// The last process number the system gave.
long LastProcessNumber()
{
    std::ifstream in("/proc/sys/kernel/ns_last_pid");
    long last = 0;
    in >> last;
    return last;
}

TEST(Replacement, NamesOtherUsersMadeAheadDoNotStopACopy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make the names as another user";
    host::Tree tree;
    host::WriteInstallation(tree, "env");
    // The names a temporary would get from the process number, for the
    // next few thousand processes.
    const long first = LastProcessNumber();
    for (long number = first; number < first + 3000; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "zorvelin-%08lx.tmp", number);
        const fs::path path = tree / "env/system" / name;
        std::ofstream{path};
        chown(path.c_str(), Nobody, NoGroup);
    }
    host::RunResult result = SwitchToOs2(tree, false);
    EXPECT_EQ(result.output, "Setting ENV\\SYSTEM.INI for OS/2\n");
    EXPECT_EQ(tree.Read("env/system/GDI.EXE"), "OS2 gdi.exe");
    EXPECT_EQ(tree.Read("env/system/user.exe"), "OS2 user.exe");
    EXPECT_EQ(Temporaries(tree, "env/system").size(), 3000U);
}

} // namespace

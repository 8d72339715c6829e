// SPDX-License-Identifier: MIT
// The built program on a POSIX host against what would turn it on its
// user: images that qemu-nbd would serve and that name other files (VDI
// and VMDK, the program's own formats, are refused with the other
// refusals), search paths with folders that are
// not absolute, standard descriptors closed by the caller, images that
// other programs hold by flock or have open for writing (as root, and as
// nobody where another user's process matters), and qemu-nbd servers that
// break the protocol. Each case: its line, its status, and nothing written
// but where the case allows it.
#include "tests/support/fat_images.h"
#include "tests/support/host_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;

namespace {

// Serves as user id and group id alike in RunAs and Holder.
constexpr uid_t Nobody = 65534;
const std::string VictimBytes = "a file only root may read\n";
const std::string HostPath = "/usr/bin:/bin"; // where qemu-nbd is

// --- Running the program -------------------------------------------------------

struct Launch {
    // Replaces the whole environment: execve gets just these settings, so nothing of the test's
    // own environment reaches the program.
    std::vector<std::string> environment = {"ZORVELIN_MODE=os2", "PATH=" + HostPath};
    std::vector<int> closed;   // standard descriptors the program starts without
    uid_t user = 0;            // 0: this test's own
    bool ignoreHangup = false; // started with SIGHUP ignored
};

// The given list takes the place of the default one and isn't added to it, so a caller has to
// repeat ZORVELIN_MODE, and leaving out PATH starts the program with no PATH at all.
Launch WithEnvironment(std::vector<std::string> environment)
{
    Launch launch;
    launch.environment = std::move(environment);
    return launch;
}

// Forks a child that runs the program on ini with a pipe as its standard output, then leaves
// reading the pipe and waiting for the child to host::OutputAndStatus. Standard error isn't
// captured. A starter takes the program's place as the file executed but gets the same single
// argument. A child that fails before the program starts ends with 126 or 127, which no test here
// expects.
host::RunResult RunAs(const fs::path& ini, const fs::path& cwd, const Launch& launch,
                      const fs::path& starter = {})
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        // Both original pipe ends go, so the program starts with no extra descriptors from the
        // pipe and the reader sees the end once the copy on standard output is closed.
        close(out[0]);
        close(out[1]);
        // Has to follow the dup2: closing descriptor 1 then drops the pipe itself, and the output
        // arrives empty.
        for (const int descriptor : launch.closed)
            close(descriptor);
        // An ignored signal stays ignored across execve, whereas a handler would be reset.
        if (launch.ignoreHangup)
            signal(SIGHUP, SIG_IGN);
        // The folder is entered while the child still has its first user's rights. The group
        // changes before the user, because after giving up root the process could no longer change
        // its group.
        if (chdir(cwd.c_str()) != 0 ||
            (launch.user != 0 && (setgid(launch.user) != 0 || setuid(launch.user) != 0)))
            _exit(126);
        // envp points into these strings, so they are copied to be writable and must live until
        // execve.
        std::vector<std::string> settings = launch.environment;
        std::vector<char*> envp;
        for (std::string& setting : settings)
            envp.push_back(setting.data());
        // execve finds the end of the list by this null pointer.
        envp.push_back(nullptr);
        std::string program = starter.empty() ? host::Program().string() : starter.string();
        std::string argument = ini.string();
        char name[] = "zorvelin";
        char* argv[] = {name, argument.data(), nullptr};
        execve(program.c_str(), argv, envp.data());
        // Reached just when execve fails. _exit skips the exit handlers and the flushing of
        // buffers that the child inherited from the test process.
        _exit(127);
    }
    // While the parent held this end open, reading the pipe would never come to an end.
    close(out[1]);
    return host::OutputAndStatus(child, out[0]);
}

// Every regular file under folder with its bytes: what a run must leave
// as it was.
std::map<std::string, std::vector<std::uint8_t>> Snapshot(const fs::path& folder)
{
    // Keyed by path, so comparing two snapshots shows created and deleted files as well as changed
    // bytes. Folders themselves are not recorded.
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[entry.path().string()] = images::ReadBytes(entry.path());
    }
    return files;
}

// Overwrites in place and never grows the vector, so at plus the text's length must lie within it.
// No terminating null is written.
void PutBytes(std::vector<std::uint8_t>& bytes, std::size_t at, const std::string& text)
{
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<long>(at));
}

// Stores value with its highest byte first, filling from the last byte backwards: value 3 with
// length 4 at offset 4 gives 00 00 00 03 in bytes 4 to 7. Higher bytes that don't fit in length
// are dropped.
void PutBig(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int length)
{
    for (int i = length - 1; i >= 0; --i, value >>= 8)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
}

// Reads a number stored lowest byte first, starting from its last byte: 06 A2 7C 8B gives
// 0x8B7CA206. At most 8 bytes fit the result.
std::uint64_t Little(const std::vector<std::uint8_t>& bytes, std::size_t at, int length)
{
    std::uint64_t value = 0;
    for (int i = length - 1; i >= 0; --i)
        value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// The fixture's tree, with the installation floppy and a file only root
// may read; the case tables' makers use it.
class Hostile : public ::testing::Test {
  public:
    // The installation has to be written before the floppy, which is made from that folder. The
    // victim's mode is narrowed to its owner after its bytes are in place.
    void SetUp() override
    {
        host::WriteInstallation(tree, "src");
        floppy = tree / "floppy.img";
        images::MakeInstallationFloppy(floppy, tree / "src");
        victim = tree / "victim";
        images::WriteText(victim, VictimBytes);
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    }

    // Makes disk.<format> from the floppy, so a second call with the same format in one test
    // writes to the same path. The options go into a shell command as they stand; a caller quotes
    // any path in them.
    fs::path Converted(const std::string& format, const std::string& options = "")
    {
        const fs::path image = tree / ("disk." + format);
        MustRun("qemu-img convert -f raw -O " + format + " " + options + " " +
                Quoted(floppy.string()) + " " + Quoted(image.string()));
        return image;
    }

    // The path runs through the image as if it were a folder, for example
    // <tree>/floppy.img/TALVORA/SYSTEM.INI.
    std::string Ini(const fs::path& image) const
    {
        return (image / "TALVORA" / "SYSTEM.INI").string();
    }

    // The line of a successful switch. The whole path is expected in upper case, the host's
    // folders included, not just the part inside the image.
    std::string Setting(const fs::path& image) const
    {
        std::string upper = Ini(image);
        // The cast to unsigned char matters, as toupper is undefined for negative char values.
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return "Setting " + upper + " for OS/2\n";
    }

    host::Tree tree; // NOLINT(misc-non-private-member-variables-in-classes)
    fs::path floppy;
    fs::path victim;
};

// --- Images that name other files ------------------------------------------------

struct Naming {
    // Becomes part of the test's name, so it must be unique and hold no spaces or punctuation.
    const char* name;
    // Makes the image in the fixture's tree; returns it.
    std::function<fs::path(Hostile&)> make;
    // The line after "<image>: ": what the image names.
    std::function<std::string(Hostile&, const std::string& image)> said;
};

std::string NamesAnother(const std::string& named)
{
    return "refused: its " + named + " is another file";
}

// A file name in QEMU's json: form, which describes how to open the victim and turns off QEMU's
// own file locking for it. The path is pasted in without escaping, so it must hold no quotes or
// backslashes.
const std::string Json(const fs::path& victim)
{
    return "json:{\"driver\":\"raw\",\"file\":{\"driver\":\"file\",\"filename\":\"" +
           victim.string() + "\",\"locking\":\"off\"}}";
}

const Naming Namings[] = {
    {"Qcow2BackingFile",
     [](Hostile& t) {
         const fs::path image = t.tree / "disk.qcow2";
         // The new image holds no data of its own, so reading it through QEMU would return the
         // victim's bytes. Its size, 1474560, is that of a 1.44 MB floppy (2880 sectors of 512
         // bytes).
         MustRun("qemu-img create -q -f qcow2 -b " + Quoted(t.victim.string()) + " -F raw " +
                 Quoted(image.string()) + " 1474560");
         return image;
     },
     [](Hostile& t, const std::string&) {
         return NamesAnother("backing file \"" + t.victim.string() + "\"");
     }},
    {"Qcow2ExternalDataFile",
     [](Hostile& t) {
         // With this option the disk's contents go to data.raw, and disk.qcow2 keeps only the
         // metadata and the name of that file.
         return t.Converted("qcow2", "-o data_file=" + Quoted((t.tree / "data.raw").string()));
     },
     [](Hostile& t, const std::string&) {
         return NamesAnother("external data file \"" + (t.tree / "data.raw").string() + "\"");
     }},
    {"RawImageWithAQcow2HeaderWritten",
     [](Hostile& t) {
         // What a guest may write into its raw disk: a qcow2 header whose
         // backing file is a JSON name with locking off.
         const fs::path image = t.tree / "disk.img";
         std::vector<std::uint8_t> bytes = images::ReadBytes(t.floppy);
         // Clears the boot sector so that header fields not set below read as zero. The rest of
         // the floppy stays as it was.
         std::fill(bytes.begin(), bytes.begin() + 512, 0);
         PutBytes(bytes, 0, "QFI\xFB");
         // A version 3 header: the backing file's name is at 112 with its length at 16, clusters
         // are 2^16 bytes, and the disk is as large as the file. The header length, 104, is
         // followed by eight zero bytes that end the header extensions, which is why the name
         // starts at 104 + 8 = 112.
         PutBig(bytes, 4, 3, 4);
         const std::string json = Json(t.victim);
         PutBig(bytes, 8, 112, 8);
         PutBig(bytes, 16, json.size(), 4);
         PutBig(bytes, 20, 16, 4);
         PutBig(bytes, 24, bytes.size(), 8);
         PutBig(bytes, 100, 104, 4);
         PutBytes(bytes, 112, json);
         images::WriteBytes(image, bytes);
         return image;
     },
     [](Hostile& t, const std::string&) {
         return NamesAnother("backing file \"" + Json(t.victim) + "\"");
     }},
    {"VhdxWithAParent",
     [](Hostile& t) {
         const fs::path image = t.Converted("vhdx");
         std::vector<std::uint8_t> bytes = images::ReadBytes(image);
         // The region table's metadata region, its file parameters' flags.
         const std::size_t table = 192 * 1024;
         // Stays 0 if the region isn't found; the next loop is then skipped, the image keeps no
         // parent, and the test fails on the missing refusal.
         std::size_t metadata = 0;
         // The table has its entry count at 8 and its 32-byte entries from 16 on. An entry is
         // recognised by the first four bytes of its GUID and holds the region's file offset at
         // 16. The table is only read, so its checksum still holds.
         for (std::size_t i = 0; i < Little(bytes, table + 8, 4); ++i) {
             const std::size_t entry = table + 16 + i * 32;
             if (Little(bytes, entry, 4) == 0x8B7CA206)
                 metadata = Little(bytes, entry + 16, 8);
         }
         // The metadata table is laid out differently: a two-byte count at 10 and entries from 32
         // on.
         for (std::size_t i = 0; metadata != 0 && i < Little(bytes, metadata + 10, 2); ++i) {
             const std::size_t entry = metadata + 32 + i * 32;
             // An item's offset counts from the start of the metadata region. Its flags follow the
             // four-byte block size, and bit 1 among them says that the disk has a parent.
             if (Little(bytes, entry, 4) == 0xCAA16737)
                 bytes[metadata + Little(bytes, entry + 16, 4) + 4] |= 2;
         }
         images::WriteBytes(image, bytes);
         return image;
     },
     [](Hostile&, const std::string&) { return NamesAnother("parent"); }},
};

class NamingImage : public Hostile, public ::testing::WithParamInterface<Naming> {};

// Each image is refused with the exact line for what it names, though the default search path
// leads to qemu-nbd.
TEST_P(NamingImage, IsRefusedBeforeAnyFileIsOpened)
{
    const Naming& c = GetParam();
    const fs::path image = c.make(*this);
    // Taken once the image and whatever was made with it exist, so the comparison also covers the
    // victim and data.raw.
    const auto before = Snapshot(tree.Root());
    const host::RunResult run = RunAs(Ini(image), tree.Root(), Launch());
    EXPECT_EQ(run.output, image.string() + ": " + c.said(*this, image.string()) + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Snapshot(tree.Root()) == before) << "a file was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, NamingImage, ::testing::ValuesIn(Namings),
                         [](const ::testing::TestParamInfo<Naming>& param) {
                             return std::string(param.param.name);
                         });

// --- The search path ---------------------------------------------------------------

TEST_F(Hostile, RunsQemuNbdOnlyFromAbsoluteSearchPathFolders)
{
    // Compressed clusters: only qemu-nbd serves them.
    const fs::path image = Converted("qcow2", "-c");
    // The planted scripts create this file, so its existence shows that one of them ran, whatever
    // the program printed.
    const fs::path ran = tree / "planted-ran";
    const std::string planted = "#!/bin/sh\ntouch " + Quoted(ran.string()) + "\nexit 1\n";
    fs::create_directories(tree / "bin");
    // One script lies in the folder the program runs in, where an empty or "." element of PATH
    // leads, and one in bin below it, for the relative elements.
    for (const char* folder : {"", "bin"}) {
        images::WriteText(tree / folder / "qemu-nbd", planted);
        fs::permissions(tree / folder / "qemu-nbd", fs::perms::owner_all);
    }
    // The expected answer when no qemu-nbd is found: advice to convert the image, not a failure of
    // some server.
    const std::string convert = image.string() +
                                ": a disk image in qcow2 format with compressed clusters; "
                                "convert it first: qemu-img convert -O raw " +
                                image.string() + " " + image.string() + ".img\n";
    // In ":/nonexistent" the empty element before the colon traditionally means the current
    // folder; "bin" and "./bin" are relative to it. None of these may lead to a planted script.
    for (const std::string path :
         {":/nonexistent", "bin:/nonexistent", "/nonexistent:.:/none", "", "./bin"}) {
        SCOPED_TRACE("PATH=" + path);
        const host::RunResult run =
            RunAs(Ini(image), tree.Root(), WithEnvironment({"ZORVELIN_MODE=os2", "PATH=" + path}));
        EXPECT_EQ(run.output, convert);
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(fs::exists(ran)) << "a planted qemu-nbd ran";
    }
    // With no PATH at all, the system's folders.
    const host::RunResult run =
        RunAs(Ini(image), tree.Root(), WithEnvironment({"ZORVELIN_MODE=os2"}));
    // Success here means that a real qemu-nbd was found and served the compressed clusters; the
    // missing marker file rules out the planted ones.
    EXPECT_EQ(run.output, Setting(image));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(ran));
}

// --- Standard descriptors closed -------------------------------------------------------

TEST_F(Hostile, ClosedStandardDescriptorsReachNoFile)
{
    // A newly opened file gets the lowest free descriptor number. With 1 or 2 closed at the start,
    // the image itself could get that number, and a message printed there would land in the image.
    for (const char* format : {"raw", "qcow2"}) {
        for (const int closed : {0, 1, 2}) {
            SCOPED_TRACE(std::string(format) + ", descriptor " + std::to_string(closed));
            const fs::path image = tree / ("closed." + std::string(format));
            // qcow2 with compressed clusters, which qemu-nbd serves.
            const std::string compressed = std::string(format) == "qcow2" ? "-c " : "";
            // Converted anew in each round, because the round before has already switched the
            // SYSTEM.INI inside it.
            MustRun("qemu-img convert -f raw -O " + std::string(format) + " " + compressed +
                    Quoted(floppy.string()) + " " + Quoted(image.string()));
            Launch launch;
            launch.closed = {closed};
            const host::RunResult run = RunAs(Ini(image), tree.Root(), launch);
            // Without descriptor 1 the line has nowhere to go, yet the switch must still succeed.
            EXPECT_EQ(run.output, closed == 1 ? "" : Setting(image));
            EXPECT_EQ(run.status, 0);
            const fs::path raw = tree / "back.img";
            // A raw copy lets the same file system check and the same reading of SYSTEM.INI serve
            // both formats.
            MustRun("qemu-img convert -O raw " + Quoted(image.string()) + " " +
                    Quoted(raw.string()));
            EXPECT_EQ(images::Fsck(raw), "");
            EXPECT_EQ(images::FileInImage(raw, "TALVORA/SYSTEM.INI"), host::IniInOs2);
        }
    }
}

// --- Images other programs hold ------------------------------------------------------------

// A process that holds the file open for writing until it is ended, as
// user (0: this one's). It is a program started as that user, as another
// user's process would be: one that only changed its user stays out of
// that user's sight in /proc.
class Holder {
  public:
    // Returns once the child has reported that it has the file open, so a run started afterwards
    // cannot be ahead of it.
    Holder(const fs::path& file, uid_t user)
    {
        int ready[2];
        if (pipe(ready) != 0)
            throw std::runtime_error("pipe failed");
        process_ = fork();
        if (process_ == 0) {
            dup2(ready[1], STDOUT_FILENO);
            close(ready[0]);
            close(ready[1]);
            if (user != 0 && (setgid(user) != 0 || setuid(user) != 0))
                _exit(126);
            // The path is passed as $0, so the shell never parses it as part of the command. "3<>"
            // opens for reading and writing without truncating. The last exec puts sleep in the
            // shell's place under the same process id with descriptor 3 still open, so killing
            // process_ ends the holder itself.
            execl("/bin/sh", "sh", "-c", "exec 3<>\"$0\" && echo held && exec sleep 1000",
                  file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Otherwise a child that died early would leave the read below waiting forever instead of
        // giving it an end of file.
        close(ready[1]);
        char answer[5] = {};
        // echo sends "held" and a newline; four bytes are read, and the fifth byte of answer stays
        // zero to end the string. A constructor can't use the fatal ASSERT macros, so the failure
        // is recorded and the test goes on.
        if (read(ready[0], answer, 4) != 4 || std::string(answer) != "held")
            ADD_FAILURE() << "the holder could not open " << file;
        close(ready[0]);
    }
    ~Holder()
    {
        // Waiting after the kill makes sure the file is no longer held when the destructor
        // returns, and leaves no zombie process.
        kill(process_, SIGKILL);
        waitpid(process_, nullptr, 0);
    }
    // A copy would kill and wait for the same process a second time.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

  private:
    pid_t process_;
};

struct Held {
    const char* name;
    const char* format;
    bool readOnlyImage; // the image file has no write permission bit
    int flockMode;      // a flock this test holds on it (0: none)
    bool holderWrites;  // a process holds it open for writing, unlocked
};

// In each row either a flock or a writer is present, never both, so a refusal has one cause. A
// shared flock conflicts only with an exclusive request; LOCK_EX, used on the read-only image,
// conflicts with a shared one too.
const Held Helds[] = {
    {"FlockOnRaw", "raw", false, LOCK_SH, false},
    {"FlockOnQcow2", "qcow2", false, LOCK_SH, false},
    {"FlockOnReadOnlyImage", "raw", true, LOCK_EX, false},
    {"RawOpenForWriting", "raw", false, 0, true},
    {"Qcow2OpenForWriting", "qcow2", false, 0, true},
    {"VdiOpenForWriting", "vdi", false, 0, true},
    {"VmdkOpenForWriting", "vmdk", false, 0, true},
    {"FlockOnVmdk", "vmdk", false, LOCK_SH, false},
    {"ReadOnlyImageOpenForWriting", "raw", true, 0, true},
};

class HeldImage : public Hostile, public ::testing::WithParamInterface<Held> {};

TEST_P(HeldImage, IsInUse)
{
    const Held& c = GetParam();
    const fs::path image = tree / ("held." + std::string(c.format));
    MustRun("qemu-img convert -f raw -O " + std::string(c.format) + " " + Quoted(floppy.string()) +
            " " + Quoted(image.string()));
    // Done after the conversion, which has to write the image. A Holder that then opens it for
    // writing needs root, whom the mode bits don't stop.
    if (c.readOnlyImage)
        fs::permissions(image, fs::perms::owner_read | fs::perms::group_read);
    // Reading is enough for flock and doesn't make this test a writer. The lock belongs to this
    // one opening of the file, so it stands against the program's separate opening even though the
    // program inherits the descriptor.
    const int locked = c.flockMode != 0 ? open(image.c_str(), O_RDONLY) : -1;
    if (locked >= 0) {
        ASSERT_EQ(flock(locked, c.flockMode), 0);
    }
    // Holder can be neither copied nor moved, so it is built in place, and only for the rows that
    // want it; it lives until the test ends.
    std::optional<Holder> holder;
    if (c.holderWrites)
        holder.emplace(image, 0);
    const auto before = images::ReadBytes(image);
    const host::RunResult run = RunAs(Ini(image), tree.Root(), Launch());
    EXPECT_EQ(run.output, image.string() + " is in use\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(images::ReadBytes(image) == before);
    if (locked >= 0)
        close(locked);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldImage, ::testing::ValuesIn(Helds),
                         [](const ::testing::TestParamInfo<Held>& param) {
                             return std::string(param.param.name);
                         });

// As nobody, on an image anyone may write: nobody's own writer is seen;
// root's, whose descriptors nobody cannot see, is no reason to refuse.
TEST_F(Hostile, AnotherUsersWriterThatCannotBeSeenIsNoReasonToRefuse)
{
    // Only root can start both the program and a holder as another user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as nobody";
    // Others may list and enter the folder but not write in it, so nobody can reach the floppy
    // without being able to create files beside it.
    fs::permissions(tree.Root(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::permissions(floppy, fs::perms::all);
    Launch asNobody;
    asNobody.user = Nobody;
    {
        // The inner block ends this holder before root's begins; if it lived on, the second run
        // would be refused because of it.
        Holder own(floppy, Nobody);
        const auto before = images::ReadBytes(floppy);
        const host::RunResult run = RunAs(Ini(floppy), tree.Root(), asNobody);
        EXPECT_EQ(run.output, floppy.string() + " is in use\n");
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(images::ReadBytes(floppy) == before);
    }
    // The descriptors of root's processes under /proc are closed to nobody. The run therefore goes
    // ahead, on a floppy the refused run left unswitched.
    Holder roots(floppy, 0);
    const host::RunResult run = RunAs(Ini(floppy), tree.Root(), asNobody);
    EXPECT_EQ(run.output, Setting(floppy));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(images::FileInImage(floppy, "TALVORA/SYSTEM.INI"), host::IniInOs2);
}

// --- Servers that break the protocol -------------------------------------------------------

// A qemu-nbd on the search path that speaks NBD wrongly in one way.
const char FakeServer[] = R"(import socket, struct, sys, time
mode = sys.argv[1]
if mode == 'complains':
    sys.stderr.write("qemu-nbd: a first line\nqemu-nbd: Failed to blk_new_open: Permission denied\n")
    sys.exit(1)
c, _ = socket.socket(fileno=3).accept()
def receive(n):
    b = b''
    while len(b) < n:
        part = c.recv(n - len(b))
        if not part:
            sys.exit(0)
        b += part
    return b
c.sendall(b'NBDMAGICIHAVEOPT' + struct.pack('>H', 3))
receive(4)
magic, option, length = struct.unpack('>QII', receive(16))
receive(length)
def reply(kind, data):
    c.sendall(struct.pack('>QIII', 0x3e889045565a9, option, kind, len(data)) + data)
if mode == 'endless':
    while True:
        reply(3, b'\x00\x01x')
reply(3, struct.pack('>HQH', 0, 1474560, 5))
reply(1, b'')
# Reads answered from the raw disk beside this script, until the one that
# breaks.
disk = open(sys.path[0] + '/floppy.img', 'rb').read()
for answered in range(int(mode.split('-')[-1])):
    magic, flags, kind, handle, offset, length = struct.unpack('>IHHQQI', receive(28))
    c.sendall(struct.pack('>IIQ', 0x67446698, 0, handle) + disk[offset:offset + length])
magic, flags, kind, handle, offset, length = struct.unpack('>IHHQQI', receive(28))
c.sendall(struct.pack('>IIQ', 0xdeadbeef, 0, handle))
while c.recv(4096):
    pass
)";

struct Fake {
    const char* name;
    // Handed to the script as its first argument. In "breaks-at-N" the number after the last dash
    // says how many reads are answered properly before the bad one.
    const char* mode;
    // Gives the program's entire output for the image's path, so any additional line fails the
    // test.
    std::function<std::string(const std::string& image)> output;
};

// "breaks-at-3" answers three reads from the floppy's bytes and gives the fourth reply the magic
// 0xdeadbeef in place of 0x67446698. "endless" repeats one option reply and never sends the
// closing acknowledgement. "complains" writes two lines and exits; only the second is expected in
// the message.
const Fake Fakes[] = {
    {"ABrokenReplyToTheFirstRead", "breaks-at-0",
     [](const std::string& image) {
         return image + ": qemu-nbd's answers are not the NBD protocol's\n";
     }},
    {"ABrokenReplyDuringTheLookup", "breaks-at-3",
     [](const std::string& image) {
         return image + ": qemu-nbd's answers are not the NBD protocol's\n";
     }},
    {"EndlessOptionReplies", "endless",
     [](const std::string& image) {
         return image + ": qemu-nbd's answers are not the NBD protocol's\n";
     }},
    {"ItsLastWordsOnStandardError", "complains",
     [](const std::string& image) {
         return image +
                ": qemu-nbd did not start: qemu-nbd: Failed to blk_new_open: Permission denied\n";
     }},
};

class FakeServerImage : public Hostile, public ::testing::WithParamInterface<Fake> {};

TEST_P(FakeServerImage, SaysWhatTheServerDidInOneLine)
{
    const Fake& c = GetParam();
    const fs::path image = Converted("qcow2", "-c"); // which only qemu-nbd serves
    // Lies in the tree's root because the script reads floppy.img from its own folder.
    images::WriteText(tree / "fake.py", FakeServer);
    fs::create_directories(tree / "bin");
    // The mode comes before the arguments the program gave, which the script ignores. With exec,
    // Python takes over the process the program started, along with descriptor 3, on which the
    // script accepts its connection.
    images::WriteText(tree / "bin" / "qemu-nbd", "#!/bin/sh\nexec python3 " +
                                                     Quoted((tree / "fake.py").string()) + " " +
                                                     c.mode + " \"$@\"\n");
    fs::permissions(tree / "bin" / "qemu-nbd", fs::perms::owner_all);
    const auto before = images::ReadBytes(image);
    const auto started = std::chrono::steady_clock::now();
    const host::RunResult run =
        RunAs(Ini(image), tree.Root(),
              WithEnvironment({"ZORVELIN_MODE=os2", "PATH=" + (tree / "bin").string()}));
    // The endless server doesn't stop by itself, so a short run shows that the program gave up on
    // it. The limit is checked after the run and doesn't interrupt one that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(run.output, c.output(image.string()));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(images::ReadBytes(image) == before);
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeServerImage, ::testing::ValuesIn(Fakes),
                         [](const ::testing::TestParamInfo<Fake>& param) {
                             return std::string(param.param.name);
                         });

// A hangup the caller ignores, sent as qemu-nbd is being started, does not
// end the run.
TEST_F(Hostile, AnIgnoredHangupStaysIgnored)
{
    const char* const strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0)
        GTEST_SKIP() << "needs strace, to send the hangup at the start's first socket";
    const fs::path image = Converted("qcow2", "-c"); // which only qemu-nbd serves
    Launch launch;
    launch.ignoreHangup = true;
    // The script gets only the path of SYSTEM.INI as its argument, so the program to trace reaches
    // it through the environment.
    launch.environment.insert(launch.environment.begin(),
                              "ZORVELIN_PROGRAM=" + host::Program().string());
    // The program is started by strace, which sends the signal.
    const fs::path traced = tree / "traced";
    // The signal comes with the first socket or socketpair call. The trace goes to /dev/null and
    // -qq silences strace's own notes, which keeps the output comparable. The ignored SIGHUP set
    // in RunAs passes through the shell and strace to the program.
    images::WriteText(traced, std::string("#!/bin/sh\nexec ") + strace +
                                  " -qq -o /dev/null -e trace=socket,socketpair"
                                  " -e inject=socket,socketpair:signal=SIGHUP:when=1"
                                  " \"$ZORVELIN_PROGRAM\" \"$@\"\n");
    fs::permissions(traced, fs::perms::owner_all);
    // RunAs executes the script in the program's place, hence the execute permission set above.
    const host::RunResult run = RunAs(Ini(image), tree.Root(), launch, traced);
    // A run ended by the hangup would have neither this line with status 0 nor a finished switch.
    EXPECT_EQ(run.output, Setting(image));
    EXPECT_EQ(run.status, 0);
}

} // namespace

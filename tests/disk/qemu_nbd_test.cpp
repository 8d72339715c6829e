// SPDX-License-Identifier: MIT
// Images in the formats QEMU reads, served by qemu-nbd: made with qemu-img
// from the raw FAT images, read and changed through the disk module, and
// checked afterwards with qemu-img, mtools and fsck.fat. Also the server's
// life: a second user refused; fake servers that do not come up, come up
// too slowly, speak another protocol or stall a request, each ended in time
// and reported; nothing left running or lying in the temporary folder, and
// that folder only where no other user may write.
#include "disk/disk_image.h"
#include "disk/fat.h"
#include "disk/partitions.h"
#include "disk/slice_device.h"
#include "platform/posix/qemu_nbd.h"
#include "tests/support/fat_images.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;

// Gives each test a work folder of its own, holding a FAT16 raw image and an empty "tmp" that the
// server settings name as the temporary folder. A test converts raw.img, has posix::ServedImage
// serve the result, and must be done with that server when its body ends, because TearDown then
// expects "tmp" to be empty again.
class QemuNbd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The process number and the test's name keep runs at the same time apart; the removal
        // below clears what an earlier process with the same number may have left.
        work = fs::temp_directory_path() /
               ("zorvelin-qemu-nbd-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work);
        fs::create_directories(work / "tmp");
        path = std::getenv("PATH");
        temporary = (work / "tmp").string();
        // The pointers are kept, not the text, so both strings are members. After assigning to
        // either one, call this again, since its buffer may have moved.
        posix::KeepServerSettings(path.c_str(), temporary.c_str());
        images::MakeImage(images::Kind::Fat16, work / "raw.img", work / "files");
    }
    void TearDown() override
    {
        // Looked at before the removal below, which would wipe out the evidence.
        EXPECT_TRUE(fs::is_empty(work / "tmp")) << "the private folder was left";
        fs::remove_all(work);
    }

    // The raw image in another format, made by qemu-img.
    fs::path Converted(const std::string& format, const std::string& options = "")
    {
        const fs::path image = work / ("disk." + format);
        // The options run straight into the quoted source path, so any that are given must end in
        // a space, as "-c " does.
        MustRun("qemu-img convert -f raw -O " + format + " " + options +
                Quoted((work / "raw.img").string()) + " " + Quoted(image.string()));
        return image;
    }

    fs::path work;
    std::string path;
    std::string temporary;
};

// Reads with a single call into 100000 bytes and cuts the result to what arrived. A longer file
// would come back shortened, so this suits small files such as the 3000-byte SYSTEM.INI.
std::string ReadAll(disk::FatVolume& fat, const char* name)
{
    disk::FatFile file{};
    EXPECT_EQ(fat.Open(name, disk::FatFileUse::Reading, file), NO_ERROR) << name;
    std::string bytes(100000, '\0');
    ULONG got = 0;
    EXPECT_EQ(fat.Read(file, bytes.data(), static_cast<ULONG>(bytes.size()), &got), NO_ERROR);
    EXPECT_EQ(fat.Close(file), NO_ERROR);
    bytes.resize(got);
    return bytes;
}

// Takes each format round the full circle: converted from raw, compared with raw through the
// server, one file replaced through the FAT layer, then converted back so that tools independent
// of the disk module judge the result.
TEST_F(QemuNbd, ServesEachFormatAndItsChangesReachTheImage)
{
    const std::vector<std::uint8_t> raw = images::ReadBytes(work / "raw.img");
    const std::string newGdi = images::Pattern(20000, 9);
    // qcow2 with compressed clusters: the program reads plain qcow2 itself.
    for (const char* format : {"qcow2", "vdi", "vmdk", "vhdx"}) {
        SCOPED_TRACE(format);
        const fs::path image = Converted(format, std::string(format) == "qcow2" ? "-c " : "");
        {
            // The block ends this reading of the image before the server opens it. The file is
            // declared first because the recognised image works on it and must go before it.
            images::FileDevice file(image);
            disk::DiskImage recognised;
            disk::Problem problem;
            ASSERT_EQ(recognised.Open(file, problem), NO_ERROR);
            // The formats the disk module reads itself need no server.
            if (recognised.Kind() == disk::ImageKind::Refused) {
                // The disk module's name for a refused format has to lead to the name qemu-nbd
                // takes: "VDI" gives "vdi". A null result fails here too.
                ASSERT_STREQ(posix::QemuFormat(recognised.RefusedFormat()), format);
            }
        }
        posix::ServedImage served;
        ASSERT_EQ(served.Open(image.c_str(), format, false), posix::ServerStart::Served);
        // Empty while the server is still running: the folder made for the socket has to be gone
        // by the time Open returns, not only after Close.
        EXPECT_TRUE(fs::is_empty(work / "tmp"));
        disk::BlockDevice& disk = served.Disk();
        // Checked first because the read below takes its length from the raw image and expects
        // that many bytes from the disk.
        ASSERT_EQ(disk.Size(), raw.size());
        std::vector<std::uint8_t> bytes(raw.size());
        ASSERT_EQ(disk.Read(0, bytes.data(), static_cast<ULONG>(bytes.size())), NO_ERROR);
        EXPECT_TRUE(bytes == raw);

        disk::Problem problem;
        disk::VolumePlaces places;
        ASSERT_EQ(places.Find(disk, problem), NO_ERROR);
        ASSERT_EQ(places.Count(), 1u);
        // Each layer works on the one before: the slice on the served disk, the volume on the
        // slice. All file work therefore has to end before served.Close().
        disk::SliceDevice slice(disk, places.At(0).offset, places.At(0).length);
        disk::FatVolume fat;
        ASSERT_EQ(fat.Mount(slice, problem), NO_ERROR);
        EXPECT_EQ(ReadAll(fat, "TALVORA\\SYSTEM.INI"), images::Pattern(3000, 1));

        disk::FatFile gdi{};
        ASSERT_EQ(fat.OpenReplacement("TALVORA\\SYSTEM\\GDI.EXE", gdi), NO_ERROR);
        ULONG put = 0;
        ASSERT_EQ(fat.Write(gdi, newGdi.data(), static_cast<ULONG>(newGdi.size()), &put), NO_ERROR);
        ASSERT_EQ(fat.Close(gdi), NO_ERROR);
        // The server must end before qemu-img runs, since a running one holds the image, and what
        // is checked next has to be the finished file.
        ASSERT_EQ(served.Close(), NO_ERROR);

        const images::Run check = images::Shell("qemu-img check -f " + std::string(format) + " " +
                                                Quoted(image.string()));
        // Status 0 is stricter than "no errors": qemu-img gives 3 when it finds nothing worse than
        // leaked clusters, and that fails here as well.
        EXPECT_EQ(check.status, 0) << check.output;
        const fs::path back = work / "back.img";
        MustRun("qemu-img convert -f " + std::string(format) + " -O raw " + Quoted(image.string()) +
                " " + Quoted(back.string()));
        EXPECT_EQ(images::FileInImage(back, "TALVORA/SYSTEM/GDI.EXE"), newGdi);
        // The file that was not replaced must have kept its bytes, so the change did not spill
        // into its neighbour.
        EXPECT_EQ(images::FileInImage(back, "TALVORA/SYSTEM.INI"), images::Pattern(3000, 1));
        EXPECT_EQ(images::Fsck(back), "");
    }
}

TEST_F(QemuNbd, ServesAnImageThatMayOnlyBeReadWithoutWritingIt)
{
    const fs::path image = Converted("qcow2");
    const auto before = images::ReadBytes(image);
    posix::ServedImage served;
    ASSERT_EQ(served.Open(image.c_str(), "qcow2", true), posix::ServerStart::Served);
    EXPECT_TRUE(served.ReadOnly());
    char byte = 0;
    EXPECT_EQ(served.Disk().Read(0, &byte, 1), NO_ERROR);
    // Any error will do; what matters is that the write does not pass for done. The comparison
    // after Close then shows that not even the image's own header or tables were touched.
    EXPECT_NE(served.Disk().Write(0, &byte, 1), NO_ERROR);
    EXPECT_EQ(served.Close(), NO_ERROR);
    EXPECT_TRUE(images::ReadBytes(image) == before);
}

// However the image reached the server, the server opens no file the
// image names: a backing file's bytes never show through.
TEST_F(QemuNbd, ServesNoBackingFileWhateverTheImageSays)
{
    const fs::path image = work / "child.qcow2";
    MustRun("qemu-img create -q -f qcow2 -b " + Quoted((work / "raw.img").string()) + " -F raw " +
            Quoted(image.string()));
    posix::ServedImage served;
    ASSERT_EQ(served.Open(image.c_str(), "qcow2", true), posix::ServerStart::Served);
    // Filled with ones so that a read which delivers nothing is not taken for zeros. The child has
    // no data of its own, so its first sector reads as zeros unless the backing file shows
    // through.
    std::vector<std::uint8_t> start(512, 1);
    ASSERT_EQ(served.Disk().Read(0, start.data(), 512), NO_ERROR);
    EXPECT_TRUE(start == std::vector<std::uint8_t>(512, 0)) << "the backing file was read";
    EXPECT_EQ(served.Close(), NO_ERROR);
}

TEST_F(QemuNbd, RefusesAnImageAnotherProgramHolds)
{
    const fs::path image = Converted("qcow2");
    const fs::path socket = work / "other.sock";
    // The other user: a qemu-nbd of its own, up once its socket is there.
    MustRun("qemu-nbd -f qcow2 -k " + Quoted(socket.string()) + " --fork " +
            " --pid-file=" + Quoted((work / "other.pid").string()) + " " + Quoted(image.string()));
    // Reading is refused as well as writing: the other server was started able to write, so the
    // image could change under a reader.
    for (const bool readOnly : {false, true}) {
        posix::ServedImage served;
        EXPECT_EQ(served.Open(image.c_str(), "qcow2", readOnly), posix::ServerStart::InUse)
            << readOnly;
    }
    MustRun("kill $(cat " + Quoted((work / "other.pid").string()) + ")");
    // kill only sends the signal. The socket's disappearance is taken as the sign that the server
    // is gone; without the wait the next Open could still find the image held.
    MustRun("while [ -e " + Quoted(socket.string()) + " ]; do sleep 0.05; done");
    posix::ServedImage served;
    // The same call now succeeds, so the refusals above came from the other holder and not from
    // the image.
    EXPECT_EQ(served.Open(image.c_str(), "qcow2", false), posix::ServerStart::Served);
    EXPECT_EQ(served.Close(), NO_ERROR);
}

// A fake qemu-nbd: a script in python, each mode a way of answering
// wrongly or slowly. It writes its process number to pids first, and the
// address of the socket it was handed to socket.
const char FakeServer[] = R"(import os, socket, struct, sys, time
mode, pids, where = sys.argv[1:4]
open(pids, 'w').write(str(os.getpid()))
listener = socket.socket(fileno=3)
open(where, 'w').write(listener.getsockname())
if mode == 'never-listens':
    time.sleep(60)
if mode == 'ends-at-once':
    sys.exit(1)
c, _ = listener.accept()
if mode == 'another-protocol':
    c.sendall(b'HTTP/1.0 200 OK\r\n\r\n')
    c.recv(1)
    sys.exit(0)
greeting = b'NBDMAGICIHAVEOPT' + struct.pack('>H', 3)
if mode == 'slow-greeting':
    for byte in greeting:
        c.sendall(bytes([byte]))
        time.sleep(0.1)
c.sendall(greeting)
c.recv(4)
magic, option, length = struct.unpack('>QII', c.recv(16))
c.recv(length)
def reply(kind, data):
    c.sendall(struct.pack('>QIII', 0x3e889045565a9, option, kind, len(data)) + data)
reply(3, struct.pack('>HQH', 0, 1 << 20, 5))
reply(1, b'')
request = c.recv(28)
if mode == 'stalls':
    time.sleep(60)
)";

// Standard output while it lives, kept: the lines the served image says.
class Said {
  public:
    Said() : saved_(dup(STDOUT_FILENO))
    {
        // Text still buffered from before belongs to the real output; unflushed, it would land in
        // the temporary file and be counted as said.
        std::fflush(stdout);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~Said()
    {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::fclose(file_);
    }
    // A copy would put back and close the same descriptors a second time.
    Said(const Said&) = delete;
    Said& operator=(const Said&) = delete;
    std::string Text() const
    {
        // Holds at most 4096 bytes, and only what has reached the descriptor, not text still in
        // stdio's buffer. pread leaves the file offset alone; standard output shares it, so later
        // lines still go to the end.
        std::string text(4096, '\0');
        text.resize(static_cast<std::size_t>(pread(fileno(file_), text.data(), text.size(), 0)));
        return text;
    }

  private:
    int saved_;
    std::FILE* file_ = nullptr;
};

class FakeQemuNbd : public QemuNbd {
  protected:
    // Puts the fake on the search path, in mode; the shorter deadlines
    // keep the slow cases short.
    void Use(const std::string& mode, const std::string& temporaryFolder = "")
    {
        pids = work / "fake.pid";
        where = work / "fake.socket";
        // A test may call Use several times. With the old files gone, FakeEnded cannot ask about
        // the previous fake, nor can a test read the previous socket's address.
        fs::remove(pids);
        fs::remove(where);
        fs::create_directories(work / "bin");
        images::WriteText(work / "fake.py", FakeServer);
        // exec lets python keep the shell's process number, so the number the fake writes down is
        // that of the process that was started. The arguments meant for a real qemu-nbd are
        // dropped.
        images::WriteText(work / "bin" / "qemu-nbd", "#!/bin/sh\nexec python3 " +
                                                         Quoted((work / "fake.py").string()) + " " +
                                                         mode + " " + Quoted(pids.string()) + " " +
                                                         Quoted(where.string()) + "\n");
        fs::permissions(work / "bin" / "qemu-nbd", fs::perms::owner_all);
        // Only this folder is searched, so an installed qemu-nbd cannot be picked up instead of
        // the fake.
        fakePath = (work / "bin").string();
        folder = temporaryFolder.empty() ? temporary : temporaryFolder;
        posix::KeepServerSettings(fakePath.c_str(), folder.c_str());
        posix::CapDeadlines(800);
    }
    void TearDown() override
    {
        // The cap outlives the fixture; the largest ULONG lifts it so that later tests with a real
        // server get their full time.
        posix::CapDeadlines(~ULONG{0});
        QemuNbd::TearDown();
    }
    bool FakeEnded() const
    {
        // Needs a fake that got as far as writing its number: with no number to read, stoi throws.
        const pid_t fake = std::stoi(images::Shell("cat " + Quoted(pids.string())).output);
        // Signal 0 only asks whether the process exists. One that has ended but was not waited for
        // still does, so true means it was also reaped.
        return kill(fake, 0) != 0;
    }

    // Set once the fixture's folder is.
    fs::path pids;
    fs::path where;
    std::string fakePath;
    std::string folder;
};

TEST_F(FakeQemuNbd, AServerThatDoesNotStartAsItShouldIsEndedInTime)
{
    const fs::path image = Converted("qcow2");
    const struct {
        const char* mode;
        posix::ServerStart result;
    } cases[] = {
        {"never-listens", posix::ServerStart::TooSlow},
        {"slow-greeting", posix::ServerStart::TooSlow}, // each byte in time, not the whole
        {"ends-at-once", posix::ServerStart::DidNotStart},
        {"another-protocol", posix::ServerStart::BadAnswers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Use(c.mode);
        const auto start = std::chrono::steady_clock::now();
        posix::ServedImage served;
        // The slow greeting is 18 bytes at 0.1 seconds each, 1.8 seconds in all. A deadline that
        // began anew with each byte would never run out, so it has to cover the whole greeting.
        EXPECT_EQ(served.Open(image.c_str(), "qcow2", false), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // The served image is still alive here, so the failed Open itself must have ended the
        // server, not the destructor.
        EXPECT_TRUE(FakeEnded()) << "the server was left running";
        EXPECT_TRUE(fs::is_empty(work / "tmp"));
    }
    // The settings are kept as pointers: the strings outlive their use.
    fakePath = (work / "bin").string();
    posix::KeepServerSettings(fakePath.c_str(), temporary.c_str());
    fs::remove(work / "bin" / "qemu-nbd");
    EXPECT_FALSE(posix::HaveQemuNbd());
    posix::ServedImage served;
    EXPECT_EQ(served.Open(image.c_str(), "qcow2", false), posix::ServerStart::NoServer);
}

TEST_F(FakeQemuNbd, ARequestLeftUnansweredIsReportedOnceWithItsDeadline)
{
    const fs::path image = Converted("qcow2");
    Use("stalls");
    posix::ServedImage served;
    ASSERT_EQ(served.Open(image.c_str(), "qcow2", false), posix::ServerStart::Served);
    // Begun after Open, so that it holds only what the requests and Close say.
    Said said;
    char byte = 0;
    EXPECT_EQ(served.Disk().Read(0, &byte, 1), ERROR_ALREADY_REPORTED);
    EXPECT_EQ(served.Disk().Write(0, &byte, 1), ERROR_ALREADY_REPORTED);
    EXPECT_EQ(served.Close(), ERROR_ALREADY_REPORTED);
    // Compared whole, so a second report from the write or from Close would fail. The text names
    // 60 seconds although Use has capped the actual wait.
    EXPECT_EQ(said.Text(), image.string() + ": qemu-nbd did not answer within 60 seconds\n");
    EXPECT_TRUE(FakeEnded());
}

TEST_F(FakeQemuNbd, TheSocketGoesToATemporaryFolderOnlyThisUserMayWrite)
{
    const fs::path image = Converted("qcow2");
    const fs::path own = work / "own";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all);
    const fs::path shared = work / "shared";
    fs::create_directories(shared);
    // Owned by this user, but the group may write, which is enough for it to be passed over.
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all);
    images::WriteText(work / "file", "");
    const fs::path others = work / "others";
    fs::create_directories(others);
    fs::permissions(others, fs::perms::owner_all);
    const bool root = geteuid() == 0;
    if (root) {
        // Only root can give a folder away. Otherwise it stays this user's own, and the last case
        // below expects it to be used.
        EXPECT_EQ(chown(others.c_str(), 65534, 65534), 0);
    }
    const struct {
        fs::path folder;
        fs::path used;
    } cases[] = {
        {own, own},
        {shared, "/tmp"},
        {work / "file", "/tmp"},
        {work / "missing", "/tmp"},
        {"relative", "/tmp"},
        {others, root ? fs::path("/tmp") : others},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The fake writes down its socket's address before it exits, so the place can be checked
        // although every start here fails.
        Use("ends-at-once", c.folder.string());
        posix::ServedImage served;
        EXPECT_EQ(served.Open(image.c_str(), "qcow2", false), posix::ServerStart::DidNotStart);
        const std::string socket = images::Shell("cat " + Quoted(where.string())).output;
        // The socket lies in a private folder inside the chosen one, hence two steps up: from
        // /tmp/a/b to /tmp/a to /tmp.
        EXPECT_EQ(fs::path(socket).parent_path().parent_path(), c.used) << socket;
        // Asked here because TearDown looks only into the fixture's own "tmp", while most of these
        // cases use another folder.
        EXPECT_FALSE(fs::exists(fs::path(socket).parent_path())) << "the folder was left";
    }
}

TEST(QemuFormat, NamesTheFormatsQemuServesAndNoOther)
{
    EXPECT_STREQ(posix::QemuFormat("qcow2"), "qcow2");
    EXPECT_STREQ(posix::QemuFormat("VDI"), "vdi");
    EXPECT_STREQ(posix::QemuFormat("VMDK"), "vmdk");
    EXPECT_STREQ(posix::QemuFormat("VHDX"), "vhdx");
    // Null is the answer for a format that is not to be served, so callers have to test for it
    // before using the name.
    EXPECT_EQ(posix::QemuFormat("differencing VHD"), nullptr);
}

} // namespace

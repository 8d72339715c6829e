// Images in the formats QEMU reads, served by qemu-nbd: made with qemu-img
// from the raw FAT images, read and changed through the volume module, and
// checked afterwards with qemu-img, mtools and fsck.fat. Also the server's
// life: a second user refused, a server that does not come up, nothing left
// running or lying in the temporary folder.
#include "platform/hosted/volume/disk_image.h"
#include "platform/hosted/volume/fat.h"
#include "platform/hosted/volume/partitions.h"
#include "platform/hosted/volume/slice_device.h"
#include "platform/posix/qemu_nbd.h"
#include "tests/fat_images.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>

namespace {

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;

// Prepares a private folder for each test, with a raw FAT16 image to convert from and an empty tmp
// that the server code is told to use for its temporary files. Tests make their images with
// Converted and serve them through posix::ServedImage. TearDown then checks that tmp is empty
// again, so each test also covers the tidying up.
class QemuNbd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The process number and the test's name keep runs side by side out of each other's
        // folders. A folder left by an earlier process with the same number is removed first.
        work = fs::temp_directory_path() /
               ("zorvelin-qemu-nbd-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work);
        fs::create_directories(work / "tmp");
        path = std::getenv("PATH");
        temporary = (work / "tmp").string();
        // Both strings are members, so the pointers given here stay valid for the whole test. It
        // is called for every test because one of them points these settings at a fake server.
        posix::KeepServerSettings(path.c_str(), temporary.c_str());
        images::MakeImage(images::Kind::Fat16, work / "raw.img", work / "files");
    }
    void TearDown() override
    {
        // This has to be looked at before the folder is removed, or a leftover would go unseen.
        EXPECT_TRUE(fs::is_empty(work / "tmp")) << "the private folder was left";
        fs::remove_all(work);
    }

    // The raw image in another format, made by qemu-img.
    fs::path Converted(const std::string& format)
    {
        // The format's name is both qemu-img's name for it and the file's extension. Asking for
        // the same format again in one test writes over the earlier image.
        const fs::path image = work / ("disk." + format);
        MustRun("qemu-img convert -f raw -O " + format + " " + Quoted((work / "raw.img").string()) +
                " " + Quoted(image.string()));
        return image;
    }

    fs::path work;
    std::string path;
    std::string temporary;
};

// Reads with a single call into a buffer of 100000 bytes and cuts it down to what arrived. That is
// ample for the files here, such as the 3000 bytes of SYSTEM.INI, but a file beyond the buffer's
// size would come back shortened.
std::string ReadAll(volume::FatVolume& fat, const char* name)
{
    volume::FatFile file{};
    EXPECT_EQ(fat.Open(name, volume::FatFileUse::Reading, file), NO_ERROR) << name;
    std::string bytes(100000, '\0');
    ULONG got = 0;
    EXPECT_EQ(fat.Read(file, bytes.data(), static_cast<ULONG>(bytes.size()), &got), NO_ERROR);
    EXPECT_EQ(fat.Close(file), NO_ERROR);
    bytes.resize(got);
    return bytes;
}

// Takes each format through the whole path: recognise it, serve it, compare it with the raw image,
// mount its FAT volume, replace a file, close the server, and then check the result with outside
// tools. Every format starts from a newly converted image, so the change made in one does not
// reach the next.
TEST_F(QemuNbd, ServesEachFormatAndItsChangesReachTheImage)
{
    const std::vector<std::uint8_t> raw = images::ReadBytes(work / "raw.img");
    const std::string newGdi = images::Pattern(20000, 9);
    for (const char* format : {"qcow2", "vdi", "vmdk", "vhdx"}) {
        SCOPED_TRACE(format);
        const fs::path image = Converted(format);
        {
            // The volume module does not read these formats itself: it reports them as refused,
            // and the name it gives is what QemuFormat turns into the server's name for the
            // format. The block ends the test's own use of the file before the server opens it.
            images::FileDevice file(image);
            volume::DiskImage recognised;
            ASSERT_EQ(recognised.Open(file), NO_ERROR);
            ASSERT_EQ(recognised.Kind(), volume::ImageKind::Refused);
            ASSERT_STREQ(posix::QemuFormat(recognised.RefusedFormat()), format);
        }
        posix::ServedImage served;
        ASSERT_EQ(served.Open(image.c_str(), format, false), posix::ServerStart::Served);
        // Checked while the image is still being served: the temporary folder is to be empty as
        // soon as the server is up, not only after Close.
        EXPECT_TRUE(fs::is_empty(work / "tmp"));
        volume::BlockDevice& disk = served.Disk();
        ASSERT_EQ(disk.Size(), raw.size());
        std::vector<std::uint8_t> bytes(raw.size());
        ASSERT_EQ(disk.Read(0, bytes.data(), static_cast<ULONG>(bytes.size())), NO_ERROR);
        // Compared as a plain truth value, so that a mismatch does not print two whole images.
        EXPECT_TRUE(bytes == raw);

        volume::VolumePlaces places;
        ASSERT_EQ(places.Find(disk), NO_ERROR);
        ASSERT_EQ(places.Count(), 1u);
        // The FAT code sees only the volume, with its own start as offset 0. The slice works on
        // the served disk, so it and the volume are of use only until served is closed.
        volume::SliceDevice slice(disk, places.At(0).offset, places.At(0).length);
        volume::FatVolume fat;
        ASSERT_EQ(fat.Mount(slice), NO_ERROR);
        EXPECT_EQ(ReadAll(fat, "TALVORA\\SYSTEM.INI"), images::Pattern(3000, 1));

        volume::FatFile gdi{};
        ASSERT_EQ(fat.OpenReplacement("TALVORA\\SYSTEM\\GDI.EXE", gdi), NO_ERROR);
        ULONG put = 0;
        ASSERT_EQ(fat.Write(gdi, newGdi.data(), static_cast<ULONG>(newGdi.size()), &put), NO_ERROR);
        ASSERT_EQ(fat.Close(gdi), NO_ERROR);
        // The server has to be finished with the image before qemu-img opens it below, both for
        // the changes to be in the file and for the image to be free.
        ASSERT_EQ(served.Close(), NO_ERROR);

        // Checks the container format's own structures. The FAT volume inside is checked
        // separately, after the image is converted back to raw.
        const images::Run check = images::Shell("qemu-img check -f " + std::string(format) + " " +
                                                Quoted(image.string()));
        EXPECT_EQ(check.status, 0) << check.output;
        const fs::path back = work / "back.img";
        MustRun("qemu-img convert -f " + std::string(format) + " -O raw " + Quoted(image.string()) +
                " " + Quoted(back.string()));
        // The changed file and its untouched neighbour are read back by other means than the
        // volume module, so an error it made alike in writing and in reading would not hide here.
        EXPECT_EQ(images::FileInImage(back, "TALVORA/SYSTEM/GDI.EXE"), newGdi);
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
    // Writes back the very byte that was just read, so a write that got through would not alter
    // the disk's contents. The error code is what shows the refusal.
    EXPECT_NE(served.Disk().Write(0, &byte, 1), NO_ERROR);
    EXPECT_EQ(served.Close(), NO_ERROR);
    // Compares the image file itself, so a change to the format's own records would count as well
    // as one to the disk's data.
    EXPECT_TRUE(images::ReadBytes(image) == before);
}

TEST_F(QemuNbd, RefusesAnImageAnotherProgramHolds)
{
    const fs::path image = Converted("qcow2");
    const fs::path socket = work / "other.sock";
    // The other user: a qemu-nbd of its own, up once its socket is there.
    MustRun("qemu-nbd -f qcow2 -k " + Quoted(socket.string()) + " --fork " +
            " --pid-file=" + Quoted((work / "other.pid").string()) + " " + Quoted(image.string()));
    // Asking only to read does not help: the image is refused in both modes while the other server
    // holds it.
    for (const bool readOnly : {false, true}) {
        posix::ServedImage served;
        EXPECT_EQ(served.Open(image.c_str(), "qcow2", readOnly), posix::ServerStart::InUse)
            << readOnly;
    }
    MustRun("kill $(cat " + Quoted((work / "other.pid").string()) + ")");
    // The kill only sends the signal. The other server removes its socket as it ends, so waiting
    // for that keeps the Open below from meeting an image that is still held.
    MustRun("while [ -e " + Quoted(socket.string()) + " ]; do sleep 0.05; done");
    posix::ServedImage served;
    EXPECT_EQ(served.Open(image.c_str(), "qcow2", false), posix::ServerStart::Served);
    EXPECT_EQ(served.Close(), NO_ERROR);
}

// Puts shell scripts named qemu-nbd first on the path, each failing in its own way, and checks the
// result, the time taken, and that neither process nor file remains. The image is a good one, so
// the failures come from the server alone.
TEST_F(QemuNbd, AServerThatDoesNotComeUpIsAnErrorAndIsEnded)
{
    const fs::path image = Converted("qcow2");
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    // Each script records its process number first, and exec keeps that number for the program
    // that takes over, so the number on file is the one to look for later. The Python case takes
    // its listening socket from descriptor 3, answers in HTTP, and then waits for the other side.
    const struct {
        const char* what;
        const char* script;
        int mostSeconds;
    } cases[] = {
        {"one that never listens", "echo $$ > \"$PIDS\"; exec sleep 60", 9},
        {"one that ends at once", "echo $$ > \"$PIDS\"; exit 1", 2},
        {"one that speaks another protocol",
         "echo $$ > \"$PIDS\"; exec python3 -c 'import socket,sys\n"
         "s=socket.socket(fileno=3)\n"
         "c,_=s.accept(); c.sendall(b\"HTTP/1.0 200 OK\\r\\n\\r\\n\"); c.recv(1)'",
         7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pids = work / "fake.pid";
        images::WriteText(bin / "qemu-nbd", std::string("#!/bin/sh\nPIDS=") +
                                                Quoted(pids.string()) + "\n" + c.script + "\n");
        fs::permissions(bin / "qemu-nbd", fs::perms::owner_all);
        // The real path follows the fake folder because the scripts themselves need sleep and
        // python3.
        const std::string fakePath = bin.string() + ":" + path;
        posix::KeepServerSettings(fakePath.c_str(), temporary.c_str());
        const auto start = std::chrono::steady_clock::now();
        posix::ServedImage served;
        const posix::ServerStart result = served.Open(image.c_str(), "qcow2", false);
        // The cast drops the fraction, so a limit of 2 allows anything below 3 seconds.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        // The expected result hangs on the word "protocol" in the case's description, so rewording
        // a description can change what is expected.
        EXPECT_EQ(result, std::string(c.what).find("protocol") != std::string::npos
                              ? posix::ServerStart::BadAnswers
                              : posix::ServerStart::DidNotStart);
        EXPECT_LE(seconds, c.mostSeconds);
        const pid_t fake = std::stoi(images::Shell("cat " + Quoted(pids.string())).output);
        // Signal 0 sends nothing and only asks whether the process exists. A child that has ended
        // but has not been waited for still counts as existing, so this also requires that Open
        // collected it.
        EXPECT_NE(kill(fake, 0), 0) << "the server was left running";
        EXPECT_TRUE(fs::is_empty(work / "tmp"));
    }
    // The path now holds only the fake folder, and the fake is then removed from it, so no
    // qemu-nbd can be found even where a real one is installed.
    const std::string onlyFakes = bin.string();
    posix::KeepServerSettings(onlyFakes.c_str(), temporary.c_str());
    fs::remove(bin / "qemu-nbd");
    EXPECT_FALSE(posix::HaveQemuNbd());
    posix::ServedImage served;
    EXPECT_EQ(served.Open(image.c_str(), "qcow2", false), posix::ServerStart::NoServer);
}

// The names are those the volume module gives for images it refuses, some in capitals, and the
// results are the spellings used on qemu's command line. A format not served gives a null pointer,
// which callers have to check for before using it as a string.
TEST(QemuFormat, NamesTheFormatsQemuServesAndNoOther)
{
    EXPECT_STREQ(posix::QemuFormat("qcow2"), "qcow2");
    EXPECT_STREQ(posix::QemuFormat("VDI"), "vdi");
    EXPECT_STREQ(posix::QemuFormat("VMDK"), "vmdk");
    EXPECT_STREQ(posix::QemuFormat("VHDX"), "vhdx");
    EXPECT_EQ(posix::QemuFormat("differencing VHD"), nullptr);
}

} // namespace

// SPDX-License-Identifier: MIT
// Image formats and partition tables on images that Debian's tools make:
// what each file is taken for, which volumes it holds and in what order,
// the bytes read through the devices against qemu-img's own reading, and
// writes into a dynamic VHD, whole and interrupted.
#include "disk/disk_image.h"
#include "disk/partitions.h"
#include "disk/slice_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using disk::Offset;

// An image file; it may grow at its end, as the hosts' devices do.
class FileDevice final : public disk::BlockDevice {
  public:
    explicit FileDevice(const std::string& path) : fd(open(path.c_str(), O_RDWR))
    {
        EXPECT_GE(fd, 0) << path;
    }
    ~FileDevice()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    USHORT Read(Offset offset, void* into, ULONG length) override
    {
        if (offset > Size() || length > Size() - offset) {
            return ERROR_READ_FAULT;
        }
        return pread(fd, into, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length)
                   ? NO_ERROR
                   : ERROR_READ_FAULT;
    }
    USHORT Write(Offset offset, const void* from, ULONG length) override
    {
        return pwrite(fd, from, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length)
                   ? NO_ERROR
                   : ERROR_WRITE_FAULT;
    }
    USHORT Flush() override
    {
        ++flushes;
        return fsync(fd) == 0 ? NO_ERROR : ERROR_WRITE_FAULT;
    }
    Offset Size() const override
    {
        struct stat status {};
        return fstat(fd, &status) == 0 ? static_cast<Offset>(status.st_size) : 0;
    }
    USHORT Truncate(Offset size) override
    {
        return ftruncate(fd, static_cast<off_t>(size)) == 0 ? NO_ERROR : ERROR_WRITE_FAULT;
    }
    int flushes = 0;

  private:
    int fd;
};

// A host that runs out of room (a full disk, a file size limit): of the
// writes that reach past the file's first size, only the first few land;
// the later ones fail as full. Writes inside that size and cuts still work.
class FullingDevice final : public disk::BlockDevice {
  public:
    FullingDevice(disk::BlockDevice& device, int growingWrites)
        : under(device), room(device.Size()), left(growingWrites)
    {
    }
    USHORT Read(Offset offset, void* into, ULONG length) override
    {
        return under.Read(offset, into, length);
    }
    USHORT Write(Offset offset, const void* from, ULONG length) override
    {
        if (offset + length > room && left-- <= 0) {
            return ERROR_DISK_FULL;
        }
        return under.Write(offset, from, length);
    }
    USHORT Flush() override
    {
        return under.Flush();
    }
    Offset Size() const override
    {
        return under.Size();
    }
    USHORT Truncate(Offset size) override
    {
        return under.Truncate(size);
    }

  private:
    disk::BlockDevice& under;
    Offset room;
    int left;
};

// Every write after the first `allowed` fails, as if the machine stopped.
class StoppingDevice final : public disk::BlockDevice {
  public:
    StoppingDevice(disk::BlockDevice& device, long writesLeft) : under(device), allowed(writesLeft)
    {
    }
    USHORT Read(Offset offset, void* into, ULONG length) override
    {
        return under.Read(offset, into, length);
    }
    USHORT Write(Offset offset, const void* from, ULONG length) override
    {
        ++writes;
        return writes > allowed ? ERROR_WRITE_FAULT : under.Write(offset, from, length);
    }
    USHORT Flush() override
    {
        return writes > allowed ? ERROR_WRITE_FAULT : under.Flush();
    }
    Offset Size() const override
    {
        return under.Size();
    }
    long writes = 0;

  private:
    disk::BlockDevice& under;
    long allowed;
};

std::string work;

void Shell(const std::string& command)
{
    ASSERT_EQ(std::system(("cd '" + work + "' && " + command).c_str()), 0) << command;
}

std::vector<unsigned char> Bytes(const std::string& name)
{
    std::vector<unsigned char> bytes;
    FILE* file = std::fopen((work + "/" + name).c_str(), "rb");
    EXPECT_NE(file, nullptr) << name;
    if (file != nullptr) {
        unsigned char chunk[65536];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        std::fclose(file);
    }
    return bytes;
}

// A dynamic VHD's footer at its end: the copy at offset 0, byte for byte.
bool EndsWithFooter(const std::string& name)
{
    const std::vector<unsigned char> all = Bytes(name);
    return all.size() >= 1024 && all.size() % 512 == 0 &&
           std::equal(all.begin(), all.begin() + 512, all.end() - 512);
}

void Patch(const std::string& name, long at, const std::vector<unsigned char>& bytes)
{
    FILE* file = std::fopen((work + "/" + name).c_str(), "r+b");
    ASSERT_NE(file, nullptr) << name;
    ASSERT_EQ(std::fseek(file, at, at < 0 ? SEEK_END : SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

size_t Big32(const std::vector<unsigned char>& bytes, size_t at)
{
    size_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = value << 8 | bytes[at + i];
    }
    return value;
}

std::vector<unsigned char> BigBytes(unsigned long value)
{
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

// Sets a VHD footer's or dynamic header's checksum right again.
void FixChecksum(const std::string& name, long at, size_t length, size_t field)
{
    std::vector<unsigned char> all = Bytes(name);
    const size_t start = at < 0 ? all.size() + static_cast<size_t>(at) : static_cast<size_t>(at);
    unsigned long sum = 0;
    for (size_t i = 0; i < length; ++i) {
        if (i < field || i >= field + 4) {
            sum += all[start + i];
        }
    }
    Patch(name, at + static_cast<long>(field), BigBytes(~sum & 0xFFFFFFFFUL));
}

const char* const Tools = "export MTOOLS_SKIP_CHECK=1; ";

class DiskImages : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/disk_image_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        // The file that the volumes carry: its bytes are looked for below.
        Shell("head -c 70000 /dev/urandom > DATA.BIN");
        Shell(std::string(Tools) + "mkfs.fat -C -F 12 fd.img 1440 >/dev/null && "
                                   "mcopy -m -i fd.img DATA.BIN ::/");
        Shell(std::string(Tools) +
              "truncate -s 64M hd.img && "
              "printf 'label: dos\\nunit: sectors\\nstart=63, size=131009, type=6, bootable\\n' "
              "| sfdisk -q hd.img && "
              "mkfs.fat -F 16 -h 63 -g 16/63 --offset=63 hd.img 65504 >/dev/null && "
              "mcopy -m -i hd.img@@32256 DATA.BIN ::/");
        // An NTFS primary first, a FAT16 primary, the extended partition with
        // two logical drives, then another FAT primary.
        Shell(std::string(Tools) +
              "truncate -s 80M ext.img && "
              "printf 'label: dos\\nunit: sectors\\nstart=2048, size=8192, type=7\\n"
              "start=10240, size=30720, type=6\\nstart=40960, size=81920, type=5\\n"
              "start=124928, size=30720, type=e\\nstart=43008, size=30720, type=6\\n"
              "start=75776, size=30720, type=e\\n' | sfdisk -q ext.img && "
              "for at in 10240 43008 75776 124928; do "
              "mkfs.fat -F 16 --offset=$at ext.img 15360 >/dev/null 2>&1 || exit 1; done && "
              "mcopy -m -i ext.img@@$((75776*512)) DATA.BIN ::/");
        Shell(
            "qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on hd.img hd-fixed.vhd");
        Shell("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on ext.img "
              "ext-dynamic.vhd");
        Shell("qemu-img convert -f vpc -O raw hd-fixed.vhd hd-fixed.raw");
        Shell("qemu-img convert -f vpc -O raw ext-dynamic.vhd ext-dynamic.raw");
        for (const char* format : {"qcow2", "vdi", "vmdk", "vhdx"}) {
            Shell(std::string("qemu-img convert -f raw -O ") + format + " fd.img fd." + format);
        }
        Shell("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on fd.img fd.vhd");
        Shell("truncate -s 8M empty.img && printf 'label: dos\\n' | sfdisk -q empty.img && "
              "qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on empty.img "
              "empty.vhd");
        Shell("printf '[boot]\\nshell=progman.exe\\n' > plain.txt");
        // DOS's view of a disk: hidden types have no letter, neither as a
        // primary nor as a logical drive.
        Shell("truncate -s 32M hidden.img && printf 'label: dos\\nunit: sectors\\n"
              "start=2048, size=20480, type=16\\nstart=22528, size=20480, type=6\\n' | "
              "sfdisk -q hidden.img");
        Shell("truncate -s 64M hidden-logical.img && printf 'label: dos\\nunit: sectors\\n"
              "start=2048, size=126976, type=5\\nstart=4096, size=30720, type=1c\\n"
              "start=36864, size=61440, type=b\\n' | sfdisk -q hidden-logical.img");
        // A BPB in front of the table: the first sector reads as both.
        Shell("cp hd.img bpb.img && dd if=hd.img of=bpb.img bs=1 skip=32256 count=90 conv=notrunc "
              "status=none");
        // Disks this program does not reach: a GPT disk, a table counting
        // 4096-byte sectors (the partition at 1 MiB), a floppy of
        // 8192-byte sectors.
        Shell(std::string(Tools) +
              "truncate -s 8M gpt.img && printf 'label: gpt\\nstart=2048, size=8192, "
              "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q gpt.img && "
              "mkfs.fat --offset=2048 gpt.img 4096 >/dev/null");
        Shell(std::string(Tools) +
              "truncate -s 8M wide.img && printf 'label: dos\\nunit: sectors\\n"
              "start=256, size=1024, type=6\\n' | sfdisk -q wide.img 2>/dev/null && "
              "mkfs.fat -S 4096 -C wide.vol 4096 >/dev/null && "
              "dd if=wide.vol of=wide.img bs=1M seek=1 conv=notrunc status=none");
        Shell(std::string(Tools) + "mkfs.fat -S 8192 -C large.img 2880 >/dev/null 2>&1");
    }
    static void TearDownTestSuite()
    {
        std::system(("rm -rf '" + work + "'").c_str());
    }

    static std::string Path(const std::string& name)
    {
        return work + "/" + name;
    }
};

struct Recognition {
    const char* file;
    disk::ImageKind kind;
    const char* name; // the format of a disk, or the refused format
    std::vector<Offset> volumes;
    const char* refusal = nullptr; // the disk's problem, when it is not reached
};

TEST_F(DiskImages, TellsEachFileByItsContentAndFindsItsVolumesInDriveLetterOrder)
{
    using disk::ImageKind;
    const Offset k = 512;
    const Recognition cases[] = {
        {"fd.img", ImageKind::Disk, "raw", {0}},
        {"hd.img", ImageKind::Disk, "raw", {63 * k}},
        {"ext.img", ImageKind::Disk, "raw", {10240 * k, 43008 * k, 75776 * k, 124928 * k}},
        {"hd-fixed.vhd", ImageKind::Disk, "fixed VHD", {63 * k}},
        {"ext-dynamic.vhd",
         ImageKind::Disk,
         "dynamic VHD",
         {10240 * k, 43008 * k, 75776 * k, 124928 * k}},
        {"fd.vhd", ImageKind::Disk, "dynamic VHD", {0}},
        {"fd.qcow2", ImageKind::Disk, "qcow2", {0}},
        {"fd.vdi", ImageKind::Disk, "dynamic VDI", {0}},
        {"fd.vmdk", ImageKind::Disk, "VMDK", {0}},
        {"fd.vhdx", ImageKind::Refused, "VHDX", {}},
        // An empty table: a raw file is not taken for a disk by it, but a
        // VHD is a disk whatever it holds.
        {"empty.img", ImageKind::NotAnImage, "", {}},
        {"empty.vhd", ImageKind::Disk, "dynamic VHD", {}},
        {"hidden.img", ImageKind::Disk, "raw", {22528 * k}},
        {"hidden-logical.img", ImageKind::Disk, "raw", {36864 * k}},
        {"bpb.img", ImageKind::Disk, "raw", {63 * k}},
        {"gpt.img", ImageKind::Disk, "raw", {}, "a GPT disk"},
        {"wide.img", ImageKind::Disk, "raw", {}, "a partition table of 4096-byte sectors"},
        {"large.img", ImageKind::Disk, "raw", {}, "a FAT volume of 8192-byte sectors"},
        {"plain.txt", ImageKind::NotAnImage, "", {}},
        {"DATA.BIN", ImageKind::NotAnImage, "", {}},
    };
    for (const Recognition& c : cases) {
        SCOPED_TRACE(c.file);
        FileDevice file(Path(c.file));
        disk::DiskImage image;
        disk::Problem problem;
        ASSERT_EQ(image.Open(file, problem), NO_ERROR) << problem.what;
        ASSERT_EQ(image.Kind(), c.kind);
        if (c.kind == ImageKind::Refused) {
            EXPECT_STREQ(image.RefusedFormat(), c.name);
        }
        if (c.kind != ImageKind::Disk) {
            continue;
        }
        EXPECT_STREQ(image.FormatName(), c.name);
        disk::VolumePlaces places;
        const USHORT found = places.Find(image.Disk(), problem);
        if (c.refusal != nullptr) {
            EXPECT_EQ(found, disk::ERROR_IMAGE_DAMAGED);
            EXPECT_STREQ(problem.what, c.refusal);
            continue;
        }
        ASSERT_EQ(found, NO_ERROR) << problem.what;
        std::vector<Offset> volumes;
        for (unsigned i = 0; i < places.Count(); ++i) {
            volumes.push_back(places.At(i).offset);
        }
        EXPECT_EQ(volumes, c.volumes);
    }
}

// Reads the whole device in pieces that start anywhere and cross blocks.
std::vector<unsigned char> ReadAll(disk::BlockDevice& device)
{
    std::vector<unsigned char> bytes(device.Size());
    const ULONG piece = 196609;
    for (Offset at = 0; at < bytes.size(); at += piece) {
        const ULONG length = static_cast<ULONG>(std::min<Offset>(piece, bytes.size() - at));
        EXPECT_EQ(device.Read(at, bytes.data() + at, length), NO_ERROR) << at;
    }
    return bytes;
}

TEST_F(DiskImages, DevicesReadTheBytesQemuImgReads)
{
    const std::vector<unsigned char> data = Bytes("DATA.BIN");
    const struct {
        const char* image;
        const char* raw;
        unsigned volume; // the one holding DATA.BIN
    } cases[] = {
        {"fd.img", "fd.img", 0},
        {"hd-fixed.vhd", "hd-fixed.raw", 0},
        {"ext-dynamic.vhd", "ext-dynamic.raw", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        FileDevice file(Path(c.image));
        disk::DiskImage image;
        disk::Problem problem;
        ASSERT_EQ(image.Open(file, problem), NO_ERROR) << problem.what;
        ASSERT_EQ(image.Kind(), disk::ImageKind::Disk);
        const std::vector<unsigned char> raw = Bytes(c.raw);
        ASSERT_EQ(image.Disk().Size(), raw.size());
        EXPECT_TRUE(ReadAll(image.Disk()) == raw);
        // Whatever the file allows, the disk does not grow.
        const unsigned char past = 0;
        EXPECT_EQ(image.Disk().Write(raw.size(), &past, 1), ERROR_WRITE_FAULT);

        // The volume's own device holds the file's bytes, and nothing
        // outside the volume is reached through it.
        disk::VolumePlaces places;
        ASSERT_EQ(places.Find(image.Disk(), problem), NO_ERROR);
        const disk::VolumePlace place = places.At(c.volume);
        disk::SliceDevice slice(image.Disk(), place.offset, place.length);
        const std::vector<unsigned char> inside = ReadAll(slice);
        EXPECT_NE(std::search(inside.begin(), inside.end(), data.begin(), data.begin() + 4096),
                  inside.end());
        unsigned char byte = 0;
        EXPECT_EQ(slice.Read(place.length, &byte, 1), ERROR_READ_FAULT);
        EXPECT_EQ(slice.Read(place.length - 1, &byte, 2), ERROR_READ_FAULT);
        EXPECT_EQ(slice.Write(place.length, &byte, 1), ERROR_WRITE_FAULT);
    }
}

struct Change {
    Offset at;
    std::vector<unsigned char> bytes;
};

Change Pattern(Offset at, size_t length, unsigned seed)
{
    Change change{at, std::vector<unsigned char>(length)};
    for (size_t i = 0; i < length; ++i) {
        change.bytes[i] = static_cast<unsigned char>((i * 7 + seed) % 251 + 1);
    }
    return change;
}

const Offset Block = 2 << 20;
// In the dynamic VHDs made here: header at 512, table at 1536, block 0
// allocated.
const long Header = 512;
const long Table = 1536;

TEST_F(DiskImages, WritesIntoADynamicVhdReachItsAllocatedAndNewBlocks)
{
    Shell("cp ext-dynamic.vhd written.vhd");
    const Offset before = Bytes("written.vhd").size();
    // Block 0 holds the table: allocated. Blocks 34 and 35 lie in an empty
    // part of the last volume: not allocated; the second write crosses
    // from one into the other.
    const Change changes[] = {Pattern(1536, 3000, 1), Pattern(35 * Block - 700, 5000, 2),
                              Pattern(34 * Block + 512 * 9, 512, 3)};
    {
        FileDevice file(Path("written.vhd"));
        disk::DiskImage image;
        disk::Problem problem;
        ASSERT_EQ(image.Open(file, problem), NO_ERROR) << problem.what;
        for (const Change& change : changes) {
            ASSERT_EQ(image.Disk().Write(change.at, change.bytes.data(),
                                         static_cast<ULONG>(change.bytes.size())),
                      NO_ERROR);
        }
        ASSERT_EQ(image.Disk().Flush(), NO_ERROR);
    }
    std::vector<unsigned char> expected = Bytes("ext-dynamic.raw");
    for (const Change& change : changes) {
        std::copy(change.bytes.begin(), change.bytes.end(),
                  expected.begin() + static_cast<long>(change.at));
    }
    // Two new blocks of bitmap and data.
    EXPECT_EQ(Bytes("written.vhd").size(), before + 2 * (Block + 512));
    // Every sector written has its bit set in its block's bitmap.
    const std::vector<unsigned char> vhd = Bytes("written.vhd");
    for (const Change& change : changes) {
        for (Offset sector = change.at / 512; sector <= (change.at + change.bytes.size() - 1) / 512;
             ++sector) {
            const Offset inBlock = sector % (Block / 512);
            const size_t entry = static_cast<size_t>(Table) + sector / (Block / 512) * 4;
            const size_t bitmap = Big32(vhd, entry) * 512;
            EXPECT_NE(vhd[bitmap + inBlock / 8] & 0x80U >> inBlock % 8, 0U) << sector;
        }
    }
    Shell("qemu-img info -f vpc written.vhd >/dev/null");
    Shell("qemu-img convert -f vpc -O raw written.vhd written.raw");
    EXPECT_TRUE(Bytes("written.raw") == expected);
    FileDevice file(Path("written.vhd"));
    disk::DiskImage image;
    disk::Problem problem;
    ASSERT_EQ(image.Open(file, problem), NO_ERROR);
    EXPECT_TRUE(ReadAll(image.Disk()) == expected);
}

// The one write that allocates a block, stopped after each of its steps
// in turn: the image reads as before it or as after it, to this module and
// to qemu-img, and takes the write again.
TEST_F(DiskImages, AnAllocatingWriteStoppedAnywhereLeavesAReadableImage)
{
    const Change change = Pattern(36 * Block + 4000, 3000, 4);
    const std::vector<unsigned char> old = Bytes("ext-dynamic.raw");
    std::vector<unsigned char> updated = old;
    std::copy(change.bytes.begin(), change.bytes.end(),
              updated.begin() + static_cast<long>(change.at));

    long steps = 0;
    {
        Shell("cp ext-dynamic.vhd counted.vhd");
        FileDevice file(Path("counted.vhd"));
        StoppingDevice counting(file, 1L << 30);
        disk::DiskImage image;
        disk::Problem problem;
        ASSERT_EQ(image.Open(counting, problem), NO_ERROR);
        ASSERT_EQ(image.Disk().Write(change.at, change.bytes.data(), 3000), NO_ERROR);
        steps = counting.writes;
    }
    ASSERT_GT(steps, 4);
    for (long allowed : {0L, 1L, 2L, steps / 2, steps - 3, steps - 2, steps - 1, steps}) {
        SCOPED_TRACE(allowed);
        Shell("cp ext-dynamic.vhd stopped.vhd");
        {
            FileDevice file(Path("stopped.vhd"));
            StoppingDevice stopping(file, allowed);
            disk::DiskImage image;
            disk::Problem problem;
            ASSERT_EQ(image.Open(stopping, problem), NO_ERROR);
            const USHORT result = image.Disk().Write(change.at, change.bytes.data(), 3000);
            EXPECT_EQ(result == NO_ERROR, allowed == steps);
        }
        EXPECT_TRUE(EndsWithFooter("stopped.vhd"));
        Shell("qemu-img convert -f vpc -O raw stopped.vhd stopped.raw");
        const std::vector<unsigned char> seen = Bytes("stopped.raw");
        EXPECT_TRUE(seen == old || seen == updated);
        FileDevice file(Path("stopped.vhd"));
        disk::DiskImage image;
        disk::Problem problem;
        ASSERT_EQ(image.Open(file, problem), NO_ERROR) << problem.what;
        ASSERT_EQ(image.Kind(), disk::ImageKind::Disk);
        EXPECT_TRUE(ReadAll(image.Disk()) == seen);
        ASSERT_EQ(image.Disk().Write(change.at, change.bytes.data(), 3000), NO_ERROR);
        Shell("qemu-img convert -f vpc -O raw stopped.vhd stopped.raw");
        EXPECT_TRUE(Bytes("stopped.raw") == updated);
    }
}

// Growth that the host stops with a full disk, before the footer past the
// new block lands, while the block is filled, or at its last write: the
// write fails as full and the file is as it was, footer and all; once
// there is room, the same write goes through.
TEST_F(DiskImages, ABlockThatCannotGrowLeavesTheFileAsItWas)
{
    const Change change = Pattern(36 * Block + 4000, 3000, 6);
    std::vector<unsigned char> updated = Bytes("ext-dynamic.raw");
    std::copy(change.bytes.begin(), change.bytes.end(),
              updated.begin() + static_cast<long>(change.at));
    const std::vector<unsigned char> before = Bytes("ext-dynamic.vhd");
    for (int growingWrites : {0, 1, 2, 100, 511}) {
        SCOPED_TRACE(growingWrites);
        Shell("cp ext-dynamic.vhd full.vhd");
        FileDevice file(Path("full.vhd"));
        {
            FullingDevice full(file, growingWrites);
            disk::DiskImage image;
            disk::Problem problem;
            ASSERT_EQ(image.Open(full, problem), NO_ERROR) << problem.what;
            EXPECT_EQ(image.Disk().Write(change.at, change.bytes.data(), 3000), ERROR_DISK_FULL);
        }
        EXPECT_TRUE(Bytes("full.vhd") == before);
        disk::DiskImage image;
        disk::Problem problem;
        ASSERT_EQ(image.Open(file, problem), NO_ERROR) << problem.what;
        ASSERT_EQ(image.Disk().Write(change.at, change.bytes.data(), 3000), NO_ERROR);
        Shell("qemu-img convert -f vpc -O raw full.vhd full.raw");
        EXPECT_TRUE(Bytes("full.raw") == updated);
    }
}

// A new block is filled whole and marked written whole: the writes that
// follow into it, sector by sector, need no flush of their own. Its
// allocation takes one flush, for the footer: the caller's next flush
// makes the block and its entry durable.
TEST_F(DiskImages, WritesIntoANewBlockFlushOnlyForItsAllocation)
{
    Shell("cp ext-dynamic.vhd flushed.vhd");
    FileDevice file(Path("flushed.vhd"));
    disk::DiskImage image;
    disk::Problem problem;
    ASSERT_EQ(image.Open(file, problem), NO_ERROR) << problem.what;
    const Change sector = Pattern(0, 512, 7);
    for (Offset at = 37 * Block; at < 37 * Block + 32 * 512; at += 1024) {
        ASSERT_EQ(image.Disk().Write(at, sector.bytes.data(), 512), NO_ERROR);
    }
    EXPECT_EQ(file.flushes, 1);
    EXPECT_TRUE(EndsWithFooter("flushed.vhd"));
}

// A footer torn by a stopped allocation leaves a file that does not end on
// a sector: the copy at offset 0 stands in, and the next block goes right
// after the last whole sector.
TEST_F(DiskImages, ABlockAfterATornFooterFollowsTheLastWholeSector)
{
    const Change change = Pattern(36 * Block + 4000, 3000, 5);
    std::vector<unsigned char> updated = Bytes("ext-dynamic.raw");
    std::copy(change.bytes.begin(), change.bytes.end(),
              updated.begin() + static_cast<long>(change.at));
    Shell("cp ext-dynamic.vhd torn.vhd");
    Shell("truncate -s -500 torn.vhd");
    {
        FileDevice file(Path("torn.vhd"));
        disk::DiskImage image;
        disk::Problem problem;
        ASSERT_EQ(image.Open(file, problem), NO_ERROR) << problem.what;
        ASSERT_EQ(image.Disk().Write(change.at, change.bytes.data(), 3000), NO_ERROR);
    }
    Shell("qemu-img convert -f vpc -O raw torn.vhd torn.raw");
    EXPECT_TRUE(Bytes("torn.raw") == updated);
}

enum class Outcome { NotAnImage, DamagedImage, DamagedTable, DamagedRead, Refused };

struct Mutation {
    const char* what;
    const char* source;
    std::function<void(const std::string&)> apply;
    Outcome outcome;
};

TEST_F(DiskImages, DamagedStructuresAreReportedNotFollowed)
{
    const Mutation mutations[] = {
        {"footer checksum", "hd-fixed.vhd",
         [](const std::string& f) { Patch(f, -512 + 48, {0x7F}); }, Outcome::DamagedImage},
        {"fixed disk larger than its file", "hd-fixed.vhd",
         [](const std::string& f) {
             Patch(f, -512 + 48, {0x7F});
             FixChecksum(f, -512, 512, 64);
         },
         Outcome::DamagedImage},
        {"qcow2 cut short", "fd.qcow2",
         [](const std::string& f) { Shell("truncate -s 200000 " + f); }, Outcome::DamagedImage},
        {"511-byte footer", "hd-fixed.vhd",
         [](const std::string& f) { Shell("truncate -s -1 " + f); }, Outcome::NotAnImage},
        {"differencing disk", "ext-dynamic.vhd",
         [](const std::string& f) {
             for (long at : {0L, -512L}) {
                 Patch(f, at + 60, BigBytes(4));
                 FixChecksum(f, at, 512, 64);
             }
         },
         Outcome::Refused},
        {"header checksum", "ext-dynamic.vhd",
         [](const std::string& f) { Patch(f, Header + 40, {0x55}); }, Outcome::DamagedImage},
        {"block size 0", "ext-dynamic.vhd",
         [](const std::string& f) {
             Patch(f, Header + 32, BigBytes(0));
             FixChecksum(f, Header, 1024, 36);
         },
         Outcome::DamagedImage},
        {"table too short", "ext-dynamic.vhd",
         [](const std::string& f) {
             Patch(f, Header + 28, BigBytes(3));
             FixChecksum(f, Header, 1024, 36);
         },
         Outcome::DamagedImage},
        {"table past the end", "ext-dynamic.vhd",
         [](const std::string& f) {
             Patch(f, Header + 16, {0, 0, 0, 1, 0, 0, 0, 0});
             FixChecksum(f, Header, 1024, 36);
         },
         Outcome::DamagedImage},
        {"block entry past the end", "ext-dynamic.vhd",
         [](const std::string& f) { Patch(f, Table, BigBytes(0x00FFFFF0)); }, Outcome::DamagedRead},
        {"two block entries at one block", "ext-dynamic.vhd",
         [](const std::string& f) {
             const std::vector<unsigned char> all = Bytes(f);
             Patch(f, Table + 4 * 5, {all.begin() + Table, all.begin() + Table + 4});
         },
         Outcome::DamagedImage},
        // Block 0 lies first in the file and another right after it: moved
        // two sectors on, it overlaps that one by two sectors.
        {"block entry two sectors into the next block", "ext-dynamic.vhd",
         [](const std::string& f) { Patch(f, Table, BigBytes(Big32(Bytes(f), Table) + 2)); },
         Outcome::DamagedImage},
        // 512-byte blocks, a kilobyte with their bitmaps: two that share a
        // sector, one each side of the 8 MiB where the open check starts
        // its second part of the data.
        {"two small blocks overlap at 8 MiB", "empty.vhd",
         [](const std::string& f) {
             const std::vector<unsigned char> all = Bytes(f);
             Patch(f, Header + 28, BigBytes(16384));
             Patch(f, Header + 32, BigBytes(512));
             FixChecksum(f, Header, 1024, 36);
             std::vector<unsigned char> table(16384 * 4, 0xFF);
             const std::vector<unsigned char> first = BigBytes(16383);
             const std::vector<unsigned char> second = BigBytes(16384);
             std::copy(first.begin(), first.end(), table.begin());
             std::copy(second.begin(), second.end(), table.begin() + 4);
             Patch(f, Table, table);
             Shell("truncate -s " + std::to_string(16400 * 512) + " " + f);
             Patch(f, 16400 * 512, {all.begin(), all.begin() + 512});
         },
         Outcome::DamagedImage},
        {"block entry into the table", "ext-dynamic.vhd",
         [](const std::string& f) { Patch(f, Table, BigBytes(Table / 512)); },
         Outcome::DamagedRead},
        {"bad status byte", "hd.img", [](const std::string& f) { Patch(f, 446, {0x12}); },
         Outcome::NotAnImage},
        {"partition past the end", "hd.img",
         [](const std::string& f) {
             Patch(f, 446 + 12, {0xFF, 0xFF, 0x02, 0x00});
         },
         Outcome::DamagedTable},
        {"extended partition past the end", "ext.img",
         [](const std::string& f) {
             Patch(f, 446 + 16 * 3 + 4, {0x00}); // no primary after it to overlap
             Patch(f, 446 + 16 * 2 + 12, {0xFF, 0xFF, 0xFF, 0x00});
         },
         Outcome::DamagedTable},
        {"partitions overlap", "ext.img",
         [](const std::string& f) {
             Patch(f, 446 + 16 * 3 + 8, {0x00, 0x30, 0x00, 0x00});
         },
         Outcome::DamagedTable},
        {"logical drive outside the extended partition", "ext.img",
         [](const std::string& f) {
             Patch(f, 40960 * 512 + 446 + 12, {0xFF, 0xFF, 0x0F, 0});
         },
         Outcome::DamagedTable},
        {"extended chain loops", "ext.img",
         [](const std::string& f) {
             // The second record points back at itself.
             const std::vector<unsigned char> all = Bytes(f);
             const long first = 40960L * 512;
             const long next = 446 + 16 + 8;
             const long second =
                 first + 512L * static_cast<long>(all[static_cast<size_t>(first + next)] |
                                                  all[static_cast<size_t>(first + next + 1)] << 8);
             std::vector<unsigned char> link(all.begin() + first + 446 + 16,
                                             all.begin() + first + 446 + 32);
             Patch(f, second + 446 + 16, link);
         },
         Outcome::DamagedTable},
    };
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.what);
        Shell(std::string("cp ") + m.source + " mutated");
        m.apply("mutated");
        FileDevice file(Path("mutated"));
        disk::DiskImage image;
        disk::Problem problem;
        const USHORT opened = image.Open(file, problem);
        if (m.outcome == Outcome::DamagedImage) {
            EXPECT_EQ(opened, disk::ERROR_IMAGE_DAMAGED);
            EXPECT_STRNE(problem.what, "");
            continue;
        }
        ASSERT_EQ(opened, NO_ERROR) << problem.what;
        if (m.outcome == Outcome::NotAnImage || m.outcome == Outcome::Refused) {
            EXPECT_EQ(image.Kind(), m.outcome == Outcome::NotAnImage ? disk::ImageKind::NotAnImage
                                                                     : disk::ImageKind::Refused);
            continue;
        }
        ASSERT_EQ(image.Kind(), disk::ImageKind::Disk);
        disk::VolumePlaces places;
        const USHORT found = places.Find(image.Disk(), problem);
        if (m.outcome == Outcome::DamagedTable) {
            EXPECT_EQ(found, disk::ERROR_IMAGE_DAMAGED);
            EXPECT_STRNE(problem.what, "");
            continue;
        }
        EXPECT_EQ(found, disk::ERROR_IMAGE_DAMAGED);
        unsigned char sector[512];
        EXPECT_EQ(image.Disk().Read(0, sector, 512), disk::ERROR_IMAGE_DAMAGED);
        EXPECT_EQ(image.Disk().Write(0, sector, 512), disk::ERROR_IMAGE_DAMAGED);
    }
}

} // namespace

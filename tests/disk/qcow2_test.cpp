// SPDX-License-Identifier: MIT
// qcow2 images made by qemu-img, read and written through the disk module
// and judged by qemu-img after each change: the bytes qemu-img reads back,
// `qemu-img check` (no error, no leak), the format and size `qemu-img
// info` gives; what is refused and why; damaged tables; and an allocating
// write stopped after each of its steps, which may leak a cluster but
// never loses or shares one.
#include "disk/disk_image.h"
#include "tests/support/fat_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using disk::Offset;
using images::MustRun;
using images::Quoted;

namespace {

constexpr Offset DiskBytes = 64 << 20;

struct Change {
    Offset at;
    std::string bytes;
};

std::vector<std::uint8_t> Applied(std::vector<std::uint8_t> bytes, const std::vector<Change>& all)
{
    for (const Change& change : all)
        std::copy(change.bytes.begin(), change.bytes.end(),
                  bytes.begin() + static_cast<long>(change.at));
    return bytes;
}

std::vector<std::uint8_t> ReadAll(disk::BlockDevice& device)
{
    std::vector<std::uint8_t> bytes(device.Size());
    const ULONG piece = 196613;
    for (Offset at = 0; at < bytes.size(); at += piece) {
        const auto length = static_cast<ULONG>(std::min<Offset>(piece, bytes.size() - at));
        EXPECT_EQ(device.Read(at, bytes.data() + at, length), NO_ERROR) << at;
    }
    return bytes;
}

USHORT WriteAll(disk::BlockDevice& device, const std::vector<Change>& changes)
{
    for (const Change& change : changes) {
        const USHORT result =
            device.Write(change.at, change.bytes.data(), static_cast<ULONG>(change.bytes.size()));
        if (result != NO_ERROR)
            return result;
    }
    return NO_ERROR;
}

int CheckStatus(const fs::path& image)
{
    return images::Shell("qemu-img check -q -f qcow2 " + Quoted(image.string())).status;
}

void Patch(const fs::path& file, std::size_t at, const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> all = images::ReadBytes(file);
    std::copy(bytes.begin(), bytes.end(), all.begin() + static_cast<long>(at));
    images::WriteBytes(file, all);
}

class Qcow2Images : public ::testing::Test {
  protected:
    // A 64 MiB disk: nearly 8 MiB of data from its start (with 512-byte
    // clusters the image then nearly fills its one-cluster refcount table),
    // a little more at 40 MiB, the rest never written.
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/qcow2_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        MustRun("cd " + Quoted(work.string()) +
                " && truncate -s 64M source.raw && head -c 7900000 /dev/urandom | dd "
                "of=source.raw conv=notrunc status=none && head -c 100000 /dev/urandom | dd "
                "of=source.raw bs=1M seek=40 conv=notrunc status=none");
        source = images::ReadBytes(work / "source.raw");
    }
    static void TearDownTestSuite()
    {
        fs::remove_all(work);
    }

    static fs::path Converted(const std::string& name, const std::string& options)
    {
        const fs::path image = work / (name + ".qcow2");
        MustRun("qemu-img convert -f raw -O qcow2 " + options + " " +
                Quoted((work / "source.raw").string()) + " " + Quoted(image.string()));
        return image;
    }

    static std::vector<std::uint8_t> AsRaw(const fs::path& image)
    {
        const fs::path raw = work / "back.raw";
        MustRun("qemu-img convert -f qcow2 -O raw " + Quoted(image.string()) + " " +
                Quoted(raw.string()));
        return images::ReadBytes(raw);
    }

    static fs::path work;
    static std::vector<std::uint8_t> source;
};

fs::path Qcow2Images::work;
std::vector<std::uint8_t> Qcow2Images::source;

struct Layout {
    const char* name;
    const char* options; // qemu-img convert's
    const char* after;   // a command run on the image ($I) before the test, or ""
};

// Writes in place across clusters, into clusters never written (a new L2
// table where the disk's range has none, new refcount blocks, with small
// clusters a larger refcount table), into clusters that read as zeros,
// and at the disk's very end.
std::vector<Change> Changes()
{
    return {{4096 - 100, images::Pattern(70000, 1)},
            {(20 << 20) + 300, images::Pattern(5000, 2)},
            {30 << 20, images::Pattern(600 << 10, 3)},
            {(1 << 20) + 10, images::Pattern(3000, 4)},
            {DiskBytes - 10, images::Pattern(10, 5)}};
}

TEST_F(Qcow2Images, ReadAndWrittenAsQemuImgReadsAndChecksThem)
{
    const Layout layouts[] = {
        {"version2", "-o compat=0.10", ""},
        {"version3", "-o compat=1.1", "qemu-io -c 'write -z 1M 256k' $I"},
        {"clusters512", "-o cluster_size=512", ""},
        {"clusters2M", "-o cluster_size=2M", "qemu-io -c 'write -z 0 2M' $I"},
        {"lazy", "-o lazy_refcounts=on", ""},
        {"zstd", "-o compression_type=zstd", ""},
    };
    const std::vector<Change> changes = Changes();
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const fs::path image = Converted(layout.name, layout.options);
        if (*layout.after != '\0')
            MustRun("I=" + Quoted(image.string()) + "; " + layout.after + " >/dev/null");
        const std::vector<std::uint8_t> before = AsRaw(image);
        const std::vector<std::uint8_t> expected = Applied(before, changes);
        {
            images::FileDevice file(image);
            disk::Problem problem;
            disk::DiskImage opened;
            ASSERT_EQ(opened.Open(file, problem), NO_ERROR) << problem.what;
            ASSERT_EQ(opened.Kind(), disk::ImageKind::Disk);
            EXPECT_STREQ(opened.FormatName(), "qcow2");
            ASSERT_EQ(opened.Disk().Size(), DiskBytes);
            EXPECT_TRUE(ReadAll(opened.Disk()) == before);
            ASSERT_EQ(WriteAll(opened.Disk(), changes), NO_ERROR) << problem.what;
            ASSERT_EQ(opened.Disk().Flush(), NO_ERROR);
            EXPECT_TRUE(ReadAll(opened.Disk()) == expected);
            const std::uint8_t past = 0;
            EXPECT_EQ(opened.Disk().Write(DiskBytes, &past, 1), ERROR_WRITE_FAULT);
        }
        EXPECT_EQ(CheckStatus(image), 0)
            << images::Shell("qemu-img check " + image.string()).output;
        const std::string info = images::Shell("qemu-img info " + Quoted(image.string())).output;
        EXPECT_NE(info.find("file format: qcow2"), std::string::npos) << info;
        EXPECT_NE(info.find("virtual size: 64 MiB (67108864 bytes)"), std::string::npos) << info;
        EXPECT_TRUE(AsRaw(image) == expected);
    }
    // The small clusters' image outgrew its one-cluster refcount table.
    const std::vector<std::uint8_t> small = images::ReadBytes(work / "clusters512.qcow2");
    EXPECT_GT(small[59], 1);
}

struct Refusal {
    const char* name;
    const char* make; // a shell command making $I
    const char* feature;
    bool othersMayServe;
};

TEST_F(Qcow2Images, RefusedFeaturesAreNamed)
{
    const Refusal refusals[] = {
        {"backing",
         "qemu-img create -q -f qcow2 base.qcow2 64M && "
         "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 $I",
         "a backing file", false},
        {"datafile", "qemu-img create -q -f qcow2 -o data_file=data.raw $I 64M",
         "an external data file", false},
        // AES: LUKS times its key derivation, which fails on a busy machine.
        {"encrypted",
         "qemu-img create -q --object secret,id=s0,data=secret -f qcow2 "
         "-o encrypt.format=aes,encrypt.key-secret=s0 $I 64M",
         "encryption", false},
        {"snapshot", "qemu-img create -q -f qcow2 $I 64M && qemu-img snapshot -c one $I",
         "an internal snapshot", true},
        {"compressed", "qemu-img convert -c -f raw -O qcow2 source.raw $I", "compressed clusters",
         true},
        {"extendedl2", "qemu-img create -q -f qcow2 -o extended_l2=on $I 64M",
         "extended L2 entries", false},
        {"refcounts8", "qemu-img create -q -f qcow2 -o refcount_bits=8 $I 64M",
         "refcounts other than 16 bits", false},
        // The incompatible features' lowest byte is at 79.
        {"dirty",
         "qemu-img create -q -f qcow2 $I 64M && printf '\\001' | dd of=$I bs=1 "
         "seek=79 conv=notrunc status=none",
         "the dirty bit set", false},
        {"corrupt",
         "qemu-img create -q -f qcow2 $I 64M && printf '\\002' | dd of=$I bs=1 "
         "seek=79 conv=notrunc status=none",
         "the corrupt bit set", false},
        {"unknownbit",
         "qemu-img create -q -f qcow2 $I 64M && printf '\\040' | dd of=$I bs=1 "
         "seek=79 conv=notrunc status=none",
         "unknown incompatible features", false},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const fs::path image = work / (std::string(r.name) + ".qcow2");
        MustRun("cd " + Quoted(work.string()) + " && I=" + Quoted(image.string()) + "; " + r.make);
        images::FileDevice file(image);
        disk::Problem problem;
        disk::DiskImage opened;
        ASSERT_EQ(opened.Open(file, problem), NO_ERROR) << problem.what;
        ASSERT_EQ(opened.Kind(), disk::ImageKind::Refused);
        EXPECT_STREQ(opened.RefusedFormat(), "qcow2");
        EXPECT_STREQ(opened.RefusedFeature(), r.feature);
        EXPECT_EQ(opened.OthersMayServe(), r.othersMayServe);
        EXPECT_EQ(file.Writes(), 0);
    }
}

enum class Stage { Open, Read, Write };

struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
    Stage stage;
    const char* problem = ""; // the text the opening gives, when one is named
};

// In the 64 KiB-cluster image qemu-img converts: refcount table 10000h,
// its block 20000h, L1 30000h, the first L2 table 40000h, its first data
// cluster 50000h.
TEST_F(Qcow2Images, DamagedTablesAreReportedNotFollowed)
{
    const Damage damages[] = {
        {"cluster bits 8", [](const fs::path& f) { Patch(f, 23, {8}); }, Stage::Open},
        {"L1 table between clusters", [](const fs::path& f) { Patch(f, 46, {0x02}); }, Stage::Open},
        {"L1 table on the refcount table", [](const fs::path& f) { Patch(f, 45, {0x01}); },
         Stage::Open},
        {"L1 too short",
         [](const fs::path& f) {
             Patch(f, 36, {0, 0, 0, 0});
         },
         Stage::Open},
        // Found at the opening, which walks the L1 table for compressed
        // clusters.
        {"L1 entry at the L1 table",
         [](const fs::path& f) {
             Patch(f, 0x30000, {0x80, 0, 0, 0, 0, 3, 0, 0});
         },
         Stage::Open},
        {"L2 entry between clusters",
         [](const fs::path& f) {
             Patch(f, 0x40000, {0x80, 0, 0, 0, 0, 5, 0x10, 0});
         },
         Stage::Read},
        {"L2 entry at the refcount table",
         [](const fs::path& f) {
             Patch(f, 0x40000, {0x80, 0, 0, 0, 0, 1, 0, 0});
         },
         Stage::Open, "a qcow2 data cluster is also one of its tables"},
        // Refcount 1 and copied: only the opening sees the other use.
        {"two L2 entries at one cluster",
         [](const fs::path& f) {
             Patch(f, 0x40008, {0x80, 0, 0, 0, 0, 5, 0, 0});
         },
         Stage::Open, "two qcow2 L2 entries point at one cluster"},
        {"L2 entry at its own table",
         [](const fs::path& f) {
             Patch(f, 0x40000, {0x80, 0, 0, 0, 0, 4, 0, 0});
         },
         Stage::Open, "a qcow2 data cluster is also one of its tables"},
        {"refcount block at the L2 table",
         [](const fs::path& f) {
             Patch(f, 0x10008, {0, 0, 0, 0, 0, 4, 0, 0});
         },
         Stage::Open, "two qcow2 tables share a cluster"},
        {"shared cluster marked copied",
         [](const fs::path& f) {
             Patch(f, 0x20000 + 5 * 2, {0, 2});
         },
         Stage::Write},
        {"refcount block entry between clusters",
         [](const fs::path& f) {
             Patch(f, 0x10000, {0, 0, 0, 0, 0, 2, 0x10, 0});
         },
         Stage::Write},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        const fs::path image = Converted("damaged", "");
        d.apply(image);
        images::FileDevice file(image);
        disk::Problem problem;
        disk::DiskImage opened;
        const USHORT result = opened.Open(file, problem);
        if (d.stage == Stage::Open) {
            EXPECT_EQ(result, disk::ERROR_IMAGE_DAMAGED);
            EXPECT_STRNE(problem.what, "");
            if (*d.problem != '\0') {
                EXPECT_STREQ(problem.what, d.problem);
            }
            continue;
        }
        ASSERT_EQ(result, NO_ERROR) << problem.what;
        ASSERT_EQ(opened.Kind(), disk::ImageKind::Disk);
        std::uint8_t sector[512];
        EXPECT_EQ(opened.Disk().Read(0, sector, 512),
                  d.stage == Stage::Read ? disk::ERROR_IMAGE_DAMAGED : NO_ERROR);
        EXPECT_EQ(opened.Disk().Write(0, sector, 512), disk::ERROR_IMAGE_DAMAGED);
        EXPECT_STRNE(problem.what, "");
    }
}

// One write that needs a new L2 table, new refcount blocks and (512-byte
// clusters, the image near the end of what its refcount table covers) a
// larger refcount table, stopped after a spread of its steps (a flush
// after the last write allowed fails too): qemu-img finds at worst leaked
// clusters, every byte reads as before or after, and the image takes the
// write again.
TEST_F(Qcow2Images, AnAllocatingWriteStoppedAnywhereLeaksAtWorst)
{
    const fs::path raw = work / "small.raw";
    std::vector<std::uint8_t> old(source.begin(), source.begin() + (12 << 20));
    images::WriteBytes(raw, old);
    const fs::path original = work / "stopped-original.qcow2";
    MustRun("qemu-img convert -f raw -O qcow2 -o cluster_size=512 " + Quoted(raw.string()) + " " +
            Quoted(original.string()));
    const fs::path image = work / "stopped.qcow2";
    const std::vector<Change> change = {{(9 << 20) + 100, images::Pattern(400 << 10, 6)}};
    const std::vector<std::uint8_t> updated = Applied(old, change);
    long steps = 0;
    {
        fs::copy_file(original, image, fs::copy_options::overwrite_existing);
        images::FileDevice file(image);
        disk::Problem problem;
        disk::DiskImage opened;
        ASSERT_EQ(opened.Open(file, problem), NO_ERROR);
        ASSERT_EQ(WriteAll(opened.Disk(), change), NO_ERROR) << problem.what;
        steps = file.Writes();
    }
    EXPECT_GT(images::ReadBytes(image)[59], 1) << "the refcount table did not grow";
    std::vector<long> stops;
    for (long at = 0; at < 8; ++at)
        stops.push_back(at);
    for (long at = 8; at < steps - 3; at += steps / 16 + 1)
        stops.push_back(at);
    for (long at = steps - 3; at <= steps + 1; ++at)
        stops.push_back(at);
    for (const long allowed : stops) {
        SCOPED_TRACE(allowed);
        fs::copy_file(original, image, fs::copy_options::overwrite_existing);
        {
            images::FileDevice file(image);
            file.StopAfterWrites(allowed);
            disk::Problem problem;
            disk::DiskImage opened;
            ASSERT_EQ(opened.Open(file, problem), NO_ERROR);
            // Stopped after its last write, the write is whole: its last
            // L2 entry waits for the caller's flush.
            EXPECT_EQ(WriteAll(opened.Disk(), change) == NO_ERROR, allowed >= steps);
        }
        const int status = CheckStatus(image);
        EXPECT_TRUE(status == 0 || status == 3) << status;
        const std::vector<std::uint8_t> seen = AsRaw(image);
        ASSERT_EQ(seen.size(), old.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] != old[i] && seen[i] != updated[i]) {
                ADD_FAILURE() << "byte " << i << " is neither the old nor the new one";
                break;
            }
        }
        {
            images::FileDevice file(image);
            disk::Problem problem;
            disk::DiskImage opened;
            ASSERT_EQ(opened.Open(file, problem), NO_ERROR) << problem.what;
            ASSERT_EQ(WriteAll(opened.Disk(), change), NO_ERROR) << problem.what;
        }
        MustRun("qemu-img check -q -r leaks " + Quoted(image.string()));
        EXPECT_TRUE(AsRaw(image) == updated);
    }
}

} // namespace

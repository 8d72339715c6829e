// SPDX-License-Identifier: MIT
// The files inside an image as the hosted layers serve them, over an image
// file made by dosfstools and mtools: a replacement stopped after each of
// its writes, read back with mtools and fsck.fat.
#include "platform/hosted/image_files.h"
#include "tests/support/fat_images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace fs = std::filesystem;

namespace {

std::string printed;

} // namespace

// The image lines the module prints.
void WriteStandardOutput(const char* text, USHORT length)
{
    printed.append(text, length);
}

namespace {

constexpr USHORT ReplaceFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr USHORT WriteMode = OPEN_SHARE_DENYNONE | OPEN_ACCESS_WRITEONLY;

// Replaces TALVORA\SYSTEM\GDI.EXE as the switcher does; the close's code.
USHORT Replace(disk::BlockDevice& device, const std::string& data)
{
    auto files = std::make_unique<hosted::ImageFiles>();
    EXPECT_EQ(files->Attach(device, "t.img", false), NO_ERROR);
    HFILE handle = 0;
    USHORT action = 0;
    USHORT code =
        files->Open("TALVORA\\SYSTEM\\GDI.EXE", ReplaceFlags, WriteMode, 0, 0, &handle, &action);
    if (code != NO_ERROR)
        return code;
    USHORT put = 0;
    code = files->Write(handle, data.data(), static_cast<USHORT>(data.size()), &put);
    const USHORT closed = files->Close(handle);
    return code != NO_ERROR ? code : closed;
}

// Once its entry is written the file is replaced, whatever fails after:
// a failed free of its old chain is a line of its own, and the close
// succeeds.
TEST(ImageFiles, AReplacementStoppedAfterItsEntryIsWrittenSucceeds)
{
    char scratch[] = "/tmp/image_files_test.XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const fs::path root = scratch;
    const fs::path base = root / "base.img";
    const fs::path image = root / "t.img";
    images::MakeImage(images::Kind::Floppy12, base, root / "files");
    const std::string old = images::Pattern(9000, 2);
    const std::string data = images::Pattern(20000, 3);
    const std::string lost = "t.img: TALVORA\\SYSTEM\\GDI.EXE: replaced, but the 18 clusters of "
                             "its old copy are lost; fsck.fat -a recovers them\n";
    long writes = 0;
    {
        fs::copy_file(base, image, fs::copy_options::overwrite_existing);
        images::FileDevice device(image);
        ASSERT_EQ(Replace(device, data), NO_ERROR);
        writes = device.Writes();
    }
    int replacedWithLoss = 0;
    for (long stop = 0; stop < writes; ++stop) {
        SCOPED_TRACE("stopped after " + std::to_string(stop) + " of " + std::to_string(writes));
        fs::copy_file(base, image, fs::copy_options::overwrite_existing);
        printed.clear();
        USHORT code = NO_ERROR;
        {
            images::FileDevice device(image);
            device.StopAfterWrites(stop);
            code = Replace(device, data);
        }
        EXPECT_EQ(images::FsckBeyondLostClusters(image), "");
        const std::string now = images::FileInImage(image, "TALVORA/SYSTEM/GDI.EXE");
        if (code == NO_ERROR) {
            EXPECT_EQ(now, data);
            EXPECT_EQ(printed, lost);
            ++replacedWithLoss;
        } else {
            EXPECT_EQ(now, old);
            EXPECT_EQ(printed, "");
        }
    }
    EXPECT_GT(replacedWithLoss, 0);
    fs::remove_all(root);
}

} // namespace

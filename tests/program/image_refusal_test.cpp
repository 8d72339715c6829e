// SPDX-License-Identifier: MIT
// The built program on disk images it must not use as they are, or only in
// part: other formats, an image another program holds, a read-only image,
// damaged structures before SYSTEM.INI and after it, disks it does not
// reach, structures that cannot be read, a path no volume holds. Each case: its line, its status,
// and the image unchanged where nothing may be written.
#include "tests/support/fat_images.h"
#include "tests/support/host_tree.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;

namespace {

// Gives the upper-case form in which the program prints SYSTEM.INI's path, so the test can build
// the expected text from the path it passed in.
std::string Upper(std::string text)
{
    // toupper is undefined for negative values, and char may be signed, so each byte goes through
    // unsigned char first.
    for (char& c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// The first cluster of a file, by mshowfat ("::/PATH <5-6>").
unsigned FirstCluster(const fs::path& image, const std::string& path)
{
    // mshowfat follows the chain through the FAT, so this has to run while the file's chain is
    // still intact.
    const std::string shown = images::Mtools("mshowfat", image, Quoted("::/" + path));
    // stoul stops at the first character that is not a digit, so "<5-6>" gives 5. Without a '<',
    // find gives npos, the + 1 wraps to 0, and stoul throws on the path's leading text.
    return static_cast<unsigned>(std::stoul(shown.substr(shown.find('<') + 1)));
}

// Sets a FAT12 entry in both FATs of a 1.44 MB floppy (FATs of 9 sectors
// from sector 1).
void SetFat12Entry(std::vector<std::uint8_t>& bytes, unsigned cluster, unsigned value)
{
    // Both copies get the same value, so the result does not depend on which FAT a reader uses.
    for (unsigned fat = 0; fat < 2; ++fat) {
        // Entries are 12 bits, so cluster n starts at byte n * 3 / 2, rounded down. Cluster 5 is
        // at byte 7 of the FAT: 512 + 7 = 519 in the first copy, 512 + 4608 + 7 = 5127 in the
        // second.
        std::uint8_t* at = &bytes[512 + fat * 9 * 512 + cluster * 3 / 2];
        if (cluster % 2 == 0) {
            // An even cluster owns the whole first byte and the low half of the second. The high
            // half belongs to the next cluster and is kept. 0xF00 stores 00 and a low half of F.
            at[0] = static_cast<std::uint8_t>(value);
            at[1] = static_cast<std::uint8_t>((at[1] & 0xF0) | ((value >> 8) & 0x0F));
        } else {
            // An odd cluster owns the high half of the first byte, whose low half belongs to the
            // cluster before it, and the whole second byte. 0xF00 stores a high half of 0, then
            // F0.
            at[0] = static_cast<std::uint8_t>((at[0] & 0x0F) | ((value << 4) & 0xF0));
            at[1] = static_cast<std::uint8_t>(value >> 4);
        }
    }
}

// What a case's prepare step hands to the test body. The cases fill it by position, so the order
// of the fields matters; those left out keep their defaults.
struct Prepared {
    fs::path image;          // what the program is given
    std::string inside;      // the path after it
    // Below zero means no lock. Otherwise the test body owns the descriptor and closes it once the
    // program has ended.
    int heldLock = -1;       // a descriptor holding a lock on the image
    // Zero means a plain run; any other value makes the test body run the program under strace.
    int failedRead = 0;      // the positioned read (from 1) that fails with EIO
    fs::path neighbour = {}; // another file the run must leave as it is, if any
};

// One row of the table: prepare runs before the program, output after it, and the remaining fields
// choose the checks.
struct Case {
    const char* name;
    // Turns the floppy into the case's image.
    std::function<Prepared(const fs::path& floppy)> prepare;
    // The output expected, from the image's name and SYSTEM.INI's path as
    // the program prints them.
    std::function<std::string(const std::string& image, const std::string& ini)> output;
    int status;
    // When false, the test body checks the files inside the floppy instead of comparing the
    // image's bytes.
    bool unchanged;
    // Skips the case on hosts where the program cannot tell a link from the file it leads to.
    bool needsLinksSeen = false;
};

// The options go into the command just as given, directly before the quoted source, so a non-empty
// string must end in a space, as "-c " does.
Prepared Converted(const fs::path& floppy, const std::string& format,
                   const std::string& options = "")
{
    const fs::path image = floppy.parent_path() / ("disk." + format);
    MustRun("qemu-img convert -f raw -O " + format + " " + options + Quoted(floppy.string()) + " " +
            Quoted(image.string()));
    return {image, "TALVORA/SYSTEM.INI"};
}

// A qcow2 image that stores nothing itself: its clusters are the base's.
Prepared WithBackingFile(const fs::path& floppy)
{
    const fs::path base = floppy.parent_path() / "base.qcow2";
    const fs::path image = floppy.parent_path() / "disk.qcow2";
    MustRun("qemu-img convert -f raw -O qcow2 " + Quoted(floppy.string()) + " " +
            Quoted(base.string()));
    // The base is named without a folder, which qemu resolves against the new image's own folder,
    // so the two files must stay side by side.
    MustRun("qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 " + Quoted(image.string()));
    Prepared prepared{image, "TALVORA/SYSTEM.INI"};
    // Lets the test body check that the base, which holds all the data, is left as it was too.
    prepared.neighbour = base;
    return prepared;
}

// The incompatible features' lowest byte (79) with the dirty bit set.
Prepared Dirty(const fs::path& floppy)
{
    Prepared prepared = Converted(floppy, "qcow2");
    std::vector<std::uint8_t> bytes = images::ReadBytes(prepared.image);
    // The field is stored big-endian in bytes 72 to 79, so its lowest bit is in the last byte. OR
    // keeps the other feature bits.
    bytes[79] |= 1;
    images::WriteBytes(prepared.image, bytes);
    return prepared;
}

// The feature is optional: with "compressed clusters" the text reads "in qcow2 format with
// compressed clusters; convert it first", and without one the " with " goes as well. The suggested
// target is the image's name with .img added.
std::string RefusedLine(const std::string& image, const std::string& format,
                        const std::string& feature = "")
{
    return image + ": a disk image in " + format + " format" +
           (feature.empty() ? "" : " with " + feature) +
           "; convert it first: qemu-img convert -O raw " + image + " " + image + ".img\n";
}

// Where a host serves these formats through qemu-nbd, the program is given a
// search path without it: it asks for a conversion as where none is
// installed, for compressed qcow2 images too.
const Case Cases[] = {
    {"Qcow2Compressed", [](const fs::path& floppy) { return Converted(floppy, "qcow2", "-c "); },
     [](const std::string& image, const std::string&) {
         return RefusedLine(image, "qcow2", "compressed clusters");
     },
     1, true},
    // No advice to convert it: the conversion would read the file it names.
    {"Qcow2BackingFile", WithBackingFile,
     [](const std::string& image, const std::string&) {
         return image + ": refused: its backing file \"base.qcow2\" is another file\n";
     },
     1, true},
    {"Qcow2Dirty", Dirty,
     [](const std::string& image, const std::string&) {
         return RefusedLine(image, "qcow2", "the dirty bit set");
     },
     1, true},
    {"DifferencingVdi",
     [](const fs::path& floppy) {
         Prepared vdi = Converted(floppy, "vdi");
         std::vector<std::uint8_t> bytes = images::ReadBytes(vdi.image);
         // Only the header's type changes; the rest is still the ordinary VDI that qemu-img wrote.
         bytes[0x4C] = 4; // the image type
         images::WriteBytes(vdi.image, bytes);
         return vdi;
     },
     [](const std::string& image, const std::string&) {
         return image + ": a differencing VDI, whose parent this program does not read\n";
     },
     1, true},
    {"StreamOptimizedVmdk",
     [](const fs::path& floppy) {
         const fs::path image = floppy.parent_path() / "disk.vmdk";
         MustRun("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " +
                 Quoted(floppy.string()) + " " + Quoted(image.string()));
         return Prepared{image, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string&) {
         return image + ": a stream-optimized VMDK, which cannot be written in place\n";
     },
     1, true},
    {"VmdkExtentOutsideItsFolder",
     [](const fs::path& floppy) {
         const fs::path image = floppy.parent_path() / "disk.vmdk";
         // This subformat makes two files: disk.vmdk, a text descriptor, and disk-flat.vmdk, the
         // extent with the disk's bytes.
         MustRun("qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat " +
                 Quoted(floppy.string()) + " " + Quoted(image.string()));
         // Edits only the name in the descriptor. The extent itself stays beside it, so the
         // refusal must come from the path written there.
         MustRun("sed -i 's|\"disk-flat.vmdk\"|\"../disk-flat.vmdk\"|' " + Quoted(image.string()));
         return Prepared{image, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string&) {
         return image + ": a VMDK extent outside its folder: ../disk-flat.vmdk\n";
     },
     1, true},
    {"VmdkExtentIsALink",
     [](const fs::path& floppy) {
         const fs::path image = floppy.parent_path() / "disk.vmdk";
         MustRun("qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat " +
                 Quoted(floppy.string()) + " " + Quoted(image.string()));
         // The descriptor still names disk-flat.vmdk, and the link put in its place leads to the
         // complete data, so being a link is the only thing wrong with the extent.
         fs::rename(floppy.parent_path() / "disk-flat.vmdk", floppy.parent_path() / "bytes.raw");
         fs::create_symlink("bytes.raw", floppy.parent_path() / "disk-flat.vmdk");
         return Prepared{image, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string&) {
         return image + ": a VMDK extent that is a link or a device: disk-flat.vmdk\n";
     },
     1, true, true},
    {"VmdkVmwareHolds",
     [](const fs::path& floppy) {
         Prepared vmdk = Converted(floppy, "vmdk");
         // VMware marks a disk in use with a folder of the disk's name plus .lck, here
         // disk.vmdk.lck. An empty one is enough for this case.
         fs::create_directory(vmdk.image.string() + ".lck");
         return vmdk;
     },
     [](const std::string& image, const std::string&) { return image + " is in use\n"; }, 1, true},
    {"TruncatedQcow2",
     [](const fs::path& floppy) {
         Prepared setup = Converted(floppy, "qcow2");
         // The header is at the start and survives the cut, so the file is still recognised as
         // qcow2 while the later half of its contents is gone.
         fs::resize_file(setup.image, fs::file_size(setup.image) / 2);
         return setup;
     },
     [](const std::string& image, const std::string&) {
         return image + ": the qcow2 image is cut short\n";
     },
     1, true},
    {"InUse",
     [](const fs::path& floppy) {
         // An emulator's lock: a read lock still keeps writers out.
         const int fd = open(floppy.c_str(), O_RDONLY);
         // Zeroing matters: a start and length of 0 cover the whole file, and an open file
         // description lock requires l_pid to be 0.
         struct flock lock {};
         lock.l_type = F_RDLCK;
         lock.l_whence = SEEK_SET;
         // This kind of lock belongs to the open file description, not to the process, so it lasts
         // until the descriptor is closed. A read lock needs only a descriptor open for reading.
         EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
         return Prepared{floppy, "TALVORA/SYSTEM.INI", fd};
     },
     [](const std::string& image, const std::string&) { return image + " is in use\n"; }, 1, true},
    {"ReadOnly",
     [](const fs::path& floppy) {
         fs::permissions(floppy, fs::perms::owner_read | fs::perms::group_read);
         return Prepared{floppy, "TALVORA/SYSTEM.INI"};
     },
     // As for a read-only SYSTEM.INI in a folder.
     [](const std::string&, const std::string& ini) {
         return "Setting " + ini + " for OS/2\nCan't open " + ini + " - 5\n";
     },
     1, true},
    {"BadBootSector",
     [](const fs::path& floppy) {
         std::vector<std::uint8_t> bytes = images::ReadBytes(floppy);
         // The count is a 16-bit field over bytes 17 and 18, so both are cleared to make it zero.
         bytes[17] = 0; // root entries, which FAT12 needs
         bytes[18] = 0;
         images::WriteBytes(floppy, bytes);
         return Prepared{floppy, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string&) {
         return image + ": bad boot sector: root entries\n";
     },
     1, true},
    {"SourceChainOutOfRange",
     [](const fs::path& floppy) {
         // Looked up before the FAT is damaged, because mshowfat has to follow the chain.
         const unsigned cluster = FirstCluster(floppy, "TALVORA/system/OS2/GDI.EXE");
         std::vector<std::uint8_t> bytes = images::ReadBytes(floppy);
         // 0xF00 is 3840, more than the 2880 sectors of the floppy, so no such cluster exists. It
         // is also below the reserved and end-of-chain values from 0xFF0 up, so it reads as a link
         // to a cluster.
         SetFat12Entry(bytes, cluster, 0xF00);
         images::WriteBytes(floppy, bytes);
         return Prepared{floppy, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string& ini) {
         // The message follows the "Setting" line and the status stays 0: one unreadable source is
         // reported, and the run goes on with the other files.
         return "Setting " + ini + " for OS/2\n" + image +
                ": TALVORA\\SYSTEM\\OS2\\gdi.exe: a cluster chain leaves the volume's "
                "clusters\n";
     },
     0, false},
    {"GptDisk",
     [](const fs::path& floppy) {
         const fs::path disk = floppy.parent_path() / "gpt.img";
         // The partition takes sectors 2048 to 10239 of the 16384 in 8 MB, and dd puts the
         // floppy's volume at its start. notrunc keeps the rest of the disk. A sound volume is
         // therefore there, and only the table's kind leads to the refusal.
         MustRun("truncate -s 8M " + Quoted(disk.string()) +
                 " && printf 'label: gpt\\nstart=2048, size=8192, "
                 "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
                 Quoted(disk.string()) + " && dd if=" + Quoted(floppy.string()) +
                 " of=" + Quoted(disk.string()) + " bs=512 seek=2048 conv=notrunc status=none");
         return Prepared{disk, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string&) { return image + ": a GPT disk\n"; }, 1,
     true},
    {"TableOf4096ByteSectors",
     [](const fs::path& floppy) {
         const fs::path disk = floppy.parent_path() / "wide.img";
         const fs::path volume = floppy.parent_path() / "wide.vol";
         // The table's numbers count 4096-byte sectors: start 256 is 256 * 4096 = 1 MB, where dd
         // writes the volume, and size 1024 is its 4 MB. Read as 512-byte sectors, the start would
         // be byte 131072, where nothing was written.
         MustRun("truncate -s 8M " + Quoted(disk.string()) +
                 " && printf 'label: dos\\nunit: sectors\\nstart=256, size=1024, type=6\\n' "
                 "| sfdisk -q " +
                 Quoted(disk.string()) + " 2>/dev/null && mkfs.fat -S 4096 -C " +
                 Quoted(volume.string()) + " 4096 >/dev/null && dd if=" + Quoted(volume.string()) +
                 " of=" + Quoted(disk.string()) + " bs=1M seek=1 conv=notrunc status=none");
         return Prepared{disk, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string&) {
         return image + ": a partition table of 4096-byte sectors\n";
     },
     1, true},
    {"VolumeOf8192ByteSectors",
     [](const fs::path& floppy) {
         const fs::path volume = floppy.parent_path() / "large.img";
         MustRun("mkfs.fat -S 8192 -C " + Quoted(volume.string()) + " 2880 >/dev/null 2>&1");
         return Prepared{volume, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string&) {
         return image + ": a FAT volume of 8192-byte sectors\n";
     },
     1, true},
    {"OnlyPartitionUnformatted",
     [](const fs::path& floppy) {
         const fs::path disk = floppy.parent_path() / "unformatted.img";
         // Nothing is written into the partition, so its boot sector is all zeros and fails at the
         // bytes-per-sector check.
         MustRun("truncate -s 8M " + Quoted(disk.string()) +
                 " && printf 'label: dos\\nunit: sectors\\nstart=2048, size=8192, type=6\\n' "
                 "| sfdisk -q " +
                 Quoted(disk.string()));
         return Prepared{disk, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string& image, const std::string&) {
         return image + ": bad boot sector: bytes per sector\n";
     },
     1, true},
    // The reads of a floppy: its first and last sectors (the format), the
    // first again (the table), the boot sector (the volume), the root.
    {"BootSectorUnreadable",
     [](const fs::path& floppy) {
         Prepared setup{floppy, "TALVORA/SYSTEM.INI"};
         // Counting the reads listed above, the fourth is the boot sector. If the program's order
         // or number of reads changes, this number and the next case's must change with it.
         setup.failedRead = 4;
         return setup;
     },
     [](const std::string& image, const std::string&) { return image + ": cannot be read - 23\n"; },
     1, true},
    {"FolderUnreadable",
     [](const fs::path& floppy) {
         Prepared setup{floppy, "TALVORA/SYSTEM.INI"};
         setup.failedRead = 5;
         return setup;
     },
     [](const std::string& image, const std::string&) { return image + ": cannot be read - 23\n"; },
     1, true},
    // No room for SYSTEM.INI's copy: refused at its open for writing,
    // nothing written.
    {"VolumeFull",
     [](const fs::path& floppy) {
         const std::string listing = images::Mtools("mdir", floppy, "::/");
         // "   1 183 232 bytes free", its digits grouped as the locale has it.
         const std::size_t end = listing.rfind(" bytes free");
         // Start of the line with the free space. If no newline comes before it, npos + 1 wraps to
         // 0, the start of the listing.
         const std::size_t start = listing.rfind('\n', end) + 1;
         std::string free = listing.substr(start, end - start);
         // Drops whatever separates the digit groups, so "   1 183 232" becomes "1183232" and
         // stoul reads the whole number instead of stopping at 1.
         free.erase(std::remove_if(
                        free.begin(), free.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)) == 0; }),
                    free.end());
         const fs::path filler = floppy.parent_path() / "filler";
         // Exactly as many bytes as are free, so the filler takes every remaining cluster.
         images::WriteText(filler, std::string(std::stoul(free), 'f'));
         MustRun("mcopy -i " + Quoted(floppy.string()) + " " + Quoted(filler.string()) +
                 " ::/FILLER");
         return Prepared{floppy, "TALVORA/SYSTEM.INI"};
     },
     [](const std::string&, const std::string& ini) {
         return "Setting " + ini + " for OS/2\nCan't open " + ini + " - 112\n";
     },
     1, true},
    {"NoVolumeHoldsThePath",
     [](const fs::path& floppy) {
         // The image is sound and is opened as usual; only the folder in the path is missing from
         // it.
         return Prepared{floppy, "ELSEWHERE/SYSTEM.INI"};
     },
     [](const std::string&, const std::string& ini) { return ini + ": file not found\n"; }, 1,
     true},
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failures;
// otherwise it would dump the object's bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class RefusedImage : public ::testing::TestWithParam<Case> {
  protected:
    host::Tree tree;
};

TEST_P(RefusedImage, SaysWhyAndKeepsTheImage)
{
    const Case& c = GetParam();
    if (c.needsLinksSeen && !host::Can(host::Capability::LinksSeen))
        GTEST_SKIP() << "the program does not see links on this host";
    host::WriteInstallation(tree, "src");
    const fs::path floppy = tree / "floppy.img";
    images::MakeInstallationFloppy(floppy, tree / "src");
    const Prepared setup = c.prepare(floppy);
    // Only prepare tells whether a read must fail, so this skip comes after it, unlike the one for
    // links.
    if (setup.failedRead != 0 &&
        (!host::Can(host::Capability::ChildProcess) || !fs::exists(ZORVELIN_STRACE)))
        GTEST_SKIP() << "the program does not run under a tracer here";
    // Read after prepare, so the damage or filler it put in counts as the starting state, and only
    // the program's own writes show up as a change.
    const std::vector<std::uint8_t> before = images::ReadBytes(setup.image);
    const std::vector<std::uint8_t> neighbourBefore =
        setup.neighbour.empty() ? std::vector<std::uint8_t>{} : images::ReadBytes(setup.neighbour);

    // The path goes on through the image file as if it were a folder, which is how the program is
    // told to look inside it.
    const std::string ini = host::NativePath(setup.image / setup.inside);
    // Three ways to run: under strace, which fails only the chosen pread64 and sends its trace to
    // /dev/null so that it stays out of the compared output; with a PATH that finds no qemu-nbd,
    // on hosts that serve images; or plainly.
    host::RunResult run =
        setup.failedRead != 0
            ? host::RunProgram({"strace", "-qq", "-o", "/dev/null", "-e", "trace=pread64", "-e",
                                "inject=pread64:error=EIO:when=" + std::to_string(setup.failedRead),
                                host::Program().string(), ini},
                               tree.Root(), "os2", ZORVELIN_STRACE)
        : host::Can(host::Capability::ServedImages)
            ? host::Spawn(host::Program().string(), {"zorvelin", ini},
                          {"ZORVELIN_MODE=os2", "PATH=/nonexistent"}, tree.Root())
            : host::RunProgram({"zorvelin", ini}, tree.Root(), "os2");
    // Closed only now, because closing the descriptor releases the lock and the program must meet
    // it for the whole run.
    if (setup.heldLock >= 0)
        close(setup.heldLock);

    EXPECT_EQ(run.output, host::Lines(c.output(host::ImageName(setup.image), Upper(ini))));
    EXPECT_EQ(run.status, c.status);
    if (c.unchanged) {
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
        // images.
        EXPECT_TRUE(images::ReadBytes(setup.image) == before) << "the image changed";
        if (!setup.neighbour.empty()) {
            EXPECT_TRUE(images::ReadBytes(setup.neighbour) == neighbourBefore)
                << "the image's neighbour changed";
        }
        return;
    }
    // The damaged source is left alone; the other copies are done.
    EXPECT_EQ(images::FileInImage(floppy, "TALVORA/SYSTEM.INI"), host::IniInOs2);
    // This file's OS/2 source is the one with the broken chain, so the DOS copy must still be in
    // place. These checks read the floppy itself, which is right because the one case that gets
    // here uses the floppy as its image.
    EXPECT_EQ(images::FileInImage(floppy, "TALVORA/system/gdi.exe"), "DOS gdi.exe");
    EXPECT_EQ(images::FileInImage(floppy, "TALVORA/system/user.exe"), "OS2 user.exe");
    EXPECT_EQ(images::FileInImage(floppy, "TALVORA/system/mouse.drv"), "OS2 mouse.drv");
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedImage, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and use only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

} // namespace

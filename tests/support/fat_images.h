// SPDX-License-Identifier: MIT
// FAT images for the volume tests: made with dosfstools and mtools, read
// back with them, and served to the disk module as a block device over
// the image file.
#ifndef ZORVELIN_FAT_IMAGES_H
#define ZORVELIN_FAT_IMAGES_H

#include "disk/block_device.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace images {

// An image file as a block device, which may grow at its end as the
// hosts' image files do. Counts the bytes read and the writes;
// with a write budget, every write and flush after that many writes fails,
// as if the program had been stopped there.
class FileDevice final : public disk::BlockDevice {
  public:
    explicit FileDevice(const std::filesystem::path& image);
    ~FileDevice();
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    USHORT Read(disk::Offset offset, void* into, ULONG length) override;
    USHORT Write(disk::Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    disk::Offset Size() const override;

    void StopAfterWrites(long writes)
    {
        budget_ = writes;
    }
    std::uint64_t BytesRead() const
    {
        return bytesRead_;
    }
    long Writes() const
    {
        return writes_;
    }

  private:
    int descriptor_;
    disk::Offset size_;
    std::uint64_t bytesRead_ = 0;
    long writes_ = 0;
    long budget_ = -1;
};

// The result of a command run through the shell: its exit status and its
// standard output and error together.
struct Run {
    int status;
    std::string output;
};
Run Shell(const std::string& command);
// Runs a command that must succeed; throws with its output otherwise.
void MustRun(const std::string& command);
// The text quoted for the shell.
std::string Quoted(const std::string& text);

// mtools' name of the volume offset bytes into disk.
std::string MtoolsAt(const std::filesystem::path& disk, unsigned long long offset);
// Makes disk, a file of size (as truncate takes it), with this MBR
// partition table (sfdisk's lines, each ending in a line feed).
void MakePartitions(const std::filesystem::path& disk, const std::string& size,
                    const std::string& table);

// mtools' view of an image (MTOOLS_SKIP_CHECK is set for every run).
std::string Mtools(const std::string& command, const std::filesystem::path& image,
                   const std::string& arguments);
// The bytes of a file in the image, by mtype.
std::string FileInImage(const std::filesystem::path& image, const std::string& path);
// fsck.fat -n on the image: "" when it finds nothing, else its report.
std::string Fsck(const std::filesystem::path& image);
// fsck.fat -n on the image, its lines sorted by what a stopped run may
// leave: beyond its banner, its summary and lost clusters, FSInfo's free
// count marked unknown (while a replacement changes the FAT), FAT copies
// that differ (a stop between the writes of one FAT sector to each copy),
// and the rest.
struct FsckLines {
    int status; // fsck.fat's exit status
    std::vector<std::string> beyond;
    std::vector<std::string> freeCountUnknown;
    std::vector<std::string> fatsDiffer;
};
FsckLines FsckAfterStop(const std::filesystem::path& image);
// When fsck.fat finds anything, FsckAfterStop's lines beyond, each ending
// in a line feed.
std::string FsckBeyondLostClusters(const std::filesystem::path& image);

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file);
void WriteBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);
void WriteText(const std::filesystem::path& file, const std::string& text);
// Bytes that differ from position to position: a short read or a shifted
// cluster shows.
std::string Pattern(std::size_t length, unsigned seed);

// The kinds of volume the tests make; each with TALVORA\SYSTEM.INI,
// TALVORA\SYSTEM\GDI.EXE, a file with a long name (its short name
// TALVORA\MOUSED~1.DRV) and a few more, all stamped 1994-05-06 07:08:10.
enum class Kind { Floppy12, Fat16, Fat32 };
const char* KindName(Kind kind);
void MakeImage(Kind kind, const std::filesystem::path& image, const std::filesystem::path& work);

// A 1.44 MB FAT12 floppy holding, under \TALVORA, the installation of the
// folder installation (its SYSTEM.INI and system folder), stamps kept.
void MakeInstallationFloppy(const std::filesystem::path& floppy,
                            const std::filesystem::path& installation);
// Copies the installation of the folder installation (its SYSTEM.INI and
// system folder) under \TALVORA of the volume (mtools' name), stamps kept.
void CopyInstallation(const std::string& volume, const std::filesystem::path& installation);

// What qemu-img check finds wrong with an image (qemu-img's format name)
// that a stopped run may have left, beyond what such a stop may leave: a
// qcow2 cluster counted in use that nothing uses (leaked), a VDI block
// counted in the header that no map entry uses yet. "" when nothing.
std::string CheckAfterStop(const std::filesystem::path& image, const std::string& format);

// The L2 tables and refcount blocks a qcow2 image has (its L1 table's and
// refcount table's nonzero entries).
struct Qcow2Tables {
    unsigned l2Tables;
    unsigned refcountBlocks;
};
Qcow2Tables TablesOf(const std::filesystem::path& qcow2);
// Converts the raw disk into a qcow2 image of 512-byte clusters, then
// writes bytes into the disk from padAt on (free clusters of its volume)
// until the file ends one cluster before the range of its last refcount
// block does: the second cluster allocated needs a new block. A run whose
// copies go where the disk holds only zeros needs a new L2 table and a
// data cluster, so both.
void MakeQcow2ThatAllocatesTables(const std::filesystem::path& raw,
                                  const std::filesystem::path& qcow2, std::uint64_t padAt);

} // namespace images

#endif

// FAT images for the volume tests: made with dosfstools and mtools, read
// back with them, and served to the volume module as a block device over
// the image file.
#ifndef ZORVELIN_FAT_IMAGES_H
#define ZORVELIN_FAT_IMAGES_H

#include "platform/hosted/volume/block_device.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace images {

// An image file as a block device. Counts the bytes read and the writes;
// with a write budget, every write and flush after that many writes fails,
// as if the program had been stopped there.
class FileDevice final : public volume::BlockDevice {
  public:
    explicit FileDevice(const std::filesystem::path& image);
    ~FileDevice();
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    USHORT Read(volume::Offset offset, void* into, ULONG length) override;
    USHORT Write(volume::Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    volume::Offset Size() const override;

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
    volume::Offset size_;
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

// mtools' view of an image (MTOOLS_SKIP_CHECK is set for every run).
std::string Mtools(const std::string& command, const std::filesystem::path& image,
                   const std::string& arguments);
// The bytes of a file in the image, by mtype.
std::string FileInImage(const std::filesystem::path& image, const std::string& path);
// fsck.fat -n on the image: "" when it finds nothing, else its report.
std::string Fsck(const std::filesystem::path& image);
// The lines of fsck.fat's report that are neither its banner, its summary,
// lost clusters nor FAT copies that differ (which a stopped replacement
// may leave).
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

} // namespace images

#endif

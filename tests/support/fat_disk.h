// SPDX-License-Identifier: MIT
// The disk the end-to-end tests switch installations inside, and the
// directory entries of a FAT12 or FAT16 volume in an image, read and written
// from their bytes: the stamps and attributes as the volume holds them,
// without any tool's conversion to a time zone.
#ifndef ZORVELIN_FAT_DISK_H
#define ZORVELIN_FAT_DISK_H

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace images {

// The disk: 16 cylinders of 16 heads and 63 sectors (a geometry DOS
// emulators take as given), one FAT16 partition from sector 63 to its end.
constexpr unsigned long long DiskSectors = 16ULL * 16 * 63;
constexpr unsigned long long VolumeStart = 63;
constexpr unsigned long long VolumeSectors = DiskSectors - VolumeStart;
constexpr unsigned long long VolumeOffset = VolumeStart * 512;
// Makes the disk, its volume empty.
void MakeDisk(const std::filesystem::path& disk);
// mtools' name of the volume in disk.
std::string VolumeOf(const std::filesystem::path& disk);
// The volume's sectors cut out of disk into a file of their own, and put
// back.
void CutVolume(const std::filesystem::path& disk, const std::filesystem::path& cut);
void PutVolumeBack(const std::filesystem::path& cut, const std::filesystem::path& disk);
// fsck.fat -n on the volume cut out of disk: "" when it finds it clean,
// else its report.
std::string FsckOfVolume(const std::filesystem::path& disk);

struct Entry {
    std::string path;    // from the root, '/' between names: the long name where valid
    std::uint64_t place; // of the entry's 32 bytes in the image
    std::uint8_t attributes;
    std::uint8_t creationTenths;
    std::uint16_t creationTime;
    std::uint16_t creationDate;
    std::uint16_t accessDate;
    std::uint16_t writeTime;
    std::uint16_t writeDate;

    bool Folder() const
    {
        return (attributes & 0x10) != 0;
    }
};

constexpr std::uint8_t ReadOnly = 0x01;

// Every file and folder of the volume that begins at offset in image, each
// folder before what it holds. Throws on a structure it cannot follow.
std::vector<Entry> EntriesOf(const std::filesystem::path& image, std::uint64_t offset);
// Writes the entry's attributes and stamps to its place in image.
void WriteEntry(const std::filesystem::path& image, const Entry& entry);

// The packed date and time of a local time (seconds rounded down to even),
// and back; a date of 0 reads as the start of the epoch.
std::uint16_t PackedDate(std::time_t time);
std::uint16_t PackedTime(std::time_t time);
std::time_t LocalTimeOf(std::uint16_t date, std::uint16_t time);

} // namespace images

#endif

// SPDX-License-Identifier: MIT
// The end-to-end tests' runner inside a disk image: build/zorvelin, or with
// ZORVELIN_WINE the Windows program under Wine (wine_program.cpp), on the
// case's folder made into one, in the format ZORVELIN_IMAGE_FORMAT names
// (raw, vhd, qcow2, vdi or vmdk).
//
// Each run copies a prepared disk (FAT16 in an MBR partition at sector 63)
// to disk.img in the folder the case runs in, copies the folder into it with
// mtools, converts it with qemu-img unless raw, and gives the program the
// case's path through the image (disk.img\env\system.ini, disk.qcow2\...).
// After the run qemu-img must find the image consistent (no leaked
// clusters), of its format and size, and converts it back; fsck.fat must
// find the volume clean, and the folder is made again from the image, so
// that the case's own checks read what the program left there.
//
// The stamps and the read-only state go in and come out through the
// directory entries' own bytes, in this process's local time, never
// through mtools' conversion: the program applies no time zone inside an
// image, so a stamp read back is the one put in. A file's creation stamp
// is put in a day and more before its last write, so that a mix-up of the
// two shows, and after each run every file must still have them as far apart.
#include "tests/support/fat_disk.h"
#include "tests/support/fat_images.h"
#include "tests/support/host_tree.h"
#ifdef ZORVELIN_WINE
#include "tests/support/wine_program.h"
#endif

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;
using images::MustRun;
using images::Quoted;

namespace host {

namespace {

const char* const DiskFile = "disk.img";

// The image the program is given: the disk itself, or the disk converted.
struct Format {
    const char* name;    // ZORVELIN_IMAGE_FORMAT's
    const char* qemu;    // qemu-img's, nullptr for raw
    const char* options; // qemu-img convert's
    const char* file;
    bool checked; // qemu-img check reads the format
};

const Format Formats[] = {
    {"raw", nullptr, "", DiskFile, false},
    {"vhd", "vpc", "-o subformat=dynamic,force_size=on", "disk.vhd", false},
    {"qcow2", "qcow2", "", "disk.qcow2", true},
    {"vdi", "vdi", "", "disk.vdi", true},
    {"vmdk", "vmdk", "", "disk.vmdk", true},
};

const Format& TheFormat()
{
    for (const Format& format : Formats) {
        if (std::string(format.name) == ZORVELIN_IMAGE_FORMAT)
            return format;
    }
    throw std::runtime_error("no image format " ZORVELIN_IMAGE_FORMAT);
}

// The disk in the image's format, for the program.
void Convert(const fs::path& disk, const fs::path& image)
{
    const Format& format = TheFormat();
    if (format.qemu == nullptr)
        return;
    MustRun(std::string("qemu-img convert -f raw -O ") + format.qemu + " " + format.options + " " +
            Quoted(disk.string()) + " " + Quoted(image.string()));
}

// The image as the program left it: consistent, of its format and size;
// then the disk again, from it.
void ConvertBack(const fs::path& image, const fs::path& disk)
{
    const Format& format = TheFormat();
    if (format.qemu == nullptr)
        return;
    if (format.checked) {
        const images::Run check = images::Shell("qemu-img check " + Quoted(image.string()));
        if (check.status != 0)
            ADD_FAILURE() << "qemu-img check finds the image wrong:\n" << check.output;
    }
    const images::Run info = images::Shell("qemu-img info " + Quoted(image.string()));
    std::ostringstream shown;
    shown << "(" << fs::file_size(disk) << " bytes)";
    const std::string size = shown.str();
    if (info.output.find(std::string("file format: ") + format.qemu) == std::string::npos ||
        info.output.find(size) == std::string::npos)
        ADD_FAILURE() << "not a " << format.qemu << " image of " << size << ":\n" << info.output;
    MustRun(std::string("qemu-img convert -f ") + format.qemu + " -O raw " +
            Quoted(image.string()) + " " + Quoted(disk.string()));
    fs::remove(image);
}

// The empty disk, made once per process and copied for each run.
const fs::path& EmptyDisk()
{
    static const Tree Work;
    static const fs::path Disk = [] {
        fs::path made = Work / "empty.img";
        images::MakeDisk(made);
        return made;
    }();
    return Disk;
}

// The names in folder but the image.
std::vector<fs::path> ContentOf(const fs::path& folder)
{
    std::vector<fs::path> content;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != DiskFile && entry.path().filename() != TheFormat().file)
            content.push_back(entry.path());
    }
    return content;
}

// The status of every file under folder, by its path inside it.
std::map<std::string, struct stat> StatusOfFiles(const fs::path& folder)
{
    std::map<std::string, struct stat> files;
    for (const fs::path& top : ContentOf(folder)) {
        std::vector<fs::path> paths = {top};
        if (fs::is_directory(fs::symlink_status(top))) {
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top))
                paths.push_back(entry.path());
        }
        for (const fs::path& path : paths) {
            struct stat status {};
            if (lstat(path.c_str(), &status) != 0)
                throw std::runtime_error("cannot stat " + path.string());
            // A case that needs more is skipped by the capabilities.
            if (!S_ISDIR(status.st_mode) && (!S_ISREG(status.st_mode) || status.st_nlink != 1))
                throw std::runtime_error(path.string() + ": not a plain file, as FAT holds");
            files[fs::relative(path, folder).generic_string()] = status;
        }
    }
    return files;
}

// A file's creation stamp in the image: a day, an hour, a minute and two
// seconds before its last write (each field apart), with tenths of its own.
std::time_t CreatedBefore(std::time_t write)
{
    return write - std::time_t{25} * 3600 - 62;
}
constexpr std::uint8_t CreationTenths = 150;

// Copies folder into the image, each file with its stamps (as they were
// before mtools read it) and read-only state.
void FillImage(const fs::path& image, const fs::path& folder)
{
    const std::map<std::string, struct stat> files = StatusOfFiles(folder);
    if (files.empty())
        return;
    std::string sources;
    for (const fs::path& path : ContentOf(folder))
        sources += Quoted(path.string()) + " ";
    MustRun("mcopy -s -m -i " + images::VolumeOf(image) + " " + sources + "::/");
    for (images::Entry entry : images::EntriesOf(image, images::VolumeOffset)) {
        if (entry.Folder())
            continue;
        const auto found = files.find(entry.path);
        if (found == files.end())
            throw std::runtime_error("no file in the folder for " + entry.path + " in the image");
        const struct stat& status = found->second;
        entry.writeDate = images::PackedDate(status.st_mtime);
        entry.writeTime = images::PackedTime(status.st_mtime);
        entry.accessDate = images::PackedDate(status.st_atime);
        const std::time_t created = CreatedBefore(status.st_mtime);
        entry.creationDate = images::PackedDate(created);
        entry.creationTime = images::PackedTime(created);
        entry.creationTenths = CreationTenths;
        if ((status.st_mode & S_IWUSR) == 0)
            entry.attributes |= images::ReadOnly;
        images::WriteEntry(image, entry);
    }
}

// Every file's creation stamp is still as far before its last write as put
// in: a file rewritten keeps both, a copy takes both from its source (the
// tenths too, or none). "" when so, else the files that are not.
std::string CreationsApart(const fs::path& image)
{
    std::string wrong;
    for (const images::Entry& entry : images::EntriesOf(image, images::VolumeOffset)) {
        if (entry.Folder())
            continue;
        const std::time_t created =
            CreatedBefore(images::LocalTimeOf(entry.writeDate, entry.writeTime));
        if (entry.creationDate != images::PackedDate(created) ||
            entry.creationTime != images::PackedTime(created) ||
            (entry.creationTenths != CreationTenths && entry.creationTenths != 0))
            wrong += entry.path + "\n";
    }
    return wrong;
}

// Makes folder again from the image: its files and folders by mtools, then
// each file's stamps and read-only state from its entry.
void FolderFromImage(const fs::path& image, const fs::path& folder)
{
    for (const fs::path& path : ContentOf(folder))
        fs::remove_all(path);
    const std::vector<images::Entry> entries = images::EntriesOf(image, images::VolumeOffset);
    if (entries.empty())
        return;
    MustRun("mcopy -s -n -i " + images::VolumeOf(image) + " '::/*' " +
            Quoted(folder.string() + "/"));
    for (const images::Entry& entry : entries) {
        if (entry.Folder())
            continue;
        const fs::path file = folder / entry.path;
        const std::time_t write = images::LocalTimeOf(entry.writeDate, entry.writeTime);
        const std::time_t access =
            entry.accessDate != 0 ? images::LocalTimeOf(entry.accessDate, 0) : write;
        SetStamps(file, {{access, 0}, {write, 0}});
        if ((entry.attributes & images::ReadOnly) != 0)
            fs::permissions(
                file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                fs::perm_options::remove);
    }
}

// What puts the path a case gives through the image: the image's name and
// the separator the path uses.
std::string ImagePrefix(const std::string& path)
{
    const bool slashes =
        path.find('/') != std::string::npos && path.find('\\') == std::string::npos;
    return std::string(TheFormat().file) + (slashes ? "/" : "\\");
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}

// The output as the case expects it: the image's part of every path taken
// out, as the program wrote it or in its capitals.
std::string WithoutImage(std::string output, const std::string& prefix)
{
    for (const std::string& form : {prefix, Upper(prefix)}) {
        for (std::size_t at; (at = output.find(form)) != std::string::npos;)
            output.erase(at, form.size());
    }
    return output;
}

} // namespace

// A FAT volume holds none of these.
bool Can(Capability /*capability*/)
{
    return false;
}

#ifndef ZORVELIN_WINE
fs::path Program()
{
    return ZORVELIN_PROGRAM;
}

std::string ProgramFileName()
{
    return "zorvelin";
}

std::string NativePath(const fs::path& file)
{
    return file.string();
}

std::string Lines(const std::string& text)
{
    return text;
}
#endif

RunResult RunProgram(const std::vector<std::string>& arguments, const fs::path& cwd,
                     const std::optional<std::string>& mode, const fs::path& executable)
{
    const fs::path image = cwd / DiskFile;
    fs::copy_file(EmptyDisk(), image);
    FillImage(image, cwd);
    const fs::path converted = cwd / TheFormat().file;
    Convert(image, converted);

    std::vector<std::string> given = arguments;
    std::string prefix;
    if (given.size() >= 2) {
        prefix = ImagePrefix(arguments[1]);
        given[1] = prefix + arguments[1];
    }
#ifdef ZORVELIN_WINE
    RunResult result = RunOnWine(given, cwd, mode, executable);
#else
    // A zone of its own, unlike this process's: inside an image none applies.
    std::vector<std::string> environment = {"TZ=ZV-5:30"};
    if (mode)
        environment.push_back("ZORVELIN_MODE=" + *mode);
    RunResult result = Spawn(executable.empty() ? Program().string() : executable.string(), given,
                             environment, cwd);
#endif
    if (!prefix.empty())
        result.output = WithoutImage(result.output, prefix);
    ConvertBack(converted, image);

    const std::string fsck = images::FsckOfVolume(image);
    if (!fsck.empty())
        ADD_FAILURE() << "fsck.fat finds the volume damaged:\n" << fsck;
    const std::string apart = CreationsApart(image);
    if (!apart.empty())
        ADD_FAILURE() << "creation stamps not as far before the last write as put in:\n" << apart;
    FolderFromImage(image, cwd);
    fs::remove(image);
    return result;
}

} // namespace host

/*
 * Builds small FAT volumes by running dosfstools and mtools through the shell, and lets tests read
 * and write the image files either as a sector-addressed device or through those same tools. The
 * command helpers all end in Shell, which folds standard error into the returned text; MustRun
 * turns a non-zero status into an exception, so a half-built image stops the test at once. The
 * image makers write patterned files to a host folder first, stamp them, then copy them in. A test
 * then usually drives a FileDevice over the image and checks the result with mtype and fsck.fat.
 */
#include "tests/fat_images.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace images {

FileDevice::FileDevice(const std::filesystem::path& image)
    : descriptor_(open(image.c_str(), O_RDWR)), size_(0)
{
    // Throwing here leaves nothing to close: the destructor does not run for an object whose
    // constructor threw.
    if (descriptor_ < 0)
        throw std::runtime_error("cannot open " + image.string());
    struct stat status {};
    fstat(descriptor_, &status);
    // The size is taken once, so the device keeps the length the image had when it was opened.
    size_ = static_cast<volume::Offset>(status.st_size);
}

FileDevice::~FileDevice()
{
    close(descriptor_);
}

USHORT FileDevice::Read(volume::Offset offset, void* into, ULONG length)
{
    // Subtracting instead of adding offset and length keeps the test from overflowing. In a
    // 1474560-byte floppy, offset 1474048 allows a length of 512 but not 513.
    if (offset > size_ || length > size_ - offset)
        return ERROR_READ_FAULT;
    const ssize_t got = pread(descriptor_, into, length, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(length))
        return ERROR_READ_FAULT;
    // Only complete reads count; a refused or short one leaves the total alone.
    bytesRead_ += length;
    return NO_ERROR;
}

USHORT FileDevice::Write(volume::Offset offset, const void* from, ULONG length)
{
    // A negative budget means no limit, and 0 refuses the very first write. Refused writes are not
    // counted, so writes_ stays at the budget from then on.
    if (budget_ >= 0 && writes_ >= budget_)
        return ERROR_WRITE_FAULT;
    if (offset > size_ || length > size_ - offset)
        return ERROR_WRITE_FAULT;
    ++writes_;
    const ssize_t put = pwrite(descriptor_, from, length, static_cast<off_t>(offset));
    return put == static_cast<ssize_t>(length) ? NO_ERROR : ERROR_WRITE_FAULT;
}

USHORT FileDevice::Flush()
{
    // Fails as soon as the budget is used up, even if every write so far succeeded: with a budget
    // of 3, a flush after the third write is refused.
    if (budget_ >= 0 && writes_ >= budget_)
        return ERROR_WRITE_FAULT;
    return NO_ERROR; // the tests read the image through the same cache
}

volume::Offset FileDevice::Size() const
{
    return size_;
}

Run Shell(const std::string& command)
{
    const std::string full =
        "export MTOOLS_SKIP_CHECK=1 PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    size_t got = 0;
    // The pipe is drained to its end before pclose waits for the command, which could otherwise
    // block on a full pipe.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    const int status = pclose(pipe);
    // A command ended by a signal has no exit status; -1 makes it count as failed for every caller
    // that tests for 0.
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // A single quote cannot appear inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

void MustRun(const std::string& command)
{
    const Run run = Shell(command);
    if (run.status != 0)
        throw std::runtime_error(command + ": " + run.output);
}

std::string Mtools(const std::string& command, const std::filesystem::path& image,
                   const std::string& arguments)
{
    // The exit status is dropped, so a failure shows only in the text. The arguments go to the
    // shell as they are; callers quote names themselves.
    return Shell(command + " -i " + Quoted(image.string()) + " " + arguments).output;
}

std::string FileInImage(const std::filesystem::path& image, const std::string& path)
{
    const Run run = Shell("mtype -i " + Quoted(image.string()) + " " + Quoted("::/" + path));
    // A failure comes back as text rather than an exception, so a comparison with the expected
    // bytes fails and shows the reason.
    return run.status == 0 ? run.output : "(mtype failed: " + run.output + ")";
}

std::string Fsck(const std::filesystem::path& image)
{
    const Run run = Shell("fsck.fat -n " + Quoted(image.string()));
    return run.status == 0 ? "" : run.output;
}

std::string FsckBeyondLostClusters(const std::filesystem::path& image)
{
    const Run run = Shell("fsck.fat -n " + Quoted(image.string()));
    if (run.status == 0)
        return "";
    // Besides fsck.fat's banner and summary: lost clusters; two FAT copies
    // that differ (a stop between the writes of one sector to each: the
    // first copy is written first, so it is the one in step with the
    // folders, and fsck.fat uses it); FSInfo's free count, which is marked
    // unknown while a replacement changes the FAT (alone, fsck.fat only
    // notes that and exits 0).
    const char* const expected[] = {
        "fsck.fat ",
        "Reclaimed ",
        "FATs differ but appear to be intact.",
        "  Using first FAT.",
        "Free cluster summary uninitialized",
        "Leaving filesystem unchanged.",
        image.c_str(),
    };
    std::istringstream lines(run.output);
    std::string line;
    std::string rest;
    while (std::getline(lines, line)) {
        bool known = line.empty();
        // rfind with position 0 matches only at the start of the line, so a known phrase further
        // along does not hide an unexpected line.
        for (const char* start : expected)
            known = known || line.rfind(start, 0) == 0;
        if (!known)
            rest += line + "\n";
    }
    return rest;
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string Pattern(std::size_t length, unsigned seed)
{
    std::string text(length, '\0');
    // Unsigned arithmetic wraps, so a length and seed give the same text on every run; tests
    // rebuild the expected contents from them. Seed 0 starts at state 1, steps to 1103527590, and
    // 16838 % 26 = 16 gives 'Q'.
    unsigned state = seed * 2654435761U + 1;
    for (char& c : text) {
        state = state * 1103515245U + 12345U;
        // The upper bits are used because the low bits of such a generator repeat after very few
        // steps.
        c = static_cast<char>('A' + (state >> 16) % 26);
    }
    return text;
}

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Floppy12:
        return "Floppy12";
    case Kind::Fat16:
        return "Fat16";
    case Kind::Fat32:
        return "Fat32";
    }
    return "?";
}

void MakeImage(Kind kind, const std::filesystem::path& image, const std::filesystem::path& work)
{
    // mkfs.fat -C refuses to overwrite an existing file, so an image from an earlier run has to go
    // first.
    std::filesystem::remove(image);
    const std::string at = Quoted(image.string());
    switch (kind) {
    case Kind::Floppy12:
        MustRun("mkfs.fat -C -F 12 " + at + " 1440");
        break;
    case Kind::Fat16:
        MustRun("mkfs.fat -C -F 16 " + at + " 32768");
        break;
    case Kind::Fat32:
        // One sector per cluster gives this small volume nearly 80000 clusters, above the 65525
        // that FAT32 needs.
        MustRun("mkfs.fat -C -F 32 -s 1 " + at + " 40000");
        break;
    }
    std::filesystem::create_directories(work);
    WriteText(work / "SYSTEM.INI", Pattern(3000, 1));
    // Tests compare against this length and seed. On the floppy's 512-byte clusters, 9000 bytes
    // take 18, the count image_files_test expects to be reported lost.
    WriteText(work / "GDI.EXE", Pattern(9000, 2));
    WriteText(work / "mouse driver.drv", Pattern(1500, 3));
    WriteText(work / "USER.EXE", Pattern(700, 4));
    // Stamping must come before the copies, since mcopy -m carries over the host file's
    // modification time.
    for (const char* name : {"SYSTEM.INI", "GDI.EXE", "mouse driver.drv", "USER.EXE"})
        MustRun("touch -d '1994-05-06 07:08:10' " + Quoted((work / name).string()));
    MustRun("mmd -i " + at + " ::/TALVORA ::/TALVORA/SYSTEM");
    MustRun("mcopy -m -i " + at + " " + Quoted((work / "SYSTEM.INI").string()) + " " +
            Quoted((work / "mouse driver.drv").string()) + " " +
            Quoted((work / "USER.EXE").string()) + " ::/TALVORA/");
    MustRun("mcopy -m -i " + at + " " + Quoted((work / "GDI.EXE").string()) +
            " ::/TALVORA/SYSTEM/");
}

void MakeInstallationFloppy(const std::filesystem::path& floppy,
                            const std::filesystem::path& installation)
{
    // Nothing removes an old image here, so the floppy's path must not exist yet or this throws.
    MustRun("mkfs.fat -C -F 12 " + Quoted(floppy.string()) + " 1440 >/dev/null");
    MustRun("mmd -i " + Quoted(floppy.string()) + " ::/TALVORA");
    MustRun("mcopy -s -m -i " + Quoted(floppy.string()) + " " +
            Quoted((installation / "SYSTEM.INI").string()) + " " +
            Quoted((installation / "system").string()) + " ::/TALVORA/");
}

} // namespace images

// SPDX-License-Identifier: MIT
#include "tests/support/fat_images.h"

#include <algorithm>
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

// Serves image files as block devices and drives the command-line tools that make, fill and check
// them. FileDevice holds one open descriptor and tracks the size itself, moving it when Write
// extends the image. The other helpers put paths through Quoted into command strings and run them
// by Shell. MustRun turns a nonzero exit status into an exception, while the checkers judge status
// and output themselves. Image makers are sequences of such commands, each relying on what the one
// before it left in the file.
FileDevice::FileDevice(const std::filesystem::path& image)
    : descriptor_(open(image.c_str(), O_RDWR)), size_(0)
{
    if (descriptor_ < 0)
        throw std::runtime_error("cannot open " + image.string());
    struct stat status {};
    fstat(descriptor_, &status);
    size_ = static_cast<disk::Offset>(status.st_size);
}

FileDevice::~FileDevice()
{
    close(descriptor_);
}

USHORT FileDevice::Read(disk::Offset offset, void* into, ULONG length)
{
    // The first test guards the subtraction in the second, which avoids a sum of offset and length
    // that could overflow. With size 1024 and offset 1000, 24 bytes are left, so a length of 25
    // fails.
    if (offset > size_ || length > size_ - offset)
        return ERROR_READ_FAULT;
    const ssize_t got = pread(descriptor_, into, length, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(length))
        return ERROR_READ_FAULT;
    // Reached by full reads only; a failed or short one adds nothing to the count.
    bytesRead_ += length;
    return NO_ERROR;
}

USHORT FileDevice::Write(disk::Offset offset, const void* from, ULONG length)
{
    // A negative budget means no limit. A budget of 3 lets three writes through and fails the
    // fourth, when writes_ is already 3.
    if (budget_ >= 0 && writes_ >= budget_)
        return ERROR_WRITE_FAULT;
    if (offset > size_)
        return ERROR_WRITE_FAULT; // a gap past the end
    // Counted before pwrite, so a write the host refuses still uses up budget; those turned away
    // above do not.
    ++writes_;
    const ssize_t put = pwrite(descriptor_, from, length, static_cast<off_t>(offset));
    if (put != static_cast<ssize_t>(length))
        return ERROR_WRITE_FAULT;
    // The size only grows: at size 1024, 512 bytes written at 1024 make it 1536, and at 0 leave
    // it. Read accepts the new range from here on.
    size_ = offset + length > size_ ? offset + length : size_;
    return NO_ERROR;
}

USHORT FileDevice::Flush()
{
    // With a budget of 3, the flush right after the third write already fails, though no write
    // has.
    if (budget_ >= 0 && writes_ >= budget_)
        return ERROR_WRITE_FAULT;
    return NO_ERROR; // the tests read the image through the same cache
}

disk::Offset FileDevice::Size() const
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
    // Read to the end before pclose, so the command can print more than a pipe holds. Appending by
    // count keeps zero bytes, which file contents may have.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    const int status = pclose(pipe);
    // pclose gives a wait status, not an exit code; a shell ended by a signal becomes -1.
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Quoted(const std::string& text)
{
    // Inside single quotes the shell expands nothing, but a quote cannot be escaped there either.
    // So each one closes the text, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) {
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

std::string MtoolsAt(const std::filesystem::path& disk, unsigned long long offset)
{
    return Quoted(disk.string()) + "@@" + std::to_string(offset);
}

void MakePartitions(const std::filesystem::path& disk, const std::string& size,
                    const std::string& table)
{
    MustRun("truncate -s " + size + " " + Quoted(disk.string()));
    // The table is printf's format string, so it must hold no percent sign or backslash meant
    // literally.
    MustRun("printf " + Quoted("label: dos\nunit: sectors\n" + table) + " | sfdisk -q " +
            Quoted(disk.string()));
}

std::string Mtools(const std::string& command, const std::filesystem::path& image,
                   const std::string& arguments)
{
    // The exit status is dropped: a failure shows only in the returned text.
    return Shell(command + " -i " + Quoted(image.string()) + " " + arguments).output;
}

std::string FileInImage(const std::filesystem::path& image, const std::string& path)
{
    const Run run = Shell("mtype -i " + Quoted(image.string()) + " " + Quoted("::/" + path));
    // A failure comes back as text, so a comparison with the expected contents fails and shows
    // mtype's message.
    return run.status == 0 ? run.output : "(mtype failed: " + run.output + ")";
}

std::string Fsck(const std::filesystem::path& image)
{
    // fsck.fat prints a banner and summary for a sound volume too, so the status decides, not the
    // output.
    const Run run = Shell("fsck.fat -n " + Quoted(image.string()));
    return run.status == 0 ? "" : run.output;
}

FsckLines FsckAfterStop(const std::filesystem::path& image)
{
    const Run run = Shell("fsck.fat -n " + Quoted(image.string()));
    FsckLines found{run.status, {}, {}, {}};
    // Besides fsck.fat's banner and summary: lost clusters.
    const char* const expected[] = {
        "fsck.fat ",
        "Reclaimed ",
        "Leaving filesystem unchanged.",
        image.c_str(),
    };
    // FSInfo's free count, which is marked unknown while a replacement
    // changes the FAT (alone, fsck.fat only notes that and exits 0).
    const char* const freeCountUnknown = "Free cluster summary uninitialized";
    // Two FAT copies that differ: a stop between the writes of one sector to
    // each. The first copy is written first, so it is the one in step with
    // the folders, and fsck.fat uses it.
    const char* const fatsDiffer[] = {"FATs differ but appear to be intact.", "  Using first FAT."};
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        const auto starts = [&line](const char* start) { return line.rfind(start, 0) == 0; };
        if (line.empty() || std::any_of(std::begin(expected), std::end(expected), starts))
            continue;
        // A line that matches none of the known starts lands in beyond, so an unfamiliar message
        // counts as a finding instead of vanishing.
        if (starts(freeCountUnknown))
            found.freeCountUnknown.push_back(line);
        else if (std::any_of(std::begin(fatsDiffer), std::end(fatsDiffer), starts))
            found.fatsDiffer.push_back(line);
        else
            found.beyond.push_back(line);
    }
    return found;
}

std::string FsckBeyondLostClusters(const std::filesystem::path& image)
{
    const FsckLines found = FsckAfterStop(image);
    if (found.status == 0)
        return "";
    // Still empty after a nonzero status when all the lines fell into the other groups.
    std::string rest;
    for (const std::string& line : found.beyond)
        rest += line + "\n";
    return rest;
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // The stream buffer iterator skips no white space. A file that cannot be opened gives an empty
    // vector.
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
    // Unsigned arithmetic wraps, so the same seed gives the same text each time, and a shorter
    // text is the beginning of a longer one.
    unsigned state = seed * 2654435761U + 1;
    for (char& c : text) {
        state = state * 1103515245U + 12345U;
        // The low bits of such a generator repeat in short cycles, hence the shift. For seed 0 the
        // first state is 1103527590, which gives 16838, and 16838 % 26 = 16 is 'Q'.
        c = static_cast<char>('A' + (state >> 16) % 26);
    }
    return text;
}

const char* KindName(Kind kind)
{
    // Without a default label, a compiler can warn when a new Kind has no name here.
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
    // mkfs.fat -C refuses to write over an existing file.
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
        // One sector per cluster makes close to 80000 clusters of the 40000 KiB, above the 65525
        // that FAT32 needs.
        MustRun("mkfs.fat -C -F 32 -s 1 " + at + " 40000");
        break;
    }
    std::filesystem::create_directories(work);
    WriteText(work / "SYSTEM.INI", Pattern(3000, 1));
    WriteText(work / "GDI.EXE", Pattern(9000, 2));
    WriteText(work / "mouse driver.drv", Pattern(1500, 3));
    WriteText(work / "USER.EXE", Pattern(700, 4));
    // FAT holds write times in steps of two seconds, so the even 10 survives the copy; mcopy -m
    // below carries the stamps over.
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
    // The floppy must not exist yet, as nothing removes it here. Shell puts 2>&1 after the
    // redirection, so error output is discarded too.
    MustRun("mkfs.fat -C -F 12 " + Quoted(floppy.string()) + " 1440 >/dev/null");
    CopyInstallation(Quoted(floppy.string()), installation);
}

void CopyInstallation(const std::string& volume, const std::filesystem::path& installation)
{
    // volume goes in as it is: callers pass it quoted already, as Quoted or MtoolsAt return it.
    MustRun("mmd -i " + volume + " ::/TALVORA");
    MustRun("mcopy -s -m -i " + volume + " " + Quoted((installation / "SYSTEM.INI").string()) +
            " " + Quoted((installation / "system").string()) + " ::/TALVORA/");
}

namespace {

std::uint64_t Big64At(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    std::uint64_t value = 0;
    // Most significant byte first. Bytes past the end read as 0, so a table cut off by the end of
    // the file has no used entries there.
    for (std::size_t i = 0; i < 8; ++i)
        value = value << 8 | (at + i < bytes.size() ? bytes[at + i] : 0);
    return value;
}

std::uint64_t Big32At(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return Big64At(bytes, at) >> 32;
}

// The nonzero entries of a table of 8-byte entries.
unsigned Used(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t entries)
{
    unsigned used = 0;
    for (std::uint64_t i = 0; i < entries; ++i)
        used += Big64At(bytes, static_cast<std::size_t>(at + i * 8)) != 0 ? 1U : 0U;
    return used;
}

} // namespace

std::string CheckAfterStop(const std::filesystem::path& image, const std::string& format)
{
    const Run check = Shell("qemu-img check -f " + format + " " + Quoted(image.string()));
    // qemu-img check exits with 3 for leaked clusters alone and with 2 for corruption, so the VDI
    // case must also find its message in the output.
    const bool leaked = format == "qcow2" && check.status == 3;
    const bool countedAhead = format == "vdi" && check.status == 2 &&
                              check.output.find("allocated blocks mismatch") != std::string::npos;
    return check.status == 0 || leaked || countedAhead ? "" : check.output;
}

Qcow2Tables TablesOf(const std::filesystem::path& qcow2)
{
    const std::vector<std::uint8_t> bytes = ReadBytes(qcow2);
    const std::uint64_t clusterSize = std::uint64_t{1} << Big32At(bytes, 20);
    // The L1 size counts entries, but the refcount table's counts clusters: with 512-byte
    // clusters, one holds 512 / 8 = 64 entries.
    return {Used(bytes, Big64At(bytes, 40), Big32At(bytes, 36)),
            Used(bytes, Big64At(bytes, 48), Big32At(bytes, 56) * clusterSize / 8)};
}

void MakeQcow2ThatAllocatesTables(const std::filesystem::path& raw,
                                  const std::filesystem::path& qcow2, std::uint64_t padAt)
{
    MustRun("qemu-img convert -f raw -O qcow2 -o cluster_size=512 " + Quoted(raw.string()) + " " +
            Quoted(qcow2.string()));
    constexpr std::uint64_t BlockClusters = 256; // 16-bit refcounts in a 512-byte block
    // The file is measured anew each round, since tables and refcount blocks take clusters as well
    // as data. A round that overshoots aims at the end of the next block's range.
    for (int round = 0; round < 12; ++round) {
        const std::uint64_t clusters = (std::filesystem::file_size(qcow2) + 511) / 512;
        // Clusters left in the last block's range: 700 % 256 = 188 leaves 68. The outer remainder
        // turns a full range into 0 instead of 256.
        const std::uint64_t left = (BlockClusters - clusters % BlockClusters) % BlockClusters;
        if (left == 1)
            return;
        // Each 64 clusters of data take an L2 table too.
        const std::uint64_t toFill = (left + BlockClusters - 1) % BlockClusters;
        // With 68 left, 67 are to fill, and 67 * 64 / 65 = 65 clusters are written, leaving room
        // for L2 tables. The minimum of 1 keeps the file growing when the division gives 0.
        const std::uint64_t pad = std::max<std::uint64_t>(1, toFill * 64 / 65) * 512;
        MustRun("qemu-io -c " +
                Quoted("write -P 0x5a " + std::to_string(padAt) + " " + std::to_string(pad)) + " " +
                Quoted(qcow2.string()) + " >/dev/null");
        // The next write must go to untouched clusters; writing the same ones again would not
        // lengthen the file.
        padAt += pad;
    }
    throw std::runtime_error("cannot bring " + qcow2.string() + " near a refcount block's end");
}

} // namespace images

// SPDX-License-Identifier: MIT
// The POSIX platform layer on real files: DOS-form paths in any case, the
// error codes, read-only files and non-files, and stamps that outlast the
// writes and the close.
#include "platform/platform.h"
#include "tests/support/host_tree.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr USHORT Read = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;
constexpr USHORT Write = OPEN_SHARE_DENYNONE | OPEN_ACCESS_WRITEONLY;
constexpr USHORT OpenExisting = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr USHORT Replace = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;

USHORT Open(const std::string& path, USHORT flags, USHORT mode, HFILE& handle)
{
    USHORT action = 0;
    return DosOpen(path.c_str(), &handle, &action, 0, FILE_NORMAL, flags, mode, 0);
}

// Opens for reading and returns the whole content, or "error N".
std::string ReadThrough(const std::string& path)
{
    HFILE handle = 0;
    USHORT code = Open(path, OpenExisting, Read, handle);
    if (code != NO_ERROR)
        return "error " + std::to_string(code);
    char buffer[256];
    USHORT got = 0;
    DosRead(handle, buffer, sizeof buffer, &got);
    DosClose(handle);
    return std::string(buffer, got);
}

class PosixPlatform : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root = tree.Root().string();
    }
    host::Tree tree;
    std::string root;
};

TEST_F(PosixPlatform, ResolvesDosPathsInAnyCase)
{
    tree.Write("Env/system/os2/gdi.exe", "gdi");
    tree.Write("Env/system.ini", "ini");
    tree.Write("case/a.txt", "lower");
    tree.Write("case/A.txt", "mixed");
    tree.Write("case/A.TXT", "upper");
    const std::string name255(255, 'n');
    struct PathCase {
        std::string path;
        std::string result;
    };
    const PathCase cases[] = {
        {root + "\\ENV\\SYSTEM\\OS2\\GDI.EXE", "gdi"},
        {root + "/env/SYSTEM/os2\\gdi.exe", "gdi"},
        {root + "\\\\ENV\\\\SYSTEM.INI", "ini"},
        {root + "\\CASE\\a.txt", "lower"}, // an exact match wins
        {root + "\\CASE\\A.TXT", "upper"},
        {root + "\\CASE\\a.Txt", "upper"}, // else the first in byte order
        {root + "\\ENV\\NOTHERE.INI", "error 2"},
        {root + "\\NOTHERE\\SYSTEM.INI", "error 3"},
        {root + "\\ENV\\SYSTEM.INI\\X", "error 3"}, // a file on the way
        {"C:\\ENV\\SYSTEM.INI", "error 15"},
        {"c:SYSTEM.INI", "error 15"},
        {root + "\\" + name255 + "x", "error 206"},
        {"", "error 2"},
        {root + "\\ENV", "error 5"}, // a directory is not a file
        {root + "\\ENV\\", "error 5"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ReadThrough(c.path), c.result);
    }
}

TEST_F(PosixPlatform, RelativePathsStartAtTheCurrentFolder)
{
    tree.Write("Env/System.Ini", "ini");
    std::string before = std::filesystem::current_path();
    ASSERT_EQ(chdir((root + "/Env").c_str()), 0);
    std::string result = ReadThrough("SYSTEM.INI");
    std::string parent = ReadThrough("..\\ENV\\SYSTEM.INI");
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(result, "ini");
    EXPECT_EQ(parent, "ini");
}

// Lookups one after another through the same folders, shallower or deeper,
// find what a first lookup finds, also when a file found before has gone
// or been renamed to another case meanwhile.
TEST_F(PosixPlatform, LookupsThroughFoldersFoundBeforeFindTheSameFiles)
{
    tree.Write("Env/system/os2/gdi.exe", "os2 gdi");
    tree.Write("Env/system/gdi.exe", "gdi");
    tree.Write("Env/system.ini", "ini");
    tree.Write("Env/system/A.TXT", "upper");
    tree.Write("Env/system/a.txt", "lower");
    struct Step {
        std::string path;
        std::string result;
    };
    const Step before[] = {
        {"\\ENV\\SYSTEM\\OS2\\GDI.EXE", "os2 gdi"},
        {"\\ENV\\SYSTEM\\GDI.EXE", "gdi"}, // a shallower folder than the last
        {"\\ENV\\SYSTEM\\OS2\\USER.EXE", "error 2"},
        {"\\ENV\\SYSTEM.INI", "ini"},
        {"\\ENV\\SYSTEM.INI", "ini"},      // the file found last
        {"\\ENV\\SYSTEM\\a.txt", "lower"}, // an exact match still wins
        {"\\ENV\\SYSTEM\\a.TXT", "upper"},
    };
    for (const Step& step : before) {
        SCOPED_TRACE(step.path);
        EXPECT_EQ(ReadThrough(root + step.path), step.result);
    }
    std::filesystem::remove(tree / "Env/system.ini");
    tree.Write("Env/System.Ini", "moved");
    EXPECT_EQ(ReadThrough(root + "\\ENV\\SYSTEM.INI"), "moved");
    // The file found last, replaced by another case variant.
    std::filesystem::remove(tree / "Env/System.Ini");
    tree.Write("Env/SYSTEM.ini", "moved again");
    EXPECT_EQ(ReadThrough(root + "\\ENV\\SYSTEM.INI"), "moved again");
    // The folder listed last changes: a name made since, then one
    // replaced by another case variant.
    tree.Write("Env/New.Ini", "new");
    EXPECT_EQ(ReadThrough(root + "\\ENV\\NEW.INI"), "new");
    std::filesystem::remove(tree / "Env/New.Ini");
    tree.Write("Env/NEW.ini", "renamed");
    EXPECT_EQ(ReadThrough(root + "\\ENV\\NEW.INI"), "renamed");
    EXPECT_EQ(ReadThrough(root + "\\ENV\\SYSTEM\\GDI.EXE"), "gdi");
}

// A folder on the way found before and renamed since to another case
// variant is found again.
TEST_F(PosixPlatform, AFolderRenamedSinceItsParentWasListedIsFoundAfresh)
{
    tree.Write("Env/system.ini", "ini");
    tree.Write("Env/system/gdi.exe", "gdi");
    EXPECT_EQ(ReadThrough(root + "\\ENV\\SYSTEM.INI"), "ini");
    std::filesystem::rename(tree / "Env/system", tree / "Env/System");
    EXPECT_EQ(ReadThrough(root + "\\ENV\\SYSTEM\\GDI.EXE"), "gdi");
    // Now remembered itself, and renamed once more: a folder below it too.
    tree.Write("Env/System/os2/gdi.exe", "os2 gdi");
    std::filesystem::rename(tree / "Env/System", tree / "Env/SYSTEm");
    EXPECT_EQ(ReadThrough(root + "\\ENV\\SYSTEM\\OS2\\GDI.EXE"), "os2 gdi");
}

// A folder whose listing takes several reads: every name has two case
// variants, and each lookup must take the first in byte order, wherever
// the listing put it.
TEST_F(PosixPlatform, LookupsInALargeFolderFindTheFirstVariant)
{
    const std::string tail = "-a-name-long-enough-to-fill-a-listing.txt";
    auto name = [&](int i, bool upper) {
        return (upper ? "NAME" : "name") + std::to_string(100 + i) + tail;
    };
    for (int i = 0; i < 100; ++i) {
        tree.Write("big/" + name(i, true), "upper");
        tree.Write("big/" + name(i, false), "lower");
    }
    for (int i = 0; i < 100; ++i) {
        std::string wanted = name(i, true);
        for (char& c : wanted)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        SCOPED_TRACE(wanted);
        EXPECT_EQ(ReadThrough(root + "\\BIG\\" + wanted), "upper");
    }
}

// A read ends where the host's read says the file ends, whatever size the
// file had at its open: a file grown meanwhile is read to its new end, and
// a file whose status tells no size (as in /proc) to its last byte.
TEST_F(PosixPlatform, ReadsGoOnToTheEndTheHostReports)
{
    auto readAll = [](HFILE handle) {
        std::string all;
        char buffer[256];
        USHORT got = 0;
        do {
            EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
            all.append(buffer, got);
        } while (got > 0);
        return all;
    };
    for (std::size_t size : {0UL, 100UL, 256UL, 600UL}) {
        SCOPED_TRACE(size);
        tree.Write("sized", std::string(size, 's'));
        HFILE handle = 0;
        ASSERT_EQ(Open(root + "\\SIZED", OpenExisting, Read, handle), NO_ERROR);
        tree.Write("sized", std::string(size + 300, 'g')); // in place: the same file
        EXPECT_EQ(readAll(handle), std::string(size + 300, 'g'));
        EXPECT_EQ(DosClose(handle), NO_ERROR);
    }
    std::ifstream stream("/proc/version");
    const std::string version((std::istreambuf_iterator<char>(stream)),
                              std::istreambuf_iterator<char>());
    ASSERT_FALSE(version.empty());
    HFILE handle = 0;
    ASSERT_EQ(Open("/PROC/VERSION", OpenExisting, Read, handle), NO_ERROR);
    EXPECT_EQ(readAll(handle), version);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
}

TEST_F(PosixPlatform, WritesReplaceAVariantOrCreateTheNameAsWritten)
{
    tree.Write("System/GDI.EXE", "old");
    HFILE handle = 0;
    USHORT put = 0;
    ASSERT_EQ(Open(root + "\\SYSTEM\\gdi.exe", Replace, Write, handle), NO_ERROR);
    EXPECT_EQ(DosWrite(handle, "new", 3, &put), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    ASSERT_EQ(Open(root + "\\SYSTEM\\user.exe", Replace, Write, handle), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(tree.List("System"), (std::vector<std::string>{"GDI.EXE", "user.exe"}));
    EXPECT_EQ(tree.Read("System/GDI.EXE"), "new");

    // Opened as it exists, the file keeps what lies past the new bytes.
    ASSERT_EQ(Open(root + "\\SYSTEM\\GDI.EXE", OpenExisting, Write, handle), NO_ERROR);
    EXPECT_EQ(DosWrite(handle, "N", 1, &put), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(tree.Read("System/GDI.EXE"), "New");
    EXPECT_EQ(Open(root + "\\SYSTEM\\MOUSE.DRV", OpenExisting, Write, handle),
              ERROR_FILE_NOT_FOUND);
}

// A replaced file ends with exactly the bytes written since the open, also
// when it has grown meanwhile, with the stamps set on it and the old
// file's permission bits; until the close the name keeps the old bytes.
TEST_F(PosixPlatform, AReplacedFileHoldsOnlyTheNewBytesAtItsClose)
{
    struct ReplaceCase {
        std::string old;
        std::string written;
    };
    const ReplaceCase cases[] = {
        {"a longer old content", "new"},
        {"old", ""},
        {"ab", "a longer new content"},
        {std::string(40000, 'o'), std::string(20000, 'n')},
    };
    const host::Stamps stamps = {host::LocalTime(2001, 2, 3, 4, 5, 6, 0),
                                 host::LocalTime(1995, 7, 8, 9, 10, 12, 0)};
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.old.substr(0, 20) + " by " + c.written.substr(0, 20));
        tree.Write("replaced", c.old);
        tree.Write("stamped", "");
        host::SetStamps(tree / "stamped", stamps);
        HFILE handle = 0;
        FILESTATUS status{};
        ASSERT_EQ(Open(root + "\\STAMPED", OpenExisting, Read, handle), NO_ERROR);
        ASSERT_EQ(DosQFileInfo(handle, FIL_STANDARD, &status, sizeof status), NO_ERROR);
        ASSERT_EQ(DosClose(handle), NO_ERROR);

        chmod((tree / "replaced").c_str(), 0751);
        ASSERT_EQ(Open(root + "\\REPLACED", Replace, Write, handle), NO_ERROR);
        tree.Write("replaced", c.old + std::string(100000, 'g')); // in place: the old file
        EXPECT_EQ(DosSetFileInfo(handle, FIL_STANDARD, &status, sizeof status), NO_ERROR);
        for (std::size_t at = 0; at < c.written.size(); at += 16384) {
            std::string chunk = c.written.substr(at, 16384);
            USHORT put = 0;
            EXPECT_EQ(DosWrite(handle, chunk.data(), static_cast<USHORT>(chunk.size()), &put),
                      NO_ERROR);
            EXPECT_EQ(put, chunk.size());
        }
        EXPECT_EQ(tree.Read("replaced"), c.old + std::string(100000, 'g'));
        EXPECT_EQ(DosClose(handle), NO_ERROR);
        EXPECT_EQ(tree.Read("replaced"), c.written);
        struct stat after {};
        ASSERT_EQ(stat((tree / "replaced").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0751U);
        EXPECT_EQ(tree.List(""), (std::vector<std::string>{"replaced", "stamped"}));
        EXPECT_EQ(host::Nanoseconds(host::StampsOf(tree / "replaced").write),
                  host::Nanoseconds(stamps.write));
    }
}

// A live run's temporary is locked for as long as it exists, so that
// another run's sweep of leftovers passes it over.
TEST_F(PosixPlatform, ATemporaryIsLockedWhileItsRunHoldsIt)
{
    tree.Write("replaced", "old");
    HFILE handle = 0;
    ASSERT_EQ(Open(root + "\\REPLACED", Replace, Write, handle), NO_ERROR);
    std::string temporary;
    for (const std::string& name : tree.List(""))
        if (name.rfind("zorvelin-", 0) == 0)
            temporary = name;
    ASSERT_FALSE(temporary.empty()) << "no temporary beside the target";
    const int other = open((tree / temporary).c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(other, F_OFD_SETLK, &lock), -1) << "the temporary is not locked";
    EXPECT_EQ(errno, EAGAIN);
    close(other);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(tree.List(""), std::vector<std::string>{"replaced"});
}

TEST_F(PosixPlatform, RefusesToWriteReadOnlyFilesAndToOpenNonFiles)
{
    tree.Write("ro.ini", "keep");
    chmod((tree / "ro.ini").c_str(), 0444);
    ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0666), 0);
    std::filesystem::create_directory(tree / "dir");
    HFILE handle = 0;
    struct OpenCase {
        std::string name;
        USHORT flags;
        USHORT mode;
        USHORT code;
    };
    const OpenCase cases[] = {
        {"RO.INI", Replace, Write, ERROR_ACCESS_DENIED}, // also for root
        {"RO.INI", OpenExisting, Write, ERROR_ACCESS_DENIED},
        {"FIFO", OpenExisting, Read, ERROR_ACCESS_DENIED}, // and it must not block
        {"FIFO", Replace, Write, ERROR_ACCESS_DENIED},
        {"DIR", OpenExisting, Read, ERROR_ACCESS_DENIED},
        {"DIR", Replace, Write, ERROR_ACCESS_DENIED},
        {"RO.INI", OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS, Write,
         ERROR_OPEN_FAILED},
        {"RO.INI", 0x0003, Read, ERROR_INVALID_PARAMETER},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Open(root + "\\" + c.name, c.flags, c.mode, handle), c.code);
    }
    EXPECT_EQ(tree.Read("ro.ini"), "keep");
    EXPECT_EQ(ReadThrough(root + "\\RO.INI"), "keep");

    ASSERT_EQ(Open(root + "\\RO.INI", OpenExisting, Read, handle), NO_ERROR);
    USHORT count = 0;
    FILESTATUS status{};
    EXPECT_EQ(DosWrite(handle, "x", 1, &count), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosSetFileInfo(handle, FIL_STANDARD, &status, sizeof status), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosQFileInfo(handle, FIL_STANDARD, &status, sizeof status), NO_ERROR);
    EXPECT_EQ(status.attrFile & FILE_READONLY, FILE_READONLY);
    EXPECT_EQ(status.cbFile, 4U);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(DosClose(handle), ERROR_INVALID_HANDLE);
}

TEST_F(PosixPlatform, NeverReplacesAFileThatItIsReading)
{
    tree.Write("a", "source");
    tree.Write("other", "source");
    std::filesystem::create_hard_link(tree / "a", tree / "b");
    std::filesystem::create_symlink("a", tree / "link");
    HFILE reading = 0;
    HFILE writing = 0;
    ASSERT_EQ(Open(root + "\\A", OpenExisting, Read, reading), NO_ERROR);
    for (const char* name : {"A", "B", "LINK"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Open(root + "\\" + name, Replace, Write, writing), ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(tree.Read("a"), "source");
    // Another file with the same bytes is another file; and one opened as
    // it exists is not cut.
    ASSERT_EQ(Open(root + "\\OTHER", Replace, Write, writing), NO_ERROR);
    EXPECT_EQ(DosClose(writing), NO_ERROR);
    ASSERT_EQ(Open(root + "\\B", OpenExisting, Write, writing), NO_ERROR);
    EXPECT_EQ(DosClose(writing), NO_ERROR);
    EXPECT_EQ(DosClose(reading), NO_ERROR);
    // Once closed, it is an ordinary target again: the name is replaced,
    // and the other name of the old file keeps its bytes.
    ASSERT_EQ(Open(root + "\\B", Replace, Write, writing), NO_ERROR);
    EXPECT_EQ(DosClose(writing), NO_ERROR);
    EXPECT_EQ(tree.Read("b"), "");
    EXPECT_EQ(tree.Read("a"), "source");
}

TEST_F(PosixPlatform, StampsSetOnAnOpenFileOutlastItsWritesAndClose)
{
    tree.Write("source", "data");
    tree.Write("target", "old");
    host::Stamps old = {host::LocalTime(1999, 12, 31, 23, 59, 59, 900000000),
                        host::LocalTime(1994, 6, 15, 8, 30, 17, 500000000)};
    host::SetStamps(tree / "source", old);

    HFILE source = 0;
    HFILE target = 0;
    FILESTATUS status{};
    ASSERT_EQ(Open(root + "\\SOURCE", OpenExisting, Read, source), NO_ERROR);
    ASSERT_EQ(DosQFileInfo(source, FIL_STANDARD, &status, sizeof status), NO_ERROR);
    EXPECT_EQ(status.fdateLastWrite, (14 << 9) | (6 << 5) | 15);
    EXPECT_EQ(status.ftimeLastWrite, (8 << 11) | (30 << 5) | 8);
    EXPECT_EQ(status.fdateLastAccess, (19 << 9) | (12 << 5) | 31);
    EXPECT_EQ(status.ftimeLastAccess, (23 << 11) | (59 << 5) | 29);
    EXPECT_EQ(DosClose(source), NO_ERROR);

    ASSERT_EQ(Open(root + "\\TARGET", Replace, Write, target), NO_ERROR);
    EXPECT_EQ(DosSetFileInfo(target, FIL_STANDARD, &status, sizeof status), NO_ERROR);
    USHORT put = 0;
    EXPECT_EQ(DosWrite(target, "data", 4, &put), NO_ERROR);
    EXPECT_EQ(put, 4);
    EXPECT_EQ(DosClose(target), NO_ERROR);
    host::Stamps now = host::StampsOf(tree / "target");
    EXPECT_EQ(host::Nanoseconds(now.write), host::Nanoseconds(host::ToTwoSeconds(old.write)));
    EXPECT_EQ(host::Nanoseconds(now.access), host::Nanoseconds(host::ToTwoSeconds(old.access)));

    // All-zero stamps leave the file's own; a stamp naming no real moment
    // is refused.
    FILESTATUS zero{};
    FILESTATUS bad = status;
    bad.fdateLastWrite = (14 << 9) | (13 << 5) | 1;
    ASSERT_EQ(Open(root + "\\TARGET", OpenExisting, Write, target), NO_ERROR);
    EXPECT_EQ(DosSetFileInfo(target, FIL_STANDARD, &zero, sizeof zero), NO_ERROR);
    EXPECT_EQ(DosSetFileInfo(target, FIL_STANDARD, &bad, sizeof bad), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(target), NO_ERROR);
    EXPECT_EQ(host::Nanoseconds(host::StampsOf(tree / "target").write),
              host::Nanoseconds(now.write));
}

// Each handle's query describes its own file as it stands: a read-only
// one in a slot that another file held before, before and after a read,
// and a written one with the bytes written since its open.
TEST_F(PosixPlatform, FileInfoDescribesTheFileOfItsOwnHandle)
{
    tree.Write("first", std::string(1000, 'f'));
    tree.Write("second", std::string(10, 's'));
    tree.Write("target", std::string(50, 't'));
    host::SetStamps(tree / "first", {host::LocalTime(2001, 2, 3, 4, 5, 6, 0),
                                     host::LocalTime(2001, 2, 3, 4, 5, 6, 0)});
    host::SetStamps(tree / "second", {host::LocalTime(1995, 7, 8, 9, 10, 12, 0),
                                      host::LocalTime(1995, 7, 8, 9, 10, 12, 0)});
    auto query = [](HFILE handle) {
        FILESTATUS status{};
        EXPECT_EQ(DosQFileInfo(handle, FIL_STANDARD, &status, sizeof status), NO_ERROR);
        return status;
    };
    HFILE handle = 0;
    ASSERT_EQ(Open(root + "\\FIRST", OpenExisting, Read, handle), NO_ERROR);
    EXPECT_EQ(query(handle).cbFile, 1000U);
    EXPECT_EQ(DosClose(handle), NO_ERROR);

    ASSERT_EQ(Open(root + "\\SECOND", OpenExisting, Read, handle), NO_ERROR);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before a read" : "after a read");
        FILESTATUS status = query(handle);
        EXPECT_EQ(status.cbFile, 10U);
        EXPECT_EQ(status.fdateLastWrite, (15 << 9) | (7 << 5) | 8);
        EXPECT_EQ(status.ftimeLastWrite, (9 << 11) | (10 << 5) | 6);
        char buffer[16];
        USHORT got = 0;
        EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &got), NO_ERROR);
    }
    EXPECT_EQ(DosClose(handle), NO_ERROR);

    ASSERT_EQ(Open(root + "\\TARGET", OpenExisting, Write, handle), NO_ERROR);
    const std::string longer(300, 'n');
    USHORT put = 0;
    EXPECT_EQ(DosWrite(handle, longer.data(), static_cast<USHORT>(longer.size()), &put), NO_ERROR);
    EXPECT_EQ(query(handle).cbFile, 300U);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
}

TEST_F(PosixPlatform, StampsBefore1980AreHeldAsItsFirstDay)
{
    tree.Write("old", "");
    host::SetStamps(tree / "old", {{0, 0}, {0, 0}});
    HFILE handle = 0;
    FILESTATUS status{};
    ASSERT_EQ(Open(root + "\\OLD", OpenExisting, Read, handle), NO_ERROR);
    EXPECT_EQ(DosQFileInfo(handle, FIL_STANDARD, &status, sizeof status), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    EXPECT_EQ(status.fdateLastWrite, (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(status.ftimeLastWrite, 0);
}

} // namespace

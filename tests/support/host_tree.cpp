// SPDX-License-Identifier: MIT
#include "tests/support/host_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace host {

// Gives tests a scratch folder, chosen file stamps and a way to start programs. Tree owns a folder
// from its constructor to its destructor, and its file methods take paths relative to it.
// WriteInstallation writes through a Tree and stamps a file only after writing it, as writing
// changes the stamps. Spawn starts a child with its output on a pipe and leaves the reading and
// waiting to OutputAndStatus.
Tree::Tree()
{
    std::string pattern = (fs::temp_directory_path() / "zv-test-XXXXXX").string();
    // mkdtemp fills in the six X within pattern itself, so the folder's name is read back from it.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
}

Tree::~Tree()
{
    // Errors are dropped here, since an exception leaving a destructor would end the test run.
    std::error_code ignored;
    // Read-only files and folders made by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(root_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

void Tree::Write(const std::string& relative, const std::string& data) const
{
    // An absolute path would replace root_ here, so relative must not begin with a slash.
    fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::string Tree::Read(const std::string& relative) const
{
    // A missing file reads as empty text; Exists tells the two apart.
    std::ifstream in(root_ / relative, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

bool Tree::Exists(const std::string& relative) const
{
    return fs::exists(root_ / relative);
}

std::vector<std::string> Tree::List(const std::string& relative) const
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_ / relative))
        names.push_back(entry.path().filename().string());
    // The iterator promises no order. The sort compares bytes, so GDI.EXE comes before dos.
    std::sort(names.begin(), names.end());
    return names;
}

Stamps StampsOf(const fs::path& file)
{
    struct stat status {};
    if (stat(file.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + file.string());
    return {status.st_atim, status.st_mtim};
}

void SetStamps(const fs::path& file, const Stamps& stamps)
{
    timespec times[2] = {stamps.access, stamps.write};
    if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot stamp " + file.string());
}

timespec LocalTime(int year, int month, int day, int hour, int minute, int second, long nanoseconds)
{
    tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether daylight saving time applies on that date.
    local.tm_isdst = -1;
    return {mktime(&local), nanoseconds};
}

timespec ToTwoSeconds(timespec time)
{
    tm local{};
    localtime_r(&time.tv_sec, &local);
    // Odd seconds go down by one, 9 to 8, and the nanoseconds are dropped.
    return {time.tv_sec - local.tm_sec % 2, 0};
}

long long Nanoseconds(const timespec& time)
{
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

void WriteInstallation(const Tree& tree, const std::string& dir)
{
    tree.Write(dir + "/SYSTEM.INI", IniInDos);
    // Odd seconds and a fraction make rounding visible: ToTwoSeconds would turn the write time's 9
    // into 8.
    SetStamps(tree / (dir + "/SYSTEM.INI"),
              {LocalTime(2001, 2, 3, 4, 5, 7, 250000000), LocalTime(2001, 2, 3, 4, 5, 9, 0)});
    struct ModeFile {
        const char* stored;
        const char* content;
    };
    const ModeFile files[] = {
        {"DOS/gdi.exe", "DOS gdi.exe"},     {"DOS/user.exe", "DOS user.exe"},
        {"DOS/mouse.drv", "DOS mouse.drv"}, {"OS2/GDI.EXE", "OS2 gdi.exe"},
        {"OS2/user.exe", "OS2 user.exe"},   {"OS2/MOUSE.DRV", "OS2 mouse.drv"},
    };
    // Gives each mode file its own date: DOS/gdi.exe is written on 1 April, OS2/MOUSE.DRV on 6
    // April.
    int day = 1;
    for (const ModeFile& file : files) {
        std::string path = dir + "/system/" + file.stored;
        tree.Write(path, file.content);
        SetStamps(tree / path,
                  {LocalTime(1995, 5, day, 10, 11, 13, 0), LocalTime(1994, 4, day, 9, 8, 7, 0)});
        ++day;
    }
    tree.Write(dir + "/system/GDI.EXE", "DOS gdi.exe");
    tree.Write(dir + "/system/user.exe", "DOS user.exe");
}

// The texts as a null-ended table of pointers, for execve.
static std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    // The pointers lead into texts, which must outlive the table and stay unchanged. An empty list
    // gives just the null.
    std::vector<char*> table;
    table.reserve(texts.size() + 1);
    for (std::string& text : texts)
        table.push_back(text.data());
    table.push_back(nullptr);
    return table;
}

std::string WithCrLf(const std::string& text)
{
    std::string lines;
    for (char c : text) {
        // A CR LF already in the text would become CR CR LF, so the input should have bare line
        // feeds.
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    return lines;
}

RunResult Spawn(const std::string& executable, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, const fs::path& cwd)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> texts = arguments;
    std::vector<std::string> settings = environment;
    // Both tables are built before fork: in the child of a process with several threads,
    // allocating memory could deadlock.
    std::vector<char*> argv = Pointers(texts);
    std::vector<char*> envp = Pointers(settings);

    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        // Nothing else of this process: another thread's files (an image
        // being copied) would be open for writing in the program.
        closefrom(STDERR_FILENO + 1);
        // The folder changes first, so a relative executable is looked up from cwd. _exit keeps
        // the child from running the test's exit handlers or flushing its copied buffers.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(executable.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While this process held the write end open, the read loop would never see the end.
    close(pipeFds[1]);
    return OutputAndStatus(child, pipeFds[0]);
}

RunResult OutputAndStatus(pid_t child, int output)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(output, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(output);
    int status = 0;
    // Waiting comes after reading: a child with more output than the pipe holds would block, and
    // neither side would go on.
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

} // namespace host

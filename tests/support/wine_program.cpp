// SPDX-License-Identifier: MIT
// The Windows program under Wine, as the runners that start it share it:
// build/windows/zorvelin.exe in the prefix that the test run starts once.
//
// Wine itself always puts the executable's full path first on a program's
// command line, so the program is started through wine_start.exe, which
// hands it exactly the command line a test gives. The scratch folders lie
// outside the prefix, where Wine shows them on drive Z:.
//
// Wine now and then fails to start a program at all, and then ends with a
// status of its own. wine_start.exe marks a start that the system made, so
// a start without the mark is Wine's failure, not the program's: it is
// tried once more, and said so in the test's output.
#include "tests/support/wine_program.h"
#include "tools/quote_argument.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace host {

namespace {

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return std::string(name) + "=" + (value != nullptr ? value : "");
}

} // namespace

fs::path Program()
{
    return ZORVELIN_PROGRAM;
}

std::string ProgramFileName()
{
    return "zorvelin.exe";
}

std::string NativePath(const fs::path& file)
{
    std::string path = "Z:" + fs::absolute(file).string();
    for (char& c : path)
        c = c == '/' ? '\\' : c;
    return path;
}

std::string ImageName(const fs::path& image)
{
    std::string name = NativePath(image);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string Lines(const std::string& text)
{
    return WithCrLf(text);
}

namespace {

// An empty file of its own in the temporary folder, removed with it.
class StartMark {
  public:
    StartMark()
    {
        std::string pattern = (fs::temp_directory_path() / "zv-wine-start-XXXXXX").string();
        int fd = mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        close(fd);
        path_ = pattern;
    }
    ~StartMark()
    {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    StartMark(const StartMark&) = delete;
    StartMark& operator=(const StartMark&) = delete;

    const fs::path& Path() const
    {
        return path_;
    }
    bool Made() const
    {
        std::error_code ignored;
        return fs::file_size(path_, ignored) > 0 && !ignored;
    }

  private:
    fs::path path_;
};

RunResult StartOnce(const std::vector<std::string>& arguments, const fs::path& cwd,
                    const std::optional<std::string>& mode, const fs::path& executable,
                    bool* started)
{
    StartMark mark;
    std::string line = JoinCommandLine(arguments);
    std::vector<std::string> environment = {
        Variable("PATH"),
        Variable("HOME"),
        "WINEPREFIX=" ZORVELIN_WINE_PREFIX,
        "WINEDEBUG=-all",
        "ZORVELIN_START_PROGRAM=" + NativePath(executable.empty() ? Program() : executable),
        "ZORVELIN_START_LINE=" + line,
        "ZORVELIN_START_MARK=" + NativePath(mark.Path()),
    };
    if (mode)
        environment.push_back("ZORVELIN_MODE=" + *mode);
    RunResult result = Spawn(ZORVELIN_WINE, {"wine", ZORVELIN_WINE_START}, environment, cwd);
    *started = mark.Made();
    return result;
}

} // namespace

RunResult RunOnWine(const std::vector<std::string>& arguments, const fs::path& cwd,
                    const std::optional<std::string>& mode, const fs::path& executable)
{
    bool started = false;
    RunResult result = StartOnce(arguments, cwd, mode, executable, &started);
    if (started)
        return result;
    std::printf(
        "Wine did not start the program (status %d, output \"%s\"): starting it once more\n",
        result.status, result.output.c_str());
    result = StartOnce(arguments, cwd, mode, executable, &started);
    result.starts = 2;
    if (!started)
        std::printf("Wine did not start the program again (status %d)\n", result.status);
    std::fflush(stdout);
    return result;
}

} // namespace host

// The end-to-end tests' runner for Windows: build/windows/zorvelin.exe
// under Wine, in the prefix that the test run starts once.
//
// Wine itself always puts the executable's full path first on a program's
// command line, so the program is started through wine_start.exe, which
// hands it exactly the command line a test gives. The scratch folders lie
// outside the prefix, where Wine shows them on drive Z:.
#include "tests/host_tree.h"
#include "tools/quote_argument.h"

#include <cstdlib>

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

std::string Lines(const std::string& text)
{
    return WithCrLf(text);
}

RunResult RunProgram(const std::vector<std::string>& arguments, const fs::path& cwd,
                     const std::optional<std::string>& mode, const fs::path& executable)
{
    std::string line = JoinCommandLine(arguments);
    std::vector<std::string> environment = {
        Variable("PATH"),
        Variable("HOME"),
        "WINEPREFIX=" ZORVELIN_WINE_PREFIX,
        "WINEDEBUG=-all",
        "ZORVELIN_START_PROGRAM=" + NativePath(executable.empty() ? Program() : executable),
        "ZORVELIN_START_LINE=" + line,
    };
    if (mode)
        environment.push_back("ZORVELIN_MODE=" + *mode);
    return Spawn(ZORVELIN_WINE, {"wine", ZORVELIN_WINE_START}, environment, cwd);
}

} // namespace host

// SPDX-License-Identifier: MIT
// The end-to-end tests' runner for OS/2: build/os2/ZORVELIN.EXE under
// build/os2run, which starts it as OS/2 does and serves its system calls
// through this host's platform layer, so paths are this host's.
//
// OS/2 hands a program its name as the starting process gave it, apart
// from the argument string: the name goes to the runner's --name, an empty
// one too when a test starts the program with no arguments at all, which
// OS/2 cannot do.
#include "tests/support/host_tree.h"

namespace fs = std::filesystem;

namespace host {

fs::path Program()
{
    return ZORVELIN_PROGRAM;
}

bool Can(Capability /*capability*/)
{
    return true;
}

std::string ProgramFileName()
{
    return "ZORVELIN.EXE";
}

std::string NativePath(const fs::path& file)
{
    return file.string();
}

std::string Lines(const std::string& text)
{
    return WithCrLf(text);
}

RunResult RunProgram(const std::vector<std::string>& arguments, const fs::path& cwd,
                     const std::optional<std::string>& mode, const fs::path& executable)
{
    std::vector<std::string> command = {"os2run", "--name", arguments.empty() ? "" : arguments[0],
                                        (executable.empty() ? Program() : executable).string()};
    if (!arguments.empty())
        command.insert(command.end(), arguments.begin() + 1, arguments.end());
    std::vector<std::string> environment;
    if (mode)
        environment.push_back("ZORVELIN_MODE=" + *mode);
    return Spawn(ZORVELIN_OS2RUN, command, environment, cwd);
}

} // namespace host

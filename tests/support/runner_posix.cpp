// SPDX-License-Identifier: MIT
// The end-to-end tests' runner for this host: build/zorvelin, started
// directly, with nothing in its environment but ZORVELIN_MODE.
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
    return "zorvelin";
}

std::string NativePath(const fs::path& file)
{
    return file.string();
}

std::string ImageName(const fs::path& image)
{
    return NativePath(image);
}

std::string Lines(const std::string& text)
{
    return text;
}

RunResult RunProgram(const std::vector<std::string>& arguments, const fs::path& cwd,
                     const std::optional<std::string>& mode, const fs::path& executable)
{
    std::vector<std::string> environment;
    if (mode)
        environment.push_back("ZORVELIN_MODE=" + *mode);
    return Spawn(executable.empty() ? Program().string() : executable.string(), arguments,
                 environment, cwd);
}

} // namespace host

// SPDX-License-Identifier: MIT
// The end-to-end tests' runner for Windows: build/windows/zorvelin.exe
// under Wine (wine_program.cpp), on the case's own folder.
#include "tests/support/wine_program.h"

namespace fs = std::filesystem;

namespace host {

// The Windows program has no qemu-nbd to serve other formats through, and
// Wine shows it a link's target in place of the link.
bool Can(Capability capability)
{
    // The session's server starts the program, without the test's limits.
    // The session's server starts the program, without the test's limits.
    return capability != Capability::ServedImages && capability != Capability::LinksSeen &&
           capability != Capability::ChildProcess;
}

RunResult RunProgram(const std::vector<std::string>& arguments, const fs::path& cwd,
                     const std::optional<std::string>& mode, const fs::path& executable)
{
    return RunOnWine(arguments, cwd, mode, executable);
}

} // namespace host

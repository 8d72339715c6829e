// SPDX-License-Identifier: MIT
// The Windows program under Wine (wine_program.cpp), for the runners that
// start it: runner_wine.cpp on the case's folder, runner_image.cpp on the
// folder made into a disk image. It gives the host's forms
// (host::Program, ProgramFileName, NativePath, ImageName, Lines) and this
// start.
#ifndef ZORVELIN_WINE_PROGRAM_H
#define ZORVELIN_WINE_PROGRAM_H

#include "tests/support/host_tree.h"

namespace host {

// Starts the program under Wine as RunProgram does, once more if Wine
// failed to start it.
RunResult RunOnWine(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
                    const std::optional<std::string>& mode,
                    const std::filesystem::path& executable);

} // namespace host

#endif

// SPDX-License-Identifier: MIT
// The mode-file paths over arbitrary SYSTEM.INI paths: the first input byte
// picks the machine mode (low bit) and where "SYSTEM.INI" goes into the
// rest, which is cut at its first NUL and to 117 bytes, so the path is one
// that INI location can leave: at most 127 characters, with ".INI" in it.
// Each source that the copy can name exists; each copy must then go from
// the path the rules give to the one they give, or be reported as too
// long. A write past IniPath or TargetPath stops the run (ASan's guard
// zones around the switcher's buffers).
#include "switcher/switcher.h"
#include "tests/support/fake_platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "mode paths: %s\n", what);
        std::abort();
    }
}

void Copy()
{
    CopyModeFiles();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return -1;
    const BYTE mode = data[0] & 1;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    rest = rest.substr(0, std::min<std::size_t>(std::strlen(rest.c_str()), 117));
    const std::size_t insert = (data[0] >> 1) % (rest.size() + 1);
    const std::string path = rest.substr(0, insert) + "SYSTEM.INI" + rest.substr(insert);

    const std::string directory = path.substr(0, path.find(".INI"));
    const std::string sourceDirectory = directory + (mode != 0 ? "\\OS2\\" : "\\DOS\\");
    fake::Platform platform;
    for (const char* name : {"gdi.exe", "user.exe", "mouse.drv"})
        platform.files[sourceDirectory + name].data = name;

    std::memcpy(IniPath, path.c_str(), path.size() + 1);
    MachineMode = mode;
    Check(fake::RunPhase(platform, Copy) == -1, "the copies ended the run");
    Check(fake::OpenHandles() == 0, "a handle left open");

    std::string expectedOutput;
    for (const char* name : {"gdi.exe", "user.exe", "mouse.drv"}) {
        const std::string source = sourceDirectory + name;
        const std::string target = directory + "\\" + name;
        if (source.size() > 127) {
            expectedOutput += source + ": path too long\n";
            Check(platform.files.count(target) == 0, "a copy of a path too long");
        } else {
            Check(platform.files.count(target) == 1 && platform.files[target].data == name,
                  "a copy missing");
        }
    }
    Check(platform.output == expectedOutput, "the reports");
    return 0;
}

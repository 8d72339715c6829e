// SPDX-License-Identifier: MIT
// INI location over arbitrary argument vectors: the input split at NUL
// bytes gives the arguments, argument 0 first (none at all for an empty
// input). IniPath starts out without a NUL in it; after the call it must
// hold one within its 128 bytes, and the path must be the one the naming
// rules give. A write past IniPath stops the run (ASan's guard zones around
// the switcher's buffers).
#include "switcher/switcher.h"
#include "tests/support/fake_platform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<char*> pointers;

void Locate()
{
    LocateIni(static_cast<int>(pointers.size()) - 1, pointers.data());
}

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "locate ini: %s\n", what);
        std::abort();
    }
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}

// The path the rules give, or "" when the run must end.
std::string Expected(const std::vector<std::string>& arguments)
{
    if (arguments.size() == 1) {
        std::string path = Upper(arguments[0]);
        std::size_t name = path.find("ZORVELIN");
        if (path.size() > 127 || name == std::string::npos || name + 10 > 127)
            return "";
        return path.substr(0, name) + "SYSTEM.INI";
    }
    if (arguments.size() == 2) {
        std::string path = Upper(arguments[1]);
        return path.size() <= 127 && path.find("SYSTEM.INI") != std::string::npos ? path : "";
    }
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < size;) {
        const char* begin = reinterpret_cast<const char*>(data) + at;
        std::size_t length = strnlen(begin, size - at);
        arguments.emplace_back(begin, length);
        at += length + 1;
    }
    // Copies of their own, each just its size, so a read past one is seen.
    std::vector<std::vector<char>> texts;
    pointers.clear();
    for (const std::string& argument : arguments)
        texts.emplace_back(argument.c_str(), argument.c_str() + argument.size() + 1);
    for (std::vector<char>& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);

    std::memset(IniPath, 0xA5, PathCapacity);
    fake::Platform platform;
    int status = fake::RunPhase(platform, Locate);
    const std::string expected = Expected(arguments);

    if (status == -1) {
        Check(std::memchr(IniPath, '\0', PathCapacity) != nullptr, "IniPath without its NUL");
        Check(IniPath == expected, "the wrong path");
    } else {
        Check(status == 1 && expected.empty(), "ended where a path was due");
        Check(!platform.output.empty(), "ended without a word");
    }
    Check(platform.calls.empty(), "a file call");
    return 0;
}

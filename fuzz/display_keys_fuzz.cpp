// SPDX-License-Identifier: MIT
// The key switch over arbitrary INI texts: the first input byte picks the
// machine mode (its low bit), the rest is the text, 0 to 16,384 bytes with
// NUL bytes anywhere. The TransferBuffer past the text is poisoned, so any
// read or write beyond the text stops the run; the outcome, the message
// and the edited text must be what the table below says.
//
// The quick search under the switch is compared with a plain one that tries
// every offset, for the program's own patterns and for patterns cut from
// the text (the rest of the first input byte picks their length), from
// several starts and lengths.
#include "switcher/switcher.h"
#include "switcher/text.h"
#include "tests/support/fake_platform.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const std::string Path = "C:\\ENV\\SYSTEM.INI";

// What the display-key switch does, stated on its own.
struct Expected {
    int status; // 1 when the switch ends the run, -1 when it returns
    int outcome;
    std::string output;
    std::string ini;
};

// One row of the display-key switch table: the suffix offset whose "o"
// marks the parked key, the mode that switches, the outcomes and messages,
// and the bytes written into the parked and the other key.
struct Row {
    std::size_t offset;
    BYTE mode;
    int set;
    const char* setFor; // "Setting <path> for <setFor>"
    int already;
    const char* alreadyIn; // "TALVORA already in <alreadyIn> mode"
    const char* parkedBytes;
    std::size_t parkedFrom;
    const char* otherBytes;
    std::size_t otherFrom;
};

const Row Table[] = {
    {8, 1, SetForOs2, "OS/2", AlreadyDos, "DOS", "drv", 8, "os", 9},
    {9, 0, SetForDos, "DOS", AlreadyOs2, "OS/2", "rv", 9, "os2", 8},
};

Expected Reference(const std::string& ini, BYTE mode)
{
    // The keys are searched for up to the first NUL byte; their suffix
    // bytes count wherever they lie inside the text.
    std::string_view text(ini.data(), std::min(ini.size(), std::strlen(ini.c_str())));
    Expected e{-1, NoParkedKey, "", ini};
    std::size_t a = text.find("display.");
    if (a == std::string_view::npos)
        return {1, -1, "No display driver found\n", ini};
    std::size_t b = text.find("display.", a + 1);
    if (b == std::string_view::npos)
        return {1, -1, "Only one display driver found\n", ini};

    auto at = [&](std::size_t key, std::size_t offset) {
        std::size_t i = key + offset;
        return i < ini.size() ? ini[i] : '\0';
    };
    auto put = [&](std::size_t key, std::size_t offset, char c) {
        std::size_t i = key + offset;
        if (i < e.ini.size())
            e.ini[i] = c;
    };
    // The table: the first row whose offset holds "o" in either key
    // decides. In its mode the parked key becomes display.drv and the other
    // key is parked under its system; in any other mode nothing changes.
    for (const Row& row : Table) {
        if (at(a, row.offset) != 'o' && at(b, row.offset) != 'o')
            continue;
        if (mode != row.mode)
            return {-1, row.already, std::string("TALVORA already in ") + row.alreadyIn + " mode\n",
                    ini};
        std::size_t parked = at(a, row.offset) == 'o' ? a : b;
        std::size_t other = parked == a ? b : a;
        for (std::size_t i = 0; row.parkedBytes[i] != '\0'; ++i)
            put(parked, row.parkedFrom + i, row.parkedBytes[i]);
        for (std::size_t i = 0; row.otherBytes[i] != '\0'; ++i)
            put(other, row.otherFrom + i, row.otherBytes[i]);
        e.outcome = row.set;
        e.output = "Setting " + Path + " for " + row.setFor + "\n";
        return e;
    }
    return e;
}

// The search stated plainly: the first occurrence at or after start in the
// bytes before the first NUL, where an empty pattern stands at every byte.
int PlainFind(const char* bytes, USHORT length, USHORT start, const std::string& pattern)
{
    std::string_view text(bytes, length);
    text = text.substr(0, text.find('\0'));
    std::size_t at = text.find(pattern, start);
    if (pattern.empty())
        at = start < text.size() ? start : std::string_view::npos;
    return at == std::string_view::npos ? NotFound : static_cast<int>(at);
}

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "display keys: %s\n", what);
        std::abort();
    }
}

// The text must be in the TransferBuffer, poisoned past its end.
void CompareSearches(USHORT size, std::size_t cut)
{
    const char* ini = TransferBuffer;
    std::string patterns[] = {"display.", ".INI", "ZORVELIN", "SYSTEM.INI", "d", "", "", ""};
    // Cut from the text's end, its middle and its start: often found, and
    // found in the last bytes.
    std::size_t length = std::min<std::size_t>(cut, size);
    patterns[5].assign(ini + size - length, length);
    patterns[6].assign(ini + (size - length) / 2, length);
    patterns[7].assign(ini, length);
    for (std::string& pattern : patterns)
        pattern.resize(std::strlen(pattern.c_str())); // a pattern ends at its NUL
    const int first = PlainFind(ini, size, 0, "display.");
    const USHORT starts[] = {0,
                             1,
                             static_cast<USHORT>(first + 1),
                             static_cast<USHORT>(size / 3),
                             static_cast<USHORT>(size > 8 ? size - 8 : 0),
                             size};
    const USHORT lengths[] = {size, static_cast<USHORT>(size / 2),
                              static_cast<USHORT>(size > 0 ? size - 1 : 0)};
    for (const std::string& pattern : patterns) {
        for (USHORT start : starts) {
            for (USHORT bytes : lengths) {
                Check(FindInBytes(ini, bytes, start, pattern.c_str()) ==
                          PlainFind(ini, bytes, start, pattern),
                      "the quick search and the plain one differ");
            }
        }
    }
}

int outcome;

void Switch()
{
    outcome = SwitchDisplayKeys();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size - 1 > TransferCapacity)
        return -1;
    const BYTE mode = data[0] & 1;
    const std::string ini(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Expected expected = Reference(ini, mode);

    std::memcpy(TransferBuffer, ini.data(), ini.size());
    IniTextLength = static_cast<USHORT>(ini.size());
    std::memcpy(IniPath, Path.c_str(), Path.size() + 1);
    MachineMode = mode;
    outcome = -1;
    fake::Platform platform;
    ASAN_POISON_MEMORY_REGION(TransferBuffer + ini.size(), TransferCapacity - ini.size());
    CompareSearches(static_cast<USHORT>(ini.size()), data[0] >> 1 & 0x0F);
    int status = fake::RunPhase(platform, Switch);
    ASAN_UNPOISON_MEMORY_REGION(TransferBuffer + ini.size(), TransferCapacity - ini.size());

    Check(status == expected.status, "status");
    Check(platform.output == expected.output, "message");
    if (status == -1) {
        Check(outcome == expected.outcome, "outcome");
    }
    Check(std::memcmp(TransferBuffer, expected.ini.data(), ini.size()) == 0, "edited text");
    std::size_t changed = 0;
    for (std::size_t i = 0; i < ini.size(); ++i)
        changed += TransferBuffer[i] != ini[i] ? 1 : 0;
    Check(changed <= 5, "more than five bytes changed");
    Check(platform.calls.empty(), "a file call");

    // Undone, the text is the file's again, and the head that held the
    // changes reaches past the last changed byte.
    std::size_t last = 0;
    for (std::size_t i = 0; i < ini.size(); ++i)
        last = TransferBuffer[i] != ini[i] ? i + 1 : last;
    std::size_t head = UndoKeySwitch();
    Check(std::memcmp(TransferBuffer, ini.data(), ini.size()) == 0, "undone text");
    Check(head >= last && head <= ini.size(), "undone head");
    Check(UndoKeySwitch() == 0, "undone twice");
    return 0;
}

// SPDX-License-Identifier: MIT
// The key decision and exchange, as a table of INI texts and machine modes.
#include "switcher/switcher.h"
#include "tests/support/fake_platform.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::string_literals;

// Marks a row whose run must end the phase with status 1; such a row has no outcome to compare.
constexpr int Fatal = -1;

struct KeyCase {
    const char* name;
    std::string text;
    // 0 is a machine running DOS, 1 one running OS/2.
    BYTE mode;
    int outcome; // a SwitchOutcome, or Fatal
    // Must be as long as text: the test compares the two byte by byte from the end, using text's
    // length for both.
    std::string after;
    std::string output;
};

// The suffixes drv, os2 and dos are all three letters long, so exchanging them never changes the
// text's length.
const std::string Drv = "display.drv=vga.drv\r\n";
const std::string Os2 = "display.os2=os2vga.drv\r\n";
const std::string Dos = "display.dos=vga.drv\r\n";
// The path in these two lines has to match the one each row puts into IniPath.
const std::string ForOs2 = "Setting C:\\ENV\\SYSTEM.INI for OS/2\n";
const std::string ForDos = "Setting C:\\ENV\\SYSTEM.INI for DOS\n";
const std::string InDos = "TALVORA already in DOS mode\n";
const std::string InOs2 = "TALVORA already in OS/2 mode\n";

// At namespace scope so that the lambdas can set it without a capture. After a fatal run it may
// still hold the value of an earlier one.
SwitchOutcome outcome;

TEST(SwitchDisplayKeys, DecidesAndExchangesFromTheFirstTwoKeys)
{
    const std::string os2Active = "display.dos=vga.drv\r\ndisplay.drv=os2vga.drv\r\n";
    // A parked os2 key means that the DOS driver is active: mode 1 exchanges the keys, mode 0
    // reports DOS as already set. A parked dos key works the other way round. With both present
    // os2 decides, so mode 0 leaves the text alone although a dos key is there. NoParkedKey
    // changes nothing and prints nothing.
    const KeyCase cases[] = {
        {"to OS/2", "[boot]\r\n" + Drv + "x=1\r\n" + Os2, 1, SetForOs2,
         "[boot]\r\n" + Dos + "x=1\r\ndisplay.drv=os2vga.drv\r\n", ForOs2},
        {"back to DOS", os2Active, 0, SetForDos, Drv + Os2, ForDos},
        {"parked first, to OS/2", Os2 + Drv, 1, SetForOs2,
         "display.drv=os2vga.drv\r\ndisplay.dos=vga.drv\r\n", ForOs2},
        {"parked first, to DOS", Dos + "display.drv=os2vga.drv\r\n", 0, SetForDos,
         "display.drv=vga.drv\r\ndisplay.os2=os2vga.drv\r\n", ForDos},
        {"already DOS", Drv + Os2, 0, AlreadyDos, Drv + Os2, InDos},
        {"already DOS, parked first", Os2 + Drv, 0, AlreadyDos, Os2 + Drv, InDos},
        {"already OS/2", Drv + Dos, 1, AlreadyOs2, Drv + Dos, InOs2},
        {"already OS/2, parked first", Dos + Drv, 1, AlreadyOs2, Dos + Drv, InOs2},
        {"third key never looked at", Drv + Dos + Os2, 0, SetForDos,
         "display.os2=vga.drv\r\ndisplay.drv=vga.drv\r\n" + Os2, ForDos},
        {"os2 and dos: the OS/2 test wins", Os2 + Dos, 1, SetForOs2,
         "display.drv=os2vga.drv\r\n" + Dos, ForOs2},
        {"os2 and dos under DOS", Os2 + Dos, 0, AlreadyDos, Os2 + Dos, InDos},
        // Only bytes 9 and 10 of the other key are written for OS/2.
        {"other key's suffix", "display.xyz=a\n" + Os2, 1, SetForOs2,
         "display.xos=a\ndisplay.drv=os2vga.drv\r\n", ForOs2},
        {"a longer name counts", Drv + "sdisplay.drv=x\n" + Os2, 1, NoParkedKey,
         Drv + "sdisplay.drv=x\n" + Os2, ""},
        {"in a comment", "; display.os2 parks OS/2\n" + Drv, 1, SetForOs2,
         "; display.drv parks OS/2\ndisplay.dos=vga.drv\r\n", ForOs2},
        {"suffix cut by the end", Drv + "display.o", 1, SetForOs2,
         "display.dos=vga.drv\r\ndisplay.d", ForOs2},
        {"no suffix at all", Drv + "display.", 1, NoParkedKey, Drv + "display.", ""},
        {"capitals are not found", "DISPLAY.DRV=vga.drv\r\n", 1, Fatal, "DISPLAY.DRV=vga.drv\r\n",
         "No display driver found\n"},
        {"empty text", "", 1, Fatal, "", "No display driver found\n"},
        {"only one", Drv, 1, Fatal, Drv, "Only one display driver found\n"},
        {"NUL ends the text", Drv + "\0"s + Os2, 1, Fatal, Drv + "\0"s + Os2,
         "Only one display driver found\n"},
        {"overlap is not a second key", "display.display.", 1, NoParkedKey, "display.display.", ""},
    };
    for (const KeyCase& c : cases) {
        // The byte 'o' is chosen because it begins the suffix os2: a search that read past a text
        // ending in "display." would take the stale byte for a parked key.
        SCOPED_TRACE(c.name);
        // Stale bytes past the text must count for nothing.
        std::memset(TransferBuffer, 'o', TransferCapacity);
        // Copies by length, so the row with a NUL inside reaches the buffer whole.
        std::copy(c.text.begin(), c.text.end(), TransferBuffer);
        IniTextLength = static_cast<USHORT>(c.text.size());
        MachineMode = c.mode;
        std::strcpy(IniPath, "C:\\ENV\\SYSTEM.INI");
        fake::Platform platform;
        int status = fake::RunPhase(platform, [] { outcome = SwitchDisplayKeys(); });
        if (c.outcome == Fatal)
            EXPECT_EQ(status, 1);
        else
            EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(platform.output, c.output);
        EXPECT_EQ(std::string(TransferBuffer, IniTextLength), c.after);
        // The byte just past the text is still the filler. In the row ending in "display.o" only
        // the d of drv fits, and the rest must not be written behind it.
        EXPECT_EQ(TransferBuffer[IniTextLength], 'o');
        // Undone, the text is the file's again, up to its last changed byte.
        std::size_t end = c.text.size();
        // Finds the end of the last difference. In the first row the parked key starts at byte 34
        // of 58, its suffix fills bytes 42 to 44, and the last of these changes from 2 to v, so
        // end is 45. Where text and after are equal, end falls to 0.
        while (end > 0 && c.text[end - 1] == c.after[end - 1])
            --end;
        // Called for unswitched and fatal rows too, where it must return 0: nothing of the
        // previous row's exchange may be left to undo.
        EXPECT_EQ(UndoKeySwitch(), end);
        EXPECT_EQ(std::string(TransferBuffer, IniTextLength), c.text);
    }
}

TEST(SwitchDisplayKeys, AFullTextIsSearchedToItsLastByte)
{
    std::string text = Drv;
    // Leaves exactly eight bytes, the length of "display.", so the second key ends on the buffer's
    // last byte.
    text.resize(TransferCapacity - 8, ' ');
    text += "display."; // its suffix would lie past the text
    std::copy(text.begin(), text.end(), TransferBuffer);
    IniTextLength = TransferCapacity;
    MachineMode = 1;
    fake::Platform platform;
    fake::RunPhase(platform, [] { outcome = SwitchDisplayKeys(); });
    EXPECT_EQ(outcome, NoParkedKey);
    EXPECT_EQ(std::string(TransferBuffer, TransferCapacity), text);

    // Spoils the d of the last "display.", which leaves the key at the start as the only one. Text
    // length and mode stay as set above.
    text[text.size() - 8] = 'x'; // now there is only one key
    std::copy(text.begin(), text.end(), TransferBuffer);
    EXPECT_EQ(fake::RunPhase(platform, [] { outcome = SwitchDisplayKeys(); }), 1);
    EXPECT_EQ(platform.output, "Only one display driver found\n");
}

} // namespace

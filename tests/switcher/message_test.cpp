// SPDX-License-Identifier: MIT
// The message formatter and the text helpers, on the host. The formatter
// writes into a bounded buffer followed by canary bytes that must survive.
#include "switcher/message.h"
#include "switcher/text.h"
#include "tests/support/fake_platform.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct FormatCase {
    const char* format;
    const char* text;
    int number;
    // Counts the NUL too: 12 keeps the 11 characters of "Setting SYS", and 1 has room for the NUL
    // alone.
    USHORT capacity;
    const char* expected;
};

TEST(FormatMessage, FormatsWithinCapacityAndNeverPastIt)
{
    // INT_MIN has no positive counterpart in an int, so negating it to get at its digits would
    // overflow. The last row shows that digits are cut like text: 123456 in 4 bytes keeps 123.
    const FormatCase cases[] = {
        {"Can't open %s - %d", "C:\\ENV\\SYSTEM\\gdi.exe", 5, 64,
         "Can't open C:\\ENV\\SYSTEM\\gdi.exe - 5"},
        {"%s: file not found", "SYSTEM.INI", 0, 64, "SYSTEM.INI: file not found"},
        {"%d", nullptr, 0, 16, "0"},
        {"%d", nullptr, -32768, 16, "-32768"},
        {"%d", nullptr, INT_MIN, 16, "-2147483648"},
        {"%d", nullptr, INT_MAX, 16, "2147483647"},
        {"100%% %x %", nullptr, 0, 16, "100% %x %"},
        {"[%s] [%s]", "one", 0, 16, "[one] []"}, // a %s with no text left
        {"Setting %s for OS/2", "SYSTEM.INI", 0, 12, "Setting SYS"},
        {"%s", "abc", 0, 1, ""},
        {"%d", nullptr, 123456, 4, "123"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.format);
        char buffer[64 + 8];
        std::memset(buffer, '#', sizeof buffer);
        USHORT length = FormatMessage(buffer, c.capacity, c.format, c.text, c.number);
        EXPECT_STREQ(buffer, c.expected);
        // The length returned is that of the text kept, without its NUL, not of the whole message.
        EXPECT_EQ(length, std::strlen(c.expected));
        for (std::size_t i = c.capacity; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], '#') << "canary overwritten at " << i;
    }
}

TEST(PrintMessage, PrintsALineLongerThanItsBufferWhole)
{
    fake::Platform platform;
    // Static, so that the lambda below can use it without a capture.
    static std::string path;
    path = std::string(300, 'A') + "\\SYSTEM.INI";
    fake::RunPhase(platform, [] { PrintMessage("%s: path too long", path.c_str()); });
    EXPECT_EQ(platform.output, path + ": path too long\n");

    fake::RunPhase(platform, [] {
        const char* parts[] = {"C:\\ENV\\SYSTEM", "\\OS2\\", "mouse.drv"};
        PrintMessage("%s%s%s: path too long", parts, 3);
    });
    // The output gathers over both phases, so the first line is expected again before the second.
    EXPECT_EQ(platform.output,
              path + ": path too long\nC:\\ENV\\SYSTEM\\OS2\\mouse.drv: path too long\n");
}

TEST(TextHelpers, UppercaseOnlyChangesAsciiLetters)
{
    // 0x60 and 0x7b lie just before 'a' and just after 'z', and 0xe4 is outside ASCII; all three
    // must stay.
    char text[] = "c:\\env\\zorvelin.exe \xe4\x7b\x60";
    UppercaseText(text);
    EXPECT_STREQ(text, "C:\\ENV\\ZORVELIN.EXE \xe4\x7b\x60");
}

TEST(TextHelpers, FindInBytesStopsAtTheLengthAndAtTheFirstNul)
{
    // The first key starts at 3, the NUL is at 14 and the second key at 15. The length leaves out
    // the literal's own final NUL.
    const char bytes[] = "xx display.drv\0display.os2";
    const USHORT all = sizeof bytes - 1;
    EXPECT_EQ(FindInBytes(bytes, all, 0, "display."), 3);
    EXPECT_EQ(FindInBytes(bytes, all, 4, "display."), NotFound); // past the NUL
    EXPECT_EQ(FindInBytes(bytes, 11, 0, "display."), 3);         // wholly within
    EXPECT_EQ(FindInBytes(bytes, 10, 0, "display."), NotFound);  // cut by the length
    // The first match wins: .INI at 6, inside the folder's name, not the one at 18.
    EXPECT_EQ(FindText("C:\\OLD.INIT\\SYSTEM.INI", ".INI"), 6);
    EXPECT_EQ(FindText("SYSTEM.IN", "SYSTEM.INI"), NotFound);
}

// The search passes over a machine word at a time: a key at any offset,
// among near misses, cut by the length or behind a NUL at any distance.
TEST(TextHelpers, FindInBytesAtEveryOffsetAcrossWords)
{
    for (USHORT at = 0; at < 24; ++at) {
        SCOPED_TRACE(at);
        std::string bytes = std::string(at, 'p') + "display." + "display";
        const char* data = bytes.data();
        const auto size = static_cast<USHORT>(bytes.size());
        EXPECT_EQ(FindInBytes(data, size, 0, "display."), at);
        EXPECT_EQ(FindInBytes(data, size, at, "display."), at);
        // From one past the key only the near miss at at + 8 is left, which lacks the dot.
        EXPECT_EQ(FindInBytes(data, size, static_cast<USHORT>(at + 1), "display."), NotFound);
        EXPECT_EQ(FindInBytes(data, static_cast<USHORT>(at + 8), 0, "display."), at);
        EXPECT_EQ(FindInBytes(data, static_cast<USHORT>(at + 7), 0, "display."), NotFound);
        for (USHORT nul = 0; nul < size; ++nul) {
            std::string cut = bytes;
            cut[nul] = '\0';
            // A NUL before or inside the key hides it, one behind it does not: with at 3, a NUL at
            // 10 gives NotFound and one at 11 still gives 3.
            EXPECT_EQ(FindInBytes(cut.data(), size, 0, "display."), nul < at + 8 ? NotFound : at)
                << "NUL at " << nul;
        }
    }
}

TEST(TextHelpers, PlaceTextWritesAllOrNothing)
{
    char buffer[8 + 4];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_TRUE(PlaceText(buffer, 8, 0, "abcdefg")); // 7 and the NUL: exactly full
    EXPECT_STREQ(buffer, "abcdefg");
    // Offset 2, 6 characters and the NUL need 9 bytes, one more than the capacity.
    EXPECT_FALSE(PlaceText(buffer, 8, 2, "cdefgh"));
    // Even an empty text needs a byte for its NUL, and offset 8 is already the end.
    EXPECT_FALSE(PlaceText(buffer, 8, 8, ""));
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(std::string(buffer + 8, 4), "####");
}

} // namespace

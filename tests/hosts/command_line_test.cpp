// SPDX-License-Identifier: MIT
// The command-line splitter: separators, quoting and the backslash rules,
// and that it never writes past its store or its argument table.
#include "platform/command_string/command_line.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& line)
{
    std::vector<char> store(line.size() + 1);
    std::vector<char*> table(line.size() / 2 + 2);
    int count = SplitCommandLine(line.data(), static_cast<unsigned>(line.size()), store.data(),
                                 static_cast<unsigned>(store.size()), table.data(),
                                 static_cast<int>(table.size()));
    EXPECT_GE(count, 0) << line;
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.emplace_back(table[static_cast<size_t>(i)]);
    if (count >= 0) {
        EXPECT_EQ(table[static_cast<size_t>(count)], nullptr) << line;
    }
    return arguments;
}

TEST(SplitCommandLine, SplitsAsTheStartUpRulesSay)
{
    struct Case {
        std::string line;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {" c:\\env\\system.ini", {"c:\\env\\system.ini"}},
        {"a\tb  c ", {"a", "b", "c"}},
        {"\"C:\\My Env\\SYSTEM.INI\"", {"C:\\My Env\\SYSTEM.INI"}},
        {"C:\\My\" \"Env\\SYSTEM.INI x", {"C:\\My Env\\SYSTEM.INI", "x"}},
        {"\"\" b", {"", "b"}},
        {"a\"\"b", {"ab"}},
        {"\"unclosed \tquote", {"unclosed \tquote"}},
        {"a\\b\\\\c\\", {"a\\b\\\\c\\"}}, // no quote: backslashes stay
        {"a\\\\\"b c\"", {"a\\b c"}},     // 2n and a quote: n, quoting on
        {"a\\\"b c", {"a\"b", "c"}},      // 2n+1 and a quote: n and a literal "
        {"a\\\\\\\"b", {"a\\\"b"}},       // three and a quote
        {"\"a\\\"b\" c", {"a\"b", "c"}},  // a literal quote inside quoting
        {"\"a b\"c\" d\"", {"a bc d"}},   // quoting stops and starts again
        {"x\\\\ y", {"x\\\\", "y"}},      // run ended by a space
    };
    for (const Case& c : cases)
        EXPECT_EQ(Split(c.line), c.arguments) << "line: " << c.line;
}

TEST(SplitCommandLine, StopsAtTheLengthOrANulByte)
{
    const char line[] = "ab cd\0ef";
    char store[16];
    char* table[8];
    EXPECT_EQ(SplitCommandLine(line, 4, store, sizeof store, table, 8), 2);
    EXPECT_STREQ(table[1], "c");
    EXPECT_EQ(SplitCommandLine(line, sizeof line - 1, store, sizeof store, table, 8), 2);
    EXPECT_STREQ(table[1], "cd");
}

TEST(SplitCommandLine, RefusesWhatDoesNotFitWithoutWritingPastIt)
{
    struct Case {
        const char* line;
        unsigned storeSize;
        int capacity;
        int expected;
    };
    const Case cases[] = {
        {"abc", 4, 2, 1},    // exactly enough
        {"abc", 3, 2, -1},   // no room for the NUL
        {"abc", 4, 1, -1},   // no room for the closing null pointer
        {"a b c", 6, 3, -1}, // three arguments, two slots
        {"a b c", 6, 4, 3},  {"", 0, 1, 0},
    };
    for (const Case& c : cases) {
        char store[8];
        char* table[6];
        std::memset(store, '#', sizeof store);
        for (char*& slot : table)
            slot = store; // a canary that a null pointer would overwrite
        int count = SplitCommandLine(c.line, static_cast<unsigned>(std::strlen(c.line)), store,
                                     c.storeSize, table, c.capacity);
        EXPECT_EQ(count, c.expected) << c.line;
        for (unsigned i = c.storeSize; i < sizeof store; ++i)
            EXPECT_EQ(store[i], '#') << c.line << " store byte " << i;
        for (int i = c.capacity; i < 6; ++i)
            EXPECT_EQ(table[i], store) << c.line << " slot " << i;
    }
}

} // namespace

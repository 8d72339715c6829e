// SPDX-License-Identifier: MIT
// The command-line splitter over arbitrary command tails. The first two
// input bytes size the store and the argument table (each may be too
// small), the rest is the tail. Both live in heap blocks of exactly that
// size, so a step past either stops the run. The arguments must survive a
// round trip: quoted again by the rules and split once more, they come out
// the same; and the call fails exactly when they would not have fitted.
#include "platform/command_string/command_line.h"
#include "tools/quote_argument.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "command line: %s\n", what);
        std::abort();
    }
}

// Splits with a store and a table of the given sizes; -1 when they are too
// small.
int Split(const std::string& line, std::size_t storeSize, std::size_t tableSize,
          std::vector<std::string>& arguments)
{
    auto store = std::make_unique<char[]>(storeSize);
    auto table = std::make_unique<char*[]>(tableSize);
    int count = SplitCommandLine(line.data(), static_cast<unsigned>(line.size()), store.get(),
                                 static_cast<unsigned>(storeSize), table.get(),
                                 static_cast<int>(tableSize));
    arguments.clear();
    for (int i = 0; i < count; ++i) {
        char* argument = table[static_cast<std::size_t>(i)];
        Check(argument >= store.get() && argument < store.get() + storeSize, "argument outside");
        Check(std::memchr(argument, '\0',
                          static_cast<std::size_t>(store.get() + storeSize - argument)) != nullptr,
              "argument without its NUL");
        arguments.emplace_back(argument);
    }
    if (count >= 0) {
        Check(table[static_cast<std::size_t>(count)] == nullptr, "table not ended");
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return -1;
    const std::string line(reinterpret_cast<const char*>(data) + 2, size - 2);

    // With the room the header promises, the split never fails.
    std::vector<std::string> arguments;
    int count = Split(line, line.size() + 1, line.size() / 2 + 2, arguments);
    Check(count >= 0 && static_cast<std::size_t>(count) == arguments.size(), "ample room");

    std::size_t storeNeeded = 0;
    for (const std::string& argument : arguments)
        storeNeeded += argument.size() + 1;
    const std::size_t tableNeeded = arguments.size() + 1;

    // With the room the input picks, it fails exactly when that is short.
    const std::size_t storeSize = data[0] % (line.size() + 2);
    const std::size_t tableSize = data[1] % (line.size() / 2 + 3);
    std::vector<std::string> again;
    int tight = Split(line, storeSize, tableSize, again);
    bool fits = storeNeeded <= storeSize && tableNeeded <= tableSize;
    Check((tight >= 0) == fits, "fails where it fits, or the other way");
    if (fits) {
        Check(again == arguments, "other arguments in less room");
    }

    // The round trip.
    std::string joined;
    for (const std::string& argument : arguments)
        joined += (joined.empty() ? "" : " ") + QuoteArgument(argument);
    std::vector<std::string> back;
    Split(joined, joined.size() + 1, joined.size() / 2 + 2, back);
    Check(back == arguments, "the round trip");
    return 0;
}

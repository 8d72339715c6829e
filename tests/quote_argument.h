// One argument quoted for a raw command line, so that the start-up's
// splitter gives it back as it is: the whole argument between double
// quotes, each run of backslashes before a quote (or before the closing
// quote) doubled, and each quote in it escaped.
#ifndef ZORVELIN_QUOTE_ARGUMENT_H
#define ZORVELIN_QUOTE_ARGUMENT_H

#include <cstddef>
#include <string>

inline std::string QuoteArgument(const std::string& argument)
{
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

#endif

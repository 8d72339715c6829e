// SPDX-License-Identifier: MIT
// One argument quoted for a raw command line, so that the start-up's
// splitter gives it back as it is: the whole argument between double
// quotes, each run of backslashes before a quote (or before the closing
// quote) doubled, and each quote in it escaped.
#ifndef ZORVELIN_QUOTE_ARGUMENT_H
#define ZORVELIN_QUOTE_ARGUMENT_H

#include <cstddef>
#include <string>
#include <vector>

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

// One argument as a raw command line carries it: as it stands when it holds
// nothing that the splitter would take apart, quoted otherwise.
inline std::string CommandLineArgument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    return QuoteArgument(argument);
}

// Arguments joined into one raw command line, separated by spaces.
inline std::string JoinCommandLine(const std::vector<std::string>& arguments)
{
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0)
            line += ' ';
        line += CommandLineArgument(arguments[i]);
    }
    return line;
}

#endif

// SPDX-License-Identifier: MIT
// The command-line splitter shared by the DOS, OS/2 and Windows start-ups.
#include "platform/command_string/command_line.h"

namespace {

bool IsSeparator(char c)
{
    return c == ' ' || c == '\t';
}

// The output side of the splitter: a bounded store and argument table.
struct Arguments {
    char* store;
    unsigned storeSize;
    unsigned used;
    char** table;
    int capacity;
    int count;
    // Set once the store or the table runs out and never cleared, so one check at the end covers
    // every earlier write.
    bool full;

    void Put(char c)
    {
        if (used < storeSize)
            store[used++] = c;
        else
            full = true;
    }
    // Records where the next argument's text will start, so it must run before that argument's
    // first Put.
    void Begin()
    {
        // One slot stays free for the closing null pointer.
        if (count + 1 < capacity && used < storeSize)
            table[count++] = store + used;
        else
            full = true;
    }
};

} // namespace

int SplitCommandLine(const char* line, unsigned length, char* store, unsigned storeSize,
                     char** arguments, int argumentCapacity)
{
    // Even an empty line needs one slot, for the closing null pointer.
    if (argumentCapacity < 1)
        return -1;
    Arguments out{store, storeSize, 0, arguments, argumentCapacity, 0, false};
    unsigned i = 0;
    auto more = [&] { return i < length && line[i] != '\0'; };

    while (!out.full) {
        while (more() && IsSeparator(line[i]))
            ++i;
        if (!more())
            break;
        out.Begin();
        bool quoting = false;
        while (!out.full && more() && (quoting || !IsSeparator(line[i]))) {
            if (line[i] == '\\') {
                unsigned run = 0;
                while (more() && line[i] == '\\') {
                    ++run;
                    ++i;
                }
                bool quoteFollows = more() && line[i] == '"';
                // Three backslashes and a quote put 3 / 2 = 1 backslash, and the odd one makes the
                // quote literal; four put two and leave the quote for the next pass, which toggles
                // quoting.
                for (unsigned n = quoteFollows ? run / 2 : run; n > 0; --n)
                    out.Put('\\');
                if (quoteFollows && run % 2 == 1) {
                    out.Put('"');
                    ++i;
                }
            } else if (line[i] == '"') {
                // Begin has already run, so a bare pair of quotes still yields an empty argument.
                quoting = !quoting;
                ++i;
            } else {
                out.Put(line[i++]);
            }
        }
        out.Put('\0');
    }
    if (out.full)
        return -1;
    // Begin stops at argumentCapacity - 1 entries, so this index stays inside the table.
    arguments[out.count] = nullptr;
    return out.count;
}

// SPDX-License-Identifier: MIT
// Standard output as a text stream of the DOS family, for the hosts whose
// DosWrite takes handle 1 as standard output (DOS, OS/2): every line feed
// goes out as a carriage return and a line feed (line_ends.h).
//
// May assume: nothing is buffered, so nothing is pending at the end of the
// process. Freestanding: it writes through the host's own DosWrite, which
// writes all of a run or as much as the system takes.
#include "platform/platform.h"
#include "platform/text_stream/line_ends.h"

void WriteStandardOutput(const char* text, USHORT length)
{
    constexpr HFILE StandardOutput = 1;
    // Nowhere to write: the run goes on without its messages.
    WriteWithLineEnds(text, length, [](const char* piece, USHORT count) {
        USHORT written = 0;
        DosWrite(StandardOutput, piece, count, &written);
        return true;
    });
}

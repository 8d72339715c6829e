// Standard output as a text stream of the DOS family, for the hosts whose
// DosWrite takes handle 1 as standard output (DOS, OS/2): every line feed
// goes out as a carriage return and a line feed.
//
// May assume: the switcher writes whole lines ending in a line feed. Nothing
// is buffered, so nothing is pending at the end of the process. Freestanding:
// it writes through the host's own DosWrite, which writes all of a run or as
// much as the system takes.
#include "platform/platform.h"

namespace {

constexpr HFILE StandardOutput = 1;

// Nowhere to write: the run goes on without its messages.
void Put(const char* text, USHORT length)
{
    USHORT written = 0;
    DosWrite(StandardOutput, text, length, &written);
}

} // namespace

void WriteStandardOutput(const char* text, USHORT length)
{
    static const char LineEnd[] = "\r\n";
    USHORT start = 0;
    for (USHORT i = 0; i < length; ++i) {
        if (text[i] != '\n')
            continue;
        Put(text + start, static_cast<USHORT>(i - start));
        Put(LineEnd, 2);
        start = static_cast<USHORT>(i + 1);
    }
    Put(text + start, static_cast<USHORT>(length - start));
}

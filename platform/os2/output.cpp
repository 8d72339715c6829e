// Standard output, the machine mode and the end of the process on OS/2.
//
// May assume: the switcher writes whole lines ending in a line feed. OS/2
// text ends its lines with a carriage return and a line feed, so each line
// feed goes out as both. Nothing is buffered, so nothing is pending at the
// end of the process.
#include "platform/line_ends.h"
#include "platform/os2/os2.h"

using os2::CallFamily;
using os2::DataSelector;
using os2::Offset;

namespace {

constexpr HFILE StandardOutput = 1;

// Writes all of a run of text, or as much as the system takes.
void Put(const char* text, USHORT length)
{
    while (length > 0) {
        USHORT written = 0;
        const USHORT words[] = {StandardOutput, DataSelector(), Offset(text),
                                length,         DataSelector(), Offset(&written)};
        USHORT code = CallFamily(os2::CallWrite, words, sizeof words / sizeof words[0]);
        if (code != NO_ERROR || written == 0)
            return; // nowhere to write: the run goes on without its messages
        text += written;
        length = static_cast<USHORT>(length - written);
    }
}

} // namespace

void WriteStandardOutput(const char* text, USHORT length)
{
    WriteWithLineEnds(text, length, Put);
}

USHORT DosGetMachineMode(BYTE* mode)
{
    const USHORT words[] = {DataSelector(), Offset(mode)};
    return CallFamily(os2::CallGetMachineMode, words, 2);
}

void DosExit(USHORT action, USHORT result)
{
    const USHORT words[] = {action, result};
    CallFamily(os2::CallExit, words, 2);
    for (;;) {
    }
}

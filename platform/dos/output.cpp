// Standard output and the end of the process on DOS.
//
// May assume: the switcher writes whole lines ending in a line feed. DOS
// text ends its lines with a carriage return and a line feed, so each line
// feed goes out as both. Nothing is buffered, so nothing is pending at the
// end of the process.
#include "platform/dos/dos.h"
#include "platform/line_ends.h"

using dos::CallDos;
using dos::Offset;
using dos::Registers;

namespace {

constexpr USHORT StandardOutput = 1;

// Writes all of a run of text, or as much as DOS takes.
void Put(const char* text, USHORT length)
{
    while (length > 0) {
        Registers r{0x4000, StandardOutput, length, Offset(text), 0, 0, false};
        CallDos(r);
        if (r.carry || r.ax == 0)
            return; // nowhere to write: the run goes on without its messages
        text += r.ax;
        length = static_cast<USHORT>(length - r.ax);
    }
}

} // namespace

void WriteStandardOutput(const char* text, USHORT length)
{
    WriteWithLineEnds(text, length, Put);
}

void DosExit(USHORT /*action*/, USHORT result)
{
    Registers r{static_cast<USHORT>(0x4C00 | (result & 0xFF)), 0, 0, 0, 0, 0, false};
    CallDos(r);
    for (;;) {
    }
}

// Standard output and the end of the process on a Windows host.
//
// May assume: the switcher writes whole lines ending in a line feed.
// Standard output is a text stream here: each line feed goes out as a
// carriage return and a line feed. Output is unbuffered beyond one call, so
// nothing is pending when the process ends.
#include "platform/windows/win32.h"

// Writes all of length bytes, or as many as the handle takes before it
// fails or takes none.
static bool WriteAll(HANDLE out, const char* text, DWORD length)
{
    while (length > 0) {
        DWORD put = 0;
        if (!WriteFile(out, text, length, &put, nullptr) || put == 0)
            return false;
        text += put;
        length -= put;
    }
    return true;
}

void WriteStandardOutput(const char* text, USHORT length)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return; // nowhere to write: the run goes on without its messages
    char lines[512];
    DWORD used = 0;
    for (USHORT i = 0; i < length; ++i) {
        if (text[i] == '\n')
            lines[used++] = '\r';
        lines[used++] = text[i];
        if (used >= sizeof lines - 1) {
            if (!WriteAll(out, lines, used))
                return;
            used = 0;
        }
    }
    WriteAll(out, lines, used);
}

void DosExit(USHORT /*action*/, USHORT result)
{
    ExitProcess(result & 0xFFU);
}

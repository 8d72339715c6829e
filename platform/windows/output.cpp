// SPDX-License-Identifier: MIT
// Standard output and the end of the process on a Windows host.
//
// May assume: standard output is a text stream here (line_ends.h). Output
// is unbuffered, so nothing is pending when the process ends.
#include "platform/text_stream/line_ends.h"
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
    WriteWithLineEnds(text, length,
                      [&](const char* piece, USHORT count) { return WriteAll(out, piece, count); });
}

void DosExit(USHORT /*action*/, USHORT result)
{
    ExitProcess(result & 0xFFU);
}

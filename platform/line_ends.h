// Standard output as a text stream of the DOS family: every line feed goes
// out as a carriage return and a line feed.
//
// For the host layers that write through a call of their own; includes
// nothing but the platform header.
#ifndef ZORVELIN_LINE_ENDS_H
#define ZORVELIN_LINE_ENDS_H

#include "platform/platform.h"

// Hands text to put(run, length) in runs, each line feed as "\r\n".
template <typename Put> void WriteWithLineEnds(const char* text, USHORT length, Put put)
{
    static const char LineEnd[] = "\r\n";
    USHORT start = 0;
    for (USHORT i = 0; i < length; ++i) {
        if (text[i] != '\n')
            continue;
        put(text + start, static_cast<USHORT>(i - start));
        put(LineEnd, 2);
        start = static_cast<USHORT>(i + 1);
    }
    put(text + start, static_cast<USHORT>(length - start));
}

#endif

// SPDX-License-Identifier: MIT
// Standard output as a text stream of the DOS family, for the hosts whose
// line end is a carriage return and a line feed (DOS, OS/2, Windows): the
// switcher writes whole lines ending in a line feed, and each line feed
// goes out as both.
#ifndef ZORVELIN_LINE_ENDS_H
#define ZORVELIN_LINE_ENDS_H

#include "platform/platform.h"

// Writes length bytes of text through put(const char*, USHORT), which
// returns false when nothing more can be written; the line feeds become
// CR LF.
template <typename Put> void WriteWithLineEnds(const char* text, USHORT length, Put put)
{
    static const char LineEnd[] = "\r\n";
    USHORT start = 0;
    for (USHORT i = 0; i < length; ++i) {
        if (text[i] != '\n')
            continue;
        if (!put(text + start, static_cast<USHORT>(i - start)) || !put(LineEnd, 2))
            return;
        start = static_cast<USHORT>(i + 1);
    }
    put(text + start, static_cast<USHORT>(length - start));
}

#endif

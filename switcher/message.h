// SPDX-License-Identifier: MIT
// Messages: a small formatter over one output sink, and the calls that put
// a formatted line on standard output.
//
// Formats know two conversions: %s inserts the next text (a path, as a
// rule) and %d the number as a signed decimal; %% is a percent sign. Any
// other byte after % stands for itself, with the %.
#ifndef ZORVELIN_MESSAGE_H
#define ZORVELIN_MESSAGE_H

#include "platform/platform.h"

// A bounded buffer that formatted text goes into. When it is full, Drain
// is called to empty it; without a Drain, text that does not fit is dropped.
struct TextSink {
    char* Buffer;
    USHORT Capacity;
    USHORT Length;
    void (*Drain)(TextSink& sink);
};

void PutChar(TextSink& sink, char c);

// Formats into the sink; each %s takes the next of the textCount texts, and
// a %s beyond them inserts nothing.
void FormatText(TextSink& sink, const char* format, const char* const* texts, USHORT textCount,
                int number);

// Formats into out, which holds capacity bytes (at least 1): at most
// capacity - 1 bytes and a NUL terminator. Returns the bytes written before
// the NUL.
USHORT FormatMessage(char* out, USHORT capacity, const char* format, const char* text, int number);

// Each prints one line: the formatted text and a line feed. A line whose
// number is ERROR_ALREADY_REPORTED is not printed: the platform has said
// what went wrong in its own words.
void PrintMessage(const char* format);
void PrintMessage(const char* format, const char* text);
void PrintMessage(const char* format, const char* text, int number);
void PrintMessage(const char* format, const char* const* texts, USHORT textCount);

#endif

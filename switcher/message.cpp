// SPDX-License-Identifier: MIT
#include "switcher/message.h"

// Expands %s, %d and %% into a bounded TextSink, with each output byte going through PutChar.
// FormatMessage uses a caller's buffer with no Drain, so excess text is cut. The PrintMessage
// overloads share PrintLine, whose sink empties the static OutputBuffer to standard output
// whenever it fills and once more after the line feed.
void PutChar(TextSink& sink, char c)
{
    if (sink.Length >= sink.Capacity && sink.Drain != nullptr)
        sink.Drain(sink);
    if (sink.Length < sink.Capacity)
        sink.Buffer[sink.Length++] = c;
}

static void PutText(TextSink& sink, const char* text)
{
    for (; *text != '\0'; ++text)
        PutChar(sink, *text);
}

static void PutNumber(TextSink& sink, int number)
{
    // Work in unsigned so that the most negative int has a magnitude too.
    unsigned magnitude = static_cast<unsigned>(number);
    if (number < 0) {
        PutChar(sink, '-');
        magnitude = 0U - magnitude;
    }
    char digits[12];
    USHORT count = 0;
    // Runs at least once so that 0 prints a digit. Digits come lowest first: 507 is stored as 7,
    // 0, 5 and written out backwards.
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10U);
        magnitude /= 10U;
    } while (magnitude != 0U);
    while (count > 0)
        PutChar(sink, digits[--count]);
}

void FormatText(TextSink& sink, const char* format, const char* const* texts, USHORT textCount,
                int number)
{
    USHORT nextText = 0;
    for (; *format != '\0'; ++format) {
        // A % at the very end is printed as it is; stepping past it would carry the loop beyond
        // the NUL.
        if (*format != '%' || format[1] == '\0') {
            PutChar(sink, *format);
            continue;
        }
        ++format;
        if (*format == 's') {
            if (nextText < textCount && texts[nextText] != nullptr)
                PutText(sink, texts[nextText]);
            // Counts even a null text, so later ones keep their places: "a", null, "b" through
            // "%s%s%s" gives "ab".
            ++nextText;
        } else if (*format == 'd') {
            PutNumber(sink, number);
        } else if (*format == '%') {
            PutChar(sink, '%');
        } else {
            PutChar(sink, '%');
            PutChar(sink, *format);
        }
    }
}

USHORT FormatMessage(char* out, USHORT capacity, const char* format, const char* text, int number)
{
    // The last byte is kept for the terminator.
    TextSink sink = {out, static_cast<USHORT>(capacity - 1), 0, nullptr};
    FormatText(sink, format, &text, 1, number);
    // Length is at most capacity - 1, so with capacity 8 the NUL lands at out[7] at the latest.
    out[sink.Length] = '\0';
    return sink.Length;
}

static char OutputBuffer[128];

static void DrainToOutput(TextSink& sink)
{
    WriteStandardOutput(sink.Buffer, sink.Length);
    // PutChar tests Length again after draining; without this reset it would drop the waiting
    // character.
    sink.Length = 0;
}

static void PrintLine(const char* format, const char* const* texts, USHORT textCount, int number)
{
    TextSink sink = {OutputBuffer, sizeof OutputBuffer, 0, DrainToOutput};
    FormatText(sink, format, texts, textCount, number);
    PutChar(sink, '\n');
    DrainToOutput(sink);
}

void PrintMessage(const char* format)
{
    PrintLine(format, nullptr, 0, 0);
}

void PrintMessage(const char* format, const char* text)
{
    PrintLine(format, &text, 1, 0);
}

void PrintMessage(const char* format, const char* text, int number)
{
    // Returns before the sink is set up, so not even a line feed goes out.
    if (number == ERROR_ALREADY_REPORTED)
        return;
    PrintLine(format, &text, 1, number);
}

void PrintMessage(const char* format, const char* const* texts, USHORT textCount)
{
    PrintLine(format, texts, textCount, 0);
}

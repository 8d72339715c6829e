#include "switcher/text.h"

USHORT TextLength(const char* text)
{
    USHORT length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

void UppercaseText(char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
    }
}

static bool StartsWith(const char* bytes, USHORT room, const char* pattern)
{
    USHORT i = 0;
    for (; pattern[i] != '\0'; ++i) {
        if (i >= room || bytes[i] == '\0' || bytes[i] != pattern[i])
            return false;
    }
    return true;
}

int FindInBytes(const char* bytes, USHORT length, USHORT start, const char* pattern)
{
    for (USHORT at = 0; at < length && bytes[at] != '\0'; ++at) {
        if (at >= start && StartsWith(bytes + at, static_cast<USHORT>(length - at), pattern))
            return at;
    }
    return NotFound;
}

int FindText(const char* text, const char* pattern)
{
    return FindInBytes(text, TextLength(text), 0, pattern);
}

bool PlaceText(char* buffer, USHORT capacity, USHORT at, const char* text)
{
    USHORT length = TextLength(text);
    if (at >= capacity || length >= capacity - at)
        return false;
    for (USHORT i = 0; i <= length; ++i)
        buffer[at + i] = text[i];
    return true;
}

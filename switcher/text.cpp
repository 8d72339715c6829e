// SPDX-License-Identifier: MIT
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

// The first byte in [from, to) that holds value or a NUL, or to. A machine
// word at a time: a word without either is passed over with a few
// operations.
static const char* FindByteOrNul(const char* from, const char* to, char value)
{
    using Word = unsigned long;
    constexpr Word Ones = ~Word{0} / 0xFF; // 0x0101...
    constexpr Word Highs = Ones * 0x80;    // 0x8080...
    const Word spread = Ones * static_cast<unsigned char>(value);
    for (; to - from >= static_cast<int>(sizeof(Word)); from += sizeof(Word)) {
        Word word = 0;
        __builtin_memcpy(&word, from, sizeof word);
        Word other = word ^ spread; // a byte that holds value is 0 there
        if ((((word - Ones) & ~word) | ((other - Ones) & ~other)) & Highs)
            break;
    }
    while (from < to && *from != value && *from != '\0')
        ++from;
    return from;
}

// Bytes that text holds often, the commonest first.
static const char CommonBytes[] = " etaoinsrlhdc=.\r\n";

// The offset of the pattern byte that text holds least often, by the list
// above: the search stops only where that byte stands.
static USHORT AnchorOffset(const char* pattern, USHORT size)
{
    USHORT anchor = 0;
    USHORT anchorRank = 0;
    for (USHORT i = 0; i < size; ++i) {
        USHORT rank = 0;
        while (CommonBytes[rank] != '\0' && CommonBytes[rank] != pattern[i])
            ++rank;
        if (CommonBytes[rank] == '\0')
            return i;
        if (rank > anchorRank) {
            anchor = i;
            anchorRank = rank;
        }
    }
    return anchor;
}

static bool SameBytes(const char* bytes, const char* pattern, USHORT size)
{
    for (USHORT i = 0; i < size; ++i) {
        if (bytes[i] != pattern[i])
            return false;
    }
    return true;
}

int FindInBytes(const char* bytes, USHORT length, USHORT start, const char* pattern)
{
    const USHORT size = TextLength(pattern);
    const USHORT anchor = AnchorOffset(pattern, size);
    // A NUL ends the bytes: none may stand before the first byte that the
    // scan for the anchor looks at.
    const char* scanFrom = bytes + (start < length - anchor ? start + anchor : length);
    if (FindByteOrNul(bytes, scanFrom, '\0') != scanFrom)
        return NotFound;
    if (size == 0)
        return start < length && bytes[start] != '\0' ? start : NotFound;
    if (size > length || start > length - size)
        return NotFound;
    // The anchor of a match that ends within the bytes stands before stop.
    const char* stop = bytes + (length - size + anchor + 1);
    for (const char* at = scanFrom;; ++at) {
        at = FindByteOrNul(at, stop, pattern[anchor]);
        if (at == stop || *at == '\0')
            return NotFound;
        if (SameBytes(at - anchor, pattern, size))
            return static_cast<int>(at - anchor - bytes);
    }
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

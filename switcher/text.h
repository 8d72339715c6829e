// SPDX-License-Identifier: MIT
// Text helpers over NUL-terminated byte strings. They know nothing of
// locales: only the ASCII letters "a" to "z" have an uppercase form here.
#ifndef ZORVELIN_TEXT_H
#define ZORVELIN_TEXT_H

#include "platform/platform.h"

// Returned by the Find helpers when there is no occurrence.
constexpr int NotFound = -1;

USHORT TextLength(const char* text);

// Uppercases in place; only "a" to "z" change.
void UppercaseText(char* text);

// Offset of the first occurrence of pattern in text, byte for byte and
// case-sensitive, or NotFound.
int FindText(const char* text, const char* pattern);

// Offset of the first occurrence of pattern that starts at or after start
// and lies wholly within the first length bytes of bytes, or NotFound. The
// search also ends at the first NUL byte.
int FindInBytes(const char* bytes, USHORT length, USHORT start, const char* pattern);

// Writes text with its NUL terminator at buffer[at] when all of it fits in
// capacity bytes; otherwise writes nothing and returns false.
bool PlaceText(char* buffer, USHORT capacity, USHORT at, const char* text);

#endif

// SPDX-License-Identifier: MIT
// The characters of a DOS-form path as every host layer reads them: '\'
// and '/' both part names, and ASCII letters match in either case.
//
// Freestanding: includes nothing, calls nothing.
#ifndef ZORVELIN_DOS_PATH_H
#define ZORVELIN_DOS_PATH_H

namespace dos_path {

inline bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

inline const char* SkipSeparators(const char* at)
{
    while (IsSeparator(*at))
        ++at;
    return at;
}

// Where the name that starts at `at` ends: at a separator or the path's end.
inline const char* NameEnd(const char* at)
{
    while (*at != '\0' && !IsSeparator(*at))
        ++at;
    return at;
}

inline char UpperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether two characters of paths match: the same letter in either case,
// or both separators.
inline bool SameInPath(char a, char b)
{
    return UpperAscii(a) == UpperAscii(b) || (IsSeparator(a) && IsSeparator(b));
}

} // namespace dos_path

#endif

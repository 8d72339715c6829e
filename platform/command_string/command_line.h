// SPDX-License-Identifier: MIT
// Splitting a raw command line into arguments, for the hosts that hand the
// program one string: the DOS command tail, the OS/2 argument string, the
// Windows command line.
//
// Arguments are separated by spaces and tabs. A double quote turns quoting
// on or off and is dropped; while quoting is on, spaces and tabs belong to
// the argument. Quoting may start or stop inside an argument, and an
// unclosed quote ends with the line. A backslash is an ordinary character
// unless a run of backslashes ends at a double quote: 2n backslashes and a
// quote give n backslashes and the quote toggles quoting; 2n+1 backslashes
// and a quote give n backslashes and a literal quote.
//
// Freestanding: includes nothing, calls nothing, so the DOS and OS/2 builds
// can use it.
#ifndef ZORVELIN_COMMAND_LINE_H
#define ZORVELIN_COMMAND_LINE_H

// Splits the first length bytes of line (a NUL byte also ends it). Each
// argument is copied, NUL-terminated, into store, and a pointer to it goes
// into arguments, which is then ended by a null pointer.
//
// A store of length + 1 bytes always suffices (every argument but the last
// is followed by a separator that the copy does not keep), and so do
// length / 2 + 2 pointers. Returns the number of arguments, or -1 when
// store or arguments is too small; nothing beyond either is ever written.
int SplitCommandLine(const char* line, unsigned length, char* store, unsigned storeSize,
                     char** arguments, int argumentCapacity);

#endif

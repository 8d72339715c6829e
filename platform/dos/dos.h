// SPDX-License-Identifier: MIT
// What the DOS layer's files share: one way into DOS's services.
//
// The program is a .COM image: code, data, stack and the program segment
// prefix share one 64 KiB segment, and CS, DS, ES and SS all hold it, so a
// near pointer's low 16 bits are its offset in that segment.
#ifndef ZORVELIN_DOS_H
#define ZORVELIN_DOS_H

#include "platform/platform.h"

namespace dos {

// The registers of one INT 21h call, in and out. carry is DOS's error
// flag; when it is set, ax holds DOS's error code.
struct Registers {
    USHORT ax;
    USHORT bx;
    USHORT cx;
    USHORT dx;
    USHORT si;
    USHORT di;
    bool carry;
};

void CallDos(Registers& registers);

// The offset of an object in the program's segment.
inline USHORT Offset(const void* pointer)
{
    return static_cast<USHORT>(reinterpret_cast<__UINTPTR_TYPE__>(pointer));
}

} // namespace dos

#endif

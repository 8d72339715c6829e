// SPDX-License-Identifier: MIT
// What the OS/2 layer's files share: the one way into the system's family
// API, and the far pointers its calls take.
//
// The program is an NE file of two segments: code, and the automatic data
// segment that holds the data, the buffers and the stack, so DS == SS and
// a near pointer's low 16 bits are its offset in the data segment, whether
// it points at a static object or at a local.
#ifndef ZORVELIN_OS2_H
#define ZORVELIN_OS2_H

#include "platform/platform.h"

namespace os2 {

// The far pointers, one per imported call, that the loader fills in. They
// sit in a fixed order at a fixed place in the data segment, which the NE
// writer knows: keep the order in step with its table.
enum Call : USHORT {
    CallExit,
    CallGetMachineMode,
    CallClose,
    CallOpen,
    CallQFileInfo,
    CallSetFileInfo,
    CallRead,
    CallWrite,
};

// Pushes count 16-bit words, words[0] first, and makes the far call; the
// callee removes them. Returns the call's code in AX.
USHORT CallFamily(Call call, const USHORT* words, USHORT count);

// The data segment's selector, half of every far pointer handed over.
inline USHORT DataSelector()
{
    USHORT selector;
    asm("mov %%ds, %0" : "=r"(selector));
    return selector;
}

inline USHORT Offset(const void* pointer)
{
    return static_cast<USHORT>(reinterpret_cast<__UINTPTR_TYPE__>(pointer));
}

inline USHORT High(ULONG value)
{
    return static_cast<USHORT>(value >> 16);
}

inline USHORT Low(ULONG value)
{
    return static_cast<USHORT>(value & 0xFFFF);
}

} // namespace os2

#endif

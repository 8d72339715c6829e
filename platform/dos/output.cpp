// SPDX-License-Identifier: MIT
// The end of the process on DOS. Standard output is platform/bare/text_output.cpp
// over this layer's DosWrite.
#include "platform/dos/dos.h"

using dos::CallDos;
using dos::Registers;

void DosExit(USHORT /*action*/, USHORT result)
{
    Registers r{static_cast<USHORT>(0x4C00 | (result & 0xFF)), 0, 0, 0, 0, 0, false};
    CallDos(r);
    for (;;) {
    }
}

// SPDX-License-Identifier: MIT
// The DOS layer's way into DOS.
//
// May assume: a 386 or later in real mode (the compiler's 16-bit code uses
// 32-bit registers), with the direction flag clear, as the start-up leaves it.
#include "platform/dos/dos.h"

void dos::CallDos(Registers& registers)
{
    // 32-bit operands: the compiler's registers are 32 bits wide here.
    unsigned ax = registers.ax;
    unsigned bx = registers.bx;
    unsigned cx = registers.cx;
    unsigned dx = registers.dx;
    unsigned si = registers.si;
    unsigned di = registers.di;
    unsigned char carry;
    asm volatile("int $0x21\n\tsetc %6"
                 : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+S"(si), "+D"(di), "=qm"(carry)
                 :
                 : "cc", "memory");
    registers.ax = static_cast<USHORT>(ax);
    registers.bx = static_cast<USHORT>(bx);
    registers.cx = static_cast<USHORT>(cx);
    registers.dx = static_cast<USHORT>(dx);
    registers.si = static_cast<USHORT>(si);
    registers.di = static_cast<USHORT>(di);
    registers.carry = carry != 0;
}

// The DOS layer's way into DOS, and the few memory routines that the
// compiler may call on its own for copies and clears of whole objects.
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

extern "C" {

// NOLINTBEGIN(bugprone-reserved-identifier): the names the compiler calls.
void* memcpy(void* target, const void* source, __SIZE_TYPE__ count)
{
    auto* to = static_cast<unsigned char*>(target);
    const auto* from = static_cast<const unsigned char*>(source);
    while (count-- > 0)
        *to++ = *from++;
    return target;
}

void* memmove(void* target, const void* source, __SIZE_TYPE__ count)
{
    auto* to = static_cast<unsigned char*>(target);
    const auto* from = static_cast<const unsigned char*>(source);
    if (to <= from)
        return memcpy(target, source, count);
    while (count-- > 0)
        to[count] = from[count];
    return target;
}

void* memset(void* target, int value, __SIZE_TYPE__ count)
{
    auto* to = static_cast<unsigned char*>(target);
    while (count-- > 0)
        *to++ = static_cast<unsigned char>(value);
    return target;
}

int memcmp(const void* left, const void* right, __SIZE_TYPE__ count)
{
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    for (; count > 0; --count, ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
    }
    return 0;
}
// NOLINTEND(bugprone-reserved-identifier)
}

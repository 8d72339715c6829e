// SPDX-License-Identifier: MIT
// The few memory routines that the compiler may call on its own for copies
// and clears of whole objects, for the hosts without a C library (DOS,
// OS/2). Freestanding: includes nothing, calls nothing.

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

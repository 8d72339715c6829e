// SPDX-License-Identifier: MIT
// Numbers inside on-disk structures: little-endian in the partition table,
// FAT, VDI and VMDK, big-endian in VHD and qcow2.
#ifndef ZORVELIN_VOLUME_BYTES_H
#define ZORVELIN_VOLUME_BYTES_H

#include "platform/platform.h"

namespace disk {

// Shifts assemble the value, so the host's byte order and alignment do not matter: bytes 34 12
// give 0x1234. Like the other helpers here it checks no length; the caller makes sure the bytes
// exist.
inline USHORT Little16(const BYTE* at)
{
    return static_cast<USHORT>(at[0] | at[1] << 8);
}

inline ULONG Little32(const BYTE* at)
{
    // Each byte is widened before its shift; as a signed int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 |
           static_cast<ULONG>(at[2]) << 16 | static_cast<ULONG>(at[3]) << 24;
}

inline unsigned long long Little64(const BYTE* at)
{
    return static_cast<unsigned long long>(Little32(at + 4)) << 32 | Little32(at);
}

inline void PutLittle32(BYTE* at, ULONG value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
    at[2] = static_cast<BYTE>(value >> 16);
    at[3] = static_cast<BYTE>(value >> 24);
}

inline USHORT Big16(const BYTE* at)
{
    return static_cast<USHORT>(at[0] << 8 | at[1]);
}

inline ULONG Big32(const BYTE* at)
{
    return static_cast<ULONG>(at[3]) | static_cast<ULONG>(at[2]) << 8 |
           static_cast<ULONG>(at[1]) << 16 | static_cast<ULONG>(at[0]) << 24;
}

inline unsigned long long Big64(const BYTE* at)
{
    return static_cast<unsigned long long>(Big32(at)) << 32 | Big32(at + 4);
}

inline void PutLittle16(BYTE* at, USHORT value)
{
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
}

// Runs upward, so overlapping ranges copy correctly only when to lies below from.
inline void CopyBytes(BYTE* to, const BYTE* from, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        to[i] = from[i];
    }
}

inline void ZeroBytes(BYTE* to, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        to[i] = 0;
    }
}

inline void PutBig32(BYTE* at, ULONG value)
{
    at[0] = static_cast<BYTE>(value >> 24);
    at[1] = static_cast<BYTE>(value >> 16);
    at[2] = static_cast<BYTE>(value >> 8);
    at[3] = static_cast<BYTE>(value);
}

inline void PutBig16(BYTE* at, USHORT value)
{
    at[0] = static_cast<BYTE>(value >> 8);
    at[1] = static_cast<BYTE>(value);
}

inline void PutBig64(BYTE* at, unsigned long long value)
{
    PutBig32(at, static_cast<ULONG>(value >> 32));
    PutBig32(at + 4, static_cast<ULONG>(value));
}

inline bool SameBytes(const BYTE* at, const char* text, unsigned length)
{
    for (unsigned i = 0; i < length; ++i) {
        // The cast matters where char is signed: without it a text byte above 0x7F would be
        // negative and never match.
        if (at[i] != static_cast<BYTE>(text[i])) {
            return false;
        }
    }
    return true;
}

inline bool IsPowerOfTwo(unsigned long long value)
{
    // Subtracting one clears the lowest set bit and sets those below it: 8 & 7 is 0, but 12 & 11
    // is 8. Zero would pass that test, so it is excluded first.
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace disk

#endif

// SPDX-License-Identifier: MIT
// One bit for each index of a window that moves pass by pass: the open
// checks that no two parts of an image share a place mark each part here,
// over more places than one fixed bitmap holds, with no allocation.
#ifndef ZORVELIN_PASS_BITS_H
#define ZORVELIN_PASS_BITS_H

#include "disk/block_device.h"

namespace disk {

class PassBits {
  public:
    static constexpr Offset Length = 8UL << 15;

    // A new pass, over the indexes first to first + Length, none marked.
    void Start(Offset first)
    {
        start = first;
        for (BYTE& byte : bits) {
            byte = 0;
        }
    }

    // False for an index marked before in this pass; an index outside it
    // is left to its own pass.
    bool Mark(Offset index)
    {
        if (index < start || index - start >= Length) {
            return true;
        }
        const Offset bit = index - start;
        const BYTE mask = static_cast<BYTE>(1U << (bit % 8));
        if ((bits[bit / 8] & mask) != 0) {
            return false;
        }
        bits[bit / 8] = static_cast<BYTE>(bits[bit / 8] | mask);
        return true;
    }

  private:
    Offset start = 0;
    BYTE bits[Length / 8] = {};
};

} // namespace disk

#endif

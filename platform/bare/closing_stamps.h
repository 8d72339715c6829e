// SPDX-License-Identifier: MIT
// The stamps a host layer gives a file again just before its close, since
// a file system may stamp a written file with the time of its close: one
// record per open file that DosSetFileInfo stamped.
//
// For the host layers without a C library (DOS, OS/2); includes nothing
// but the platform header, allocates nothing.
#ifndef ZORVELIN_CLOSING_STAMPS_H
#define ZORVELIN_CLOSING_STAMPS_H

#include "platform/platform.h"

template <typename Stamps, unsigned Count> class ClosingStamps {
  public:
    // Holds stamps for handle, in place of what was held for it; false when
    // every place is taken.
    bool Put(HFILE handle, const Stamps& stamps)
    {
        Slot* slot = Find(handle);
        for (Slot& free : slots_) {
            if (slot == nullptr && !free.used)
                slot = &free;
        }
        if (slot == nullptr)
            return false;
        *slot = Slot{handle, true, stamps};
        return true;
    }

    // Hands over and forgets what was held for handle; false when nothing was.
    bool Take(HFILE handle, Stamps& stamps)
    {
        Slot* slot = Find(handle);
        if (slot == nullptr)
            return false;
        stamps = slot->stamps;
        slot->used = false;
        return true;
    }

  private:
    struct Slot {
        HFILE handle;
        bool used;
        Stamps stamps;
    };

    Slot* Find(HFILE handle)
    {
        for (Slot& slot : slots_) {
            if (slot.used && slot.handle == handle)
                return &slot;
        }
        return nullptr;
    }

    Slot slots_[Count]{}; // zero, and constant: no constructor runs at start-up
};

#endif

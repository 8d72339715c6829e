// SPDX-License-Identifier: MIT
// How the disk module says that an image cannot be trusted or used. It
// prints nothing and keeps no state of its own: the call that meets a
// structure that cannot be right, or a layout this program does not reach
// (a GPT disk), returns ERROR_IMAGE_DAMAGED and puts a short text for the
// line "<image>: <what>" into the Problem record its caller gave. Any
// other failure is the code the device gave, passed up as it is.
//
// Each part of the module that checks what it reads (the image formats,
// the partition table) is a ProblemSource: it is handed the record when it
// is opened, and its checks end with `return Damaged("...")`. FAT's three
// parts share their volume's FatGeometry, which carries the record.
#ifndef ZORVELIN_PROBLEM_H
#define ZORVELIN_PROBLEM_H

#include "platform/platform.h"

namespace disk {

// The system's own number for a file or disk whose structure is corrupt.
constexpr USHORT ERROR_IMAGE_DAMAGED = 1392;

// What was wrong at the last ERROR_IMAGE_DAMAGED of the parts that share
// the record: one record for one image, kept by whoever opened it.
struct Problem {
    const char* what = ""; // "the partition table is damaged", ...
};

// Puts what into record, when there is one, and gives ERROR_IMAGE_DAMAGED:
// the one way a part of the module says it met damage.
inline USHORT RecordDamage(Problem* record, const char* what)
{
    if (record != nullptr)
        record->what = what;
    return ERROR_IMAGE_DAMAGED;
}

class ProblemSource {
  protected:
    // The record that Damaged fills from now on.
    void RecordProblemsIn(Problem& record)
    {
        record_ = &record;
    }
    USHORT Damaged(const char* what) const
    {
        return RecordDamage(record_, what);
    }

  private:
    Problem* record_ = nullptr;
};

} // namespace disk

#endif

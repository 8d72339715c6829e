// SPDX-License-Identifier: MIT
// The states a power cut may leave of a recorded run: for each flush epoch
// (the writes after one flush and up to the next, or to the end of the
// run), every write before it landed and any subset of its own.
//
// An epoch of at most depth.exhaustive writes gives every subset; a longer
// one every prefix, every subset with one write left out, and
// depth.randomSubsets random subsets drawn with a fixed seed. A stretch of more than four
// sectors of the same bytes written one after the other (a VHD block's
// zeros) counts its first two and last two sectors as writes and the rest
// as one. A write that leaves its sector as the epoch found it, the
// first of that sector in the epoch, is no write at all; states that
// leave the same bytes are given once.
#ifndef ZORVELIN_CRASH_STATES_H
#define ZORVELIN_CRASH_STATES_H

#include "tests/support/recording_device.h"

#include <cstddef>
#include <vector>

namespace replay {

struct Depth {
    std::size_t exhaustive;
    std::size_t randomSubsets;
};

struct CrashState {
    std::size_t epoch;                // which epoch was cut
    std::vector<std::size_t> applied; // indices into the log, in order
};

struct EpochSummary {
    std::size_t writes; // as the subsets count them
    std::size_t states;
};

// The states of log, a run over start.
std::vector<CrashState> CrashStates(const MemoryImage& start, const std::vector<Event>& log,
                                    Depth depth, std::vector<EpochSummary>* epochs = nullptr);

} // namespace replay

#endif

// SPDX-License-Identifier: MIT
#include "tests/support/crash_states.h"

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>

namespace replay {

namespace {

// One write as the subsets count it: the log entries that land together.
using Unit = std::vector<std::size_t>;

// Turns a recorded log of writes and flushes into the distinct disk states a power cut could
// leave. CrashStates walks the log, collects the writes of one epoch and, at each flush and at the
// end, has UnitsOf group them and Subsets choose which groups landed. Each choice is added to the
// writes of the earlier epochs, and Fingerprint drops a state whose result was seen before. The
// epochs must be taken in log order, because each one builds on all the writes before it.
bool Continues(const Event& before, const Event& next)
{
    return next.sector == before.sector + 1 && next.bytes == before.bytes;
}

std::vector<Unit> UnitsOf(const std::vector<Event>& log, const std::vector<std::size_t>& writes)
{
    std::vector<Unit> units;
    for (std::size_t i = 0; i < writes.size();) {
        std::size_t end = i + 1;
        while (end < writes.size() && Continues(log[writes[end - 1]], log[writes[end]]))
            ++end;
        // Five is the shortest run with a middle left once two writes are taken off each end, so
        // the middle unit is never empty. A run of 100 equal sectors gives five units: 1, 1, 96, 1
        // and 1.
        if (end - i > 4) {
            units.push_back({writes[i]});
            units.push_back({writes[i + 1]});
            units.emplace_back(writes.begin() + static_cast<long>(i + 2),
                               writes.begin() + static_cast<long>(end - 2));
            units.push_back({writes[end - 2]});
            units.push_back({writes[end - 1]});
        } else {
            for (std::size_t k = i; k < end; ++k)
                units.push_back({writes[k]});
        }
        i = end;
    }
    return units;
}

// The subsets of n units to try, each as a mask of the units it keeps.
std::vector<std::vector<bool>> Subsets(std::size_t n, Depth depth, std::mt19937& random)
{
    std::vector<std::vector<bool>> subsets;
    // With n of 0 this still gives one empty mask, so an epoch without writes is tried as a state
    // too. With n of 3 it gives 8 masks.
    if (n <= depth.exhaustive) {
        for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
            std::vector<bool> keep(n);
            for (std::size_t i = 0; i < n; ++i)
                keep[i] = (mask >> i & 1) != 0;
            subsets.push_back(keep);
        }
        return subsets;
    }
    // Lengths 0 and n are both included, so nothing landed and everything landed are tried at
    // every depth.
    for (std::size_t length = 0; length <= n; ++length) {
        std::vector<bool> keep(n, false);
        std::fill_n(keep.begin(), length, true);
        subsets.push_back(keep);
    }
    for (std::size_t left = 0; left < n; ++left) {
        std::vector<bool> keep(n, true);
        keep[left] = false;
        subsets.push_back(keep);
    }
    std::bernoulli_distribution coin(0.5);
    for (std::size_t i = 0; i < depth.randomSubsets; ++i) {
        std::vector<bool> keep(n);
        for (std::size_t k = 0; k < n; ++k)
            keep[k] = coin(random);
        subsets.push_back(keep);
    }
    return subsets;
}

// What a state leaves, for telling equal states apart: the size and the
// sectors that differ from the start.
std::string Fingerprint(const MemoryImage& start, const std::vector<Event>& log,
                        const std::vector<std::size_t>& applied)
{
    // A later write to a sector replaces the earlier one here, as it does on the disk. The map's
    // sector order makes the text independent of the order of the writes.
    std::map<std::uint64_t, std::size_t> last;
    std::uint64_t end = start.size;
    for (const std::size_t index : applied) {
        last[log[index].sector] = index;
        end = std::max(end, log[index].end);
    }
    std::string print = std::to_string(end) + ":";
    for (const auto& [sector, index] : last) {
        if (log[index].bytes == start.SectorAt(sector))
            continue;
        print += std::to_string(sector) + "=";
        print += std::to_string(std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(log[index].bytes.data()), SectorBytes)));
        print += ",";
    }
    return print;
}

} // namespace

std::vector<CrashState> CrashStates(const MemoryImage& start, const std::vector<Event>& log,
                                    Depth depth, std::vector<EpochSummary>* epochs)
{
    // The image as each epoch finds it, for the writes that change nothing.
    MemoryImage found = start;
    // One generator serves all epochs, so the draws for one epoch shift those of the later ones.
    std::mt19937 random(20261224);
    std::vector<CrashState> states;
    std::set<std::string> seen;
    std::vector<std::size_t> before;
    std::vector<std::size_t> epochWrites;
    std::size_t epoch = 0;
    std::set<std::uint64_t> firstInEpoch; // sectors the epoch has written
    auto cut = [&] {
        const std::vector<Unit> units = UnitsOf(log, epochWrites);
        std::size_t added = 0;
        for (const std::vector<bool>& keep : Subsets(units.size(), depth, random)) {
            std::vector<std::size_t> applied = before;
            for (std::size_t u = 0; u < units.size(); ++u)
                if (keep[u])
                    applied.insert(applied.end(), units[u].begin(), units[u].end());
            std::sort(applied.begin() + static_cast<long>(before.size()), applied.end());
            // For write A, flush, write B, the first epoch gives nothing and A; the second gives A
            // again, dropped here, and A with B.
            if (!seen.insert(Fingerprint(start, log, applied)).second)
                continue;
            states.push_back(CrashState{epoch, std::move(applied)});
            ++added;
        }
        if (epochs != nullptr)
            epochs->push_back(EpochSummary{units.size(), added});
        // The next epoch starts after a flush, so all of these writes count as landed from here
        // on, whichever subsets were tried.
        before.insert(before.end(), epochWrites.begin(), epochWrites.end());
        found = Applied(found, log, epochWrites);
        epochWrites.clear();
        firstInEpoch.clear();
        ++epoch;
    };
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].flush)
            cut();
        else if (firstInEpoch.insert(log[i].sector).second && log[i].end <= found.size &&
                 log[i].bytes == found.SectorAt(log[i].sector))
            continue;
        else
            epochWrites.push_back(i);
    }
    // The writes after the last flush have no flush to close them; an empty log also gets its one
    // state here.
    cut();
    return states;
}

} // namespace replay

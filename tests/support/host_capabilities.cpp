// SPDX-License-Identifier: MIT
// What the runner's file system keeps, for the cases to expect.
#include "tests/support/host_tree.h"

namespace host {

namespace {

// The local midnight that begins the day of time.
timespec DayOf(timespec time)
{
    tm local{};
    localtime_r(&time.tv_sec, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return {mktime(&local), 0};
}

} // namespace

timespec Stored(timespec write)
{
    return Can(Capability::ExactWriteTimes) ? write : ToTwoSeconds(write);
}

Stamps Kept(const Stamps& stamps)
{
    return {Can(Capability::AccessTimes) ? ToTwoSeconds(stamps.access) : DayOf(stamps.access),
            ToTwoSeconds(stamps.write)};
}

std::string Created(const std::string& name)
{
    if (Can(Capability::CaseOfNewNames))
        return name;
    std::string capitals = name;
    for (char& c : capitals)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return capitals;
}

} // namespace host

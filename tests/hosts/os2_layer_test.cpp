// SPDX-License-Identifier: MIT
// The OS/2 layer's file calls, on this host over a stand-in for the family
// API: the stamps set again at the close are no part of its result, and a
// transfer counts the bytes a failing call moved.
#include "platform/common/file_requests.h"
#include "platform/os2/os2.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// The calls the layer made, in order, and the one to fail.
std::vector<os2::Call> called;
os2::Call failing = os2::CallExit;
int failingCall = 0; // which call of that kind fails, from 1

} // namespace

USHORT os2::CallFamily(Call call, const USHORT* /*words*/, USHORT /*count*/)
{
    called.push_back(call);
    int seen = 0;
    for (Call made : called)
        seen += made == call ? 1 : 0;
    return call == failing && seen == failingCall ? ERROR_WRITE_FAULT : NO_ERROR;
}

namespace {

TEST(Os2Layer, AFailedRestampIsNoFailedClose)
{
    struct Case {
        const char* name;
        os2::Call failing;
        int call;
        USHORT closeResult;
    };
    const Case cases[] = {
        {"nothing fails", os2::CallExit, 0, NO_ERROR},
        {"the stamps set again at the close", os2::CallSetFileInfo, 2, NO_ERROR},
        {"the close itself", os2::CallClose, 1, ERROR_WRITE_FAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        called.clear();
        failing = c.failing;
        failingCall = c.call;
        FILESTATUS stamps{};
        stamps.fdateLastWrite = 0x2A43;
        ASSERT_EQ(DosSetFileInfo(5, FIL_STANDARD, &stamps, sizeof stamps), NO_ERROR);
        EXPECT_EQ(DosClose(5), c.closeResult);
        const std::vector<os2::Call> expected = {os2::CallSetFileInfo, os2::CallSetFileInfo,
                                                 os2::CallClose};
        EXPECT_EQ(called, expected); // the file is closed whatever failed
    }
}

TEST(Os2Layer, ATransferCountsWhatAFailingCallMoved)
{
    // Two calls: 4 bytes, then 3 more and a failure.
    int calls = 0;
    USHORT done = 0;
    USHORT code = TransferAll(10, &done, [&](USHORT /*at*/, USHORT* moved) -> USHORT {
        *moved = ++calls == 1 ? 4 : 3;
        return calls == 1 ? NO_ERROR : ERROR_DISK_FULL;
    });
    EXPECT_EQ(code, ERROR_DISK_FULL);
    EXPECT_EQ(done, 7);
}

} // namespace

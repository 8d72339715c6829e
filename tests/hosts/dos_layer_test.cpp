// SPDX-License-Identifier: MIT
// The DOS layer's close, on this host over a stand-in for INT 21h: the
// stamps set again at the close are no part of its result.
#include "platform/dos/dos.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// The functions (AH, AL) the layer called, in order, and the one to fail.
std::vector<USHORT> called;
USHORT failing = 0;
int failingCall = 0; // which call of that function fails, from 1
USHORT failCode = 0;

} // namespace

void dos::CallDos(Registers& registers)
{
    called.push_back(registers.ax);
    int seen = 0;
    for (USHORT function : called)
        seen += function == registers.ax ? 1 : 0;
    registers.carry = registers.ax == failing && seen == failingCall;
    registers.ax = registers.carry ? failCode : 0;
}

namespace {

TEST(DosLayer, AFailedRestampIsNoFailedClose)
{
    struct Case {
        const char* name;
        USHORT failing;
        int call;
        USHORT closeResult;
    };
    const Case cases[] = {
        {"nothing fails", 0, 0, NO_ERROR},
        {"the stamp set again at the close", 0x5701, 2, NO_ERROR},
        {"the close itself", 0x3E00, 1, ERROR_WRITE_FAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        called.clear();
        failing = c.failing;
        failingCall = c.call;
        failCode = ERROR_WRITE_FAULT;
        FILESTATUS stamps{};
        stamps.fdateLastWrite = 0x2A43;
        stamps.ftimeLastWrite = 0x20A3;
        ASSERT_EQ(DosSetFileInfo(5, FIL_STANDARD, &stamps, sizeof stamps), NO_ERROR);
        EXPECT_EQ(DosClose(5), c.closeResult);
        const std::vector<USHORT> expected = {0x5701, 0x5701, 0x3E00};
        EXPECT_EQ(called, expected); // the file is closed whatever failed
    }
}

} // namespace

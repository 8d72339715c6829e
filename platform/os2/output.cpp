// SPDX-License-Identifier: MIT
// The machine mode and the end of the process on OS/2. Standard output is
// platform/bare/text_output.cpp over this layer's DosWrite.
#include "platform/os2/os2.h"

using os2::CallFamily;
using os2::DataSelector;
using os2::Offset;

USHORT DosGetMachineMode(BYTE* mode)
{
    const USHORT words[] = {DataSelector(), Offset(mode)};
    return CallFamily(os2::CallGetMachineMode, words, 2);
}

void DosExit(USHORT action, USHORT result)
{
    const USHORT words[] = {action, result};
    CallFamily(os2::CallExit, words, 2);
    for (;;) {
    }
}

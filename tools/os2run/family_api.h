// SPDX-License-Identifier: MIT
// The system calls of the program under the runner.
#ifndef ZORVELIN_OS2RUN_FAMILY_API_H
#define ZORVELIN_OS2RUN_FAMILY_API_H

#include "platform/platform.h"
#include "tools/os2run/machine.h"

namespace os2run {

// Serves ServedCalls[entry] with the arguments on the program's stack;
// mode is what DosGetMachineMode answers. Throws Failure for arguments that
// OS/2 would refuse (a far pointer outside its segment).
void ServeCall(Machine& machine, unsigned entry, BYTE mode);

} // namespace os2run

#endif

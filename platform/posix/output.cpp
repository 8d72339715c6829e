// SPDX-License-Identifier: MIT
// Standard output and the end of the process on a POSIX host, where the
// server of a disk image is stopped.
//
// May assume: the switcher writes whole lines ending in a line feed, which
// is this host's line ending as it stands. Output is unbuffered here, so
// nothing is pending when the process ends.
#include "platform/platform.h"
#include "platform/posix/posix.h"

#include <errno.h>
#include <unistd.h>

void WriteStandardOutput(const char* text, USHORT length)
{
    while (length > 0) {
        ssize_t put = write(STDOUT_FILENO, text, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return; // nowhere to write: the run goes on without its messages
        text += put;
        length = static_cast<USHORT>(length - put);
    }
}

void DosExit(USHORT /*action*/, USHORT result)
{
    // Nothing is reported done that the image's server did not keep.
    if (!posix::ReleaseImage() && result == 0)
        result = 1;
    _exit(result & 0xFF);
}

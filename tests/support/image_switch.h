// SPDX-License-Identifier: MIT
// The whole switch run in this process on an installation inside a disk
// image, as the POSIX layer runs it there: SwitcherMain over a platform
// whose file calls go through platform/hosted's ImageFiles on the given
// image file. The image holds the installation under \TALVORA. Each run is
// a fresh process as far as the switcher and the disk module can tell.
//
// A test program that links this defines the platform's calls through it:
// it cannot link the test platform as well. Runs are one at a time.
#ifndef ZORVELIN_IMAGE_SWITCH_H
#define ZORVELIN_IMAGE_SWITCH_H

#include "disk/block_device.h"

#include <string>

namespace replay {

struct SwitchRun {
    int status;
    std::string output;
};

// mode: 1 switches to OS/2, 0 to DOS.
SwitchRun SwitchInside(disk::BlockDevice& image, BYTE mode);

} // namespace replay

#endif

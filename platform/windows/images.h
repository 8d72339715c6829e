// SPDX-License-Identifier: MIT
// What the Windows host's file services share among its files: the
// system's error numbers and the disk image of the run (images.cpp).
#ifndef ZORVELIN_WINDOWS_IMAGES_H
#define ZORVELIN_WINDOWS_IMAGES_H

#include "platform/hosted/image_on_way.h"
#include "platform/windows/win32.h"

namespace windows {

// The system's own number for a failure: for the file calls these are the
// customary codes (2, 3, 5, 32, ...). A failure without one is 31.
USHORT ErrorCode(DWORD error);

// Files inside a disk image: a path that goes through a regular file
// holding a disk image is served inside the image. One image is attached
// for the run, at the first such open.
//
// AttachImageOnWay: for a path that the system could not follow, finds a
// regular file on its way with more of the path after it, opens and locks
// it and attaches the disk image in it; *inside is then the rest of the
// path. ERROR_PATH_NOT_FOUND: no image on the way. Other codes: the image
// cannot be used; ERROR_ALREADY_REPORTED when a line said why.
USHORT AttachImageOnWay(const char* fileName, const char** inside);
hosted::ImageOnWay& Images();

} // namespace windows

#endif

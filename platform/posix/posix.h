// SPDX-License-Identifier: MIT
// Shared by the POSIX host files: the error mapping at the boundary and the
// resolution of DOS-form paths to host paths.
#ifndef ZORVELIN_POSIX_H
#define ZORVELIN_POSIX_H

#include "platform/hosted/image_on_way.h"
#include "platform/platform.h"

#include <stddef.h>
#include <sys/stat.h>

namespace posix {

// The customary code for a host errno value.
USHORT ErrorCode(int error);

// What a lookup found at the end of a path.
struct Lookup {
    bool exists;
    struct stat status; // of what the path reaches (symbolic links followed), when it exists
    // A regular file where the path needs a folder (ERROR_PATH_NOT_FOUND):
    // the host path's first fileOnWay bytes name it, and rest is the part
    // of the DOS path after it. Else 0 and nullptr.
    size_t fileOnWay;
    const char* rest;
};

// Keeps the path the user typed, whose names are then tried first in their
// own spelling: the program's own paths come uppercased.
void KeepTypedPath(const char* typed);

// Resolves a DOS-form path (backslashes or slashes, any case) to a host
// path in hostPath. Each name is tried as the user typed it, where the
// typed path and this one agree but for case, else as written; a name that
// does not exist so is matched case-insensitively against its folder
// (ASCII letters only), and with several variants the one first in byte
// order wins.
//
// Returns 0 when every folder on the way exists; *found then tells whether
// the last name does and, when it does, what it is. When
// it does not, hostPath ends in the last name as tried first, which is the
// name a new file is given. A folder that cannot be listed is an error.
USHORT ResolvePath(const char* dosPath, char* hostPath, size_t capacity, Lookup* found);

// Files inside a disk image (images.cpp): a path that goes through a
// regular file holding a disk image is served inside the image. One image
// is attached for the run, at the first such open.
//
// AttachImageOnWay: for a path that met a regular file on its way, opens
// and locks that file and attaches the disk image in it; *inside is then
// the rest of the path. ERROR_PATH_NOT_FOUND: no image on the way. Other
// codes: the image cannot be used; ERROR_ALREADY_REPORTED when a line
// said why.
USHORT AttachImageOnWay(const char* fileName, const char** inside);
hosted::ImageOnWay& Images();
// At the end of the process: stops the server of an image served by
// qemu-nbd, once it has written the image out. False, with a line said,
// when it could not.
bool ReleaseImage();

} // namespace posix

#endif

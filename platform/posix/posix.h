// Shared by the POSIX host files: the error mapping at the boundary and the
// resolution of DOS-form paths to host paths.
#ifndef ZORVELIN_POSIX_H
#define ZORVELIN_POSIX_H

#include "platform/platform.h"

#include <stddef.h>

namespace posix {

// The customary code for a host errno value.
USHORT ErrorCode(int error);

// What a lookup found at the end of a path.
struct Lookup {
    bool exists;
    bool isFile;     // a regular file (symbolic links followed)
    bool fromMemory; // taken from what earlier lookups found, unasked
};

// Resolves a DOS-form path (backslashes or slashes, any case) to a host
// path in hostPath. Each component that does not exist as written is
// matched case-insensitively against its directory (ASCII letters only);
// with several variants the one first in byte order wins.
//
// Returns 0 when every directory on the way exists; *found then tells
// whether the last component does and, when it does, whether it is a
// regular file. When it does not, hostPath ends in the last component as
// written, which is the name a new file is given. A path taken from memory
// that the host then does not find calls for ForgetKnownNames and a second
// resolution.
USHORT ResolvePath(const char* dosPath, char* hostPath, size_t capacity, Lookup* found);

// Forgets every folder and name that earlier lookups found.
void ForgetKnownNames();

} // namespace posix

#endif

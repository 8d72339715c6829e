// Shared by the POSIX host files: the error mapping at the boundary and the
// resolution of DOS-form paths to host paths.
#ifndef ZORVELIN_POSIX_H
#define ZORVELIN_POSIX_H

#include "platform/platform.h"

#include <cstddef>
#include <sys/stat.h>

namespace posix {

// The customary code for a host errno value.
USHORT ErrorCode(int error);

// Resolves a DOS-form path (backslashes or slashes, any case) to a host
// path in hostPath. Each component that does not exist as written is
// matched case-insensitively against its directory (ASCII letters only);
// with several variants the one first in byte order wins.
//
// Returns 0 when every directory on the way exists. *lastExists then tells
// whether the last component does; when it does, *status describes it
// (symbolic links followed), and when it does not, hostPath ends in the
// last component as written, which is the name a new file is given.
USHORT ResolvePath(const char* dosPath, char* hostPath, std::size_t capacity, bool* lastExists,
                   struct stat* status);

} // namespace posix

#endif

// SPDX-License-Identifier: MIT
// Whether a disk image in a format another program serves names another
// file: a qcow2 backing file or external data file, a VHDX parent. Any of
// them would have the server open a file the image chose, so such an image
// is refused before the server starts. Only the headers are read, and only
// the fields that name a file. (VDI and VMDK are the disk module's own
// formats, which refuse their parents and foreign extents themselves.)
#ifndef ZORVELIN_NAMED_FILE_H
#define ZORVELIN_NAMED_FILE_H

#include "disk/block_device.h"

namespace disk {

struct NamedFile {
    // "backing file", "external data file" or "parent"; nullptr when the
    // image names no other file.
    const char* what;
    // The file's name as the image gives it, with control bytes shown as
    // '?' and cut with "..." when long; "" when the image gives none (a
    // parent known by its identifier alone).
    char name[128];
};

// Looks at the file's first bytes and, for qcow2 and VHDX, at the fields
// that name files. A failed read passes its error up.
USHORT FindNamedFile(BlockDevice& file, NamedFile* found);

} // namespace disk

#endif

// SPDX-License-Identifier: MIT
// The files beside an image that the image names as parts of itself: a
// VMDK's descriptor names its extents. The disk module opens no file, so
// the host that opened the image opens these too, through this interface.
#ifndef ZORVELIN_EXTENT_OPENER_H
#define ZORVELIN_EXTENT_OPENER_H

#include "disk/block_device.h"

namespace disk {

// The code for an image that another program holds (its extents included):
// nothing in it is read or written, and the line is "<image> is in use".
constexpr USHORT ERROR_IMAGE_IN_USE = ERROR_SHARING_VIOLATION;

class ExtentOpener {
  public:
    // Opens name, a plain file name that the caller has checked (no folder,
    // no device), in the folder that holds the image, as the image itself
    // was opened: for writing only when the image is, and locked the same
    // way. NO_ERROR with *extent, which lasts as long as the opener does.
    // ERROR_FILE_NOT_FOUND: no such file. ERROR_PATH_NOT_FOUND: something
    // there that is not a regular file of that folder (a link, a device).
    // ERROR_IMAGE_IN_USE: another program holds it. Else the host's code.
    virtual USHORT Open(const char* name, BlockDevice** extent) = 0;
    // Whether a folder "<image>.lck" is beside the image: VMware keeps one
    // there while it runs the disk.
    virtual bool HasLockFolder() = 0;

  protected:
    ExtentOpener() = default;
    ExtentOpener(const ExtentOpener&) = default;
    ExtentOpener& operator=(const ExtentOpener&) = default;
    ~ExtentOpener() = default;
};

} // namespace disk

#endif

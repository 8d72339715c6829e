// SPDX-License-Identifier: MIT
#include "disk/slice_device.h"

namespace disk {

// Transfers that fit the slice are shifted by its start and passed to the device under it; others
// fail untouched.
USHORT SliceDevice::Read(Offset offset, void* into, ULONG count)
{
    return Holds(offset, count) ? under->Read(start + offset, into, count) : ERROR_READ_FAULT;
}

USHORT SliceDevice::Write(Offset offset, const void* from, ULONG count)
{
    return Holds(offset, count) ? under->Write(start + offset, from, count) : ERROR_WRITE_FAULT;
}

USHORT SliceDevice::Flush()
{
    // A default-constructed slice has no device to flush.
    return under == nullptr ? ERROR_WRITE_FAULT : under->Flush();
}

} // namespace disk

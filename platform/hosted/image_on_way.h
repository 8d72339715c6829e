// SPDX-License-Identifier: MIT
// What the hosted layers (POSIX, Windows) share of a path that goes through
// a disk image: the image file as the disk module's block device, the
// attach of the image file on the way, written once over the host's calls,
// the one image of a run and the DOS path that leads to it, and DosOpen's order
// between the host's files and the image's.
//
// The host finds the image file on the way, opens and locks it with its
// own calls and serves its positioned reads and writes; what is left is
// the same on every host, and no host call is made here.
#ifndef ZORVELIN_IMAGE_ON_WAY_H
#define ZORVELIN_IMAGE_ON_WAY_H

#include "platform/common/dos_path.h"
#include "platform/hosted/image_files.h"

namespace hosted {

// The image file's bytes, over the host's positioned calls:
//   Calls::Handle: the host's handle of the open file;
//   static USHORT ReadAt(Handle, Offset, void*, ULONG count, ULONG* got);
//   static USHORT WriteAt(Handle, Offset, const void*, ULONG count, ULONG* put);
//   static USHORT Flush(Handle);
//   static USHORT Truncate(Handle, Offset size).
// A read outside the file is an error; a short count is read or written
// on from where it stopped, so that a failure gives the host's own code
// (a full disk or a file size limit: ERROR_DISK_FULL). The file may grow
// (a dynamic VHD allocates blocks at its end, its footer written past them
// first), the bytes skipped reading as zeros.
template <typename Calls> class ImageFile final : public disk::BlockDevice {
  public:
    void Take(typename Calls::Handle handle, disk::Offset size)
    {
        file = handle;
        length = size;
    }

    USHORT Read(disk::Offset offset, void* into, ULONG count) override
    {
        if (offset > length || count > length - offset)
            return ERROR_READ_FAULT;
        ULONG got = 0;
        const USHORT code = Calls::ReadAt(file, offset, into, count, &got);
        if (code != NO_ERROR)
            return code;
        return got == count ? NO_ERROR : ERROR_READ_FAULT;
    }

    USHORT Write(disk::Offset offset, const void* from, ULONG count) override
    {
        const BYTE* bytes = static_cast<const BYTE*>(from);
        for (ULONG done = 0; done < count;) {
            ULONG put = 0;
            const USHORT code =
                Calls::WriteAt(file, offset + done, bytes + done, count - done, &put);
            if (code != NO_ERROR)
                return code;
            if (put == 0)
                return ERROR_WRITE_FAULT;
            done += put;
            if (offset + done > length)
                length = offset + done;
        }
        return NO_ERROR;
    }

    USHORT Flush() override
    {
        return Calls::Flush(file);
    }

    USHORT Truncate(disk::Offset size) override
    {
        if (size > length)
            return ERROR_WRITE_FAULT;
        const USHORT code = Calls::Truncate(file, size);
        if (code == NO_ERROR)
            length = size;
        return code;
    }

    disk::Offset Size() const override
    {
        return length;
    }

  private:
    typename Calls::Handle file{};
    disk::Offset length = 0;
};

// The one image of a run: its files, and the DOS path that reached it,
// which tells the later paths that go through it without a host call.
class ImageOnWay {
  public:
    static constexpr unsigned Capacity = 4096;

    hosted::ImageFiles& Files()
    {
        return files;
    }

    // The part of fileName inside the attached image when fileName goes
    // through it (the path up to it the same but for the case of letters
    // and the kind of separators), else nullptr.
    const char* Inside(const char* fileName) const
    {
        if (!files.Attached())
            return nullptr;
        for (unsigned i = 0; i < prefixLength; ++i) {
            if (fileName[i] == '\0' || !dos_path::SameInPath(fileName[i], prefix[i]))
                return nullptr;
        }
        return dos_path::IsSeparator(fileName[prefixLength])
                   ? dos_path::SkipSeparators(fileName + prefixLength)
                   : nullptr;
    }

    // Keeps the DOS path up to the image's name: fileName up to rest, the
    // part inside the image, without the separators before it. False when
    // it is too long to keep (the later paths are then looked up again).
    bool Remember(const char* fileName, const char* rest)
    {
        auto length = static_cast<unsigned long>(rest - fileName);
        while (length > 0 && dos_path::IsSeparator(fileName[length - 1]))
            --length;
        if (length >= Capacity)
            return false;
        for (unsigned i = 0; i < length; ++i)
            prefix[i] = fileName[i];
        prefix[length] = '\0';
        prefixLength = static_cast<unsigned>(length);
        return true;
    }

  private:
    hosted::ImageFiles files;
    char prefix[Capacity] = {};
    unsigned prefixLength = 0;
};

// DosOpen of a path: inside the attached image when it goes through it;
// else the host's own open (openHere), and when that meets a file on the
// way (ERROR_PATH_NOT_FOUND), the image that attachOnWay finds there, if
// any: attachOnWay(const char** inside) returns NO_ERROR with the part of
// the path inside the image, ERROR_PATH_NOT_FOUND for no image, or the
// image's failure.
template <typename OpenHere, typename AttachOnWay>
USHORT OpenOnWay(ImageOnWay& images, const char* fileName, USHORT openFlags, USHORT openMode,
                 USHORT attribute, ULONG size, HFILE* handle, USHORT* action, OpenHere openHere,
                 AttachOnWay attachOnWay)
{
    const char* inside = images.Inside(fileName);
    if (inside == nullptr) {
        const USHORT code = openHere();
        if (code != ERROR_PATH_NOT_FOUND)
            return code;
        const USHORT reached = attachOnWay(&inside);
        if (reached == ERROR_PATH_NOT_FOUND)
            return code;
        if (reached != NO_ERROR)
            return reached;
    }
    return images.Files().Open(inside, openFlags, openMode, attribute, size, handle, action);
}

// The attach of the image file on the way of a path, written once over the
// host's calls, handed in as a type Host with
//
//   Handle, Place: an open image file; what the host found on the way;
//   USHORT FindOnWay(fileName, Place*, const char** inside): the regular
//       file on the path's way with more of the path after it (*inside);
//       ERROR_PATH_NOT_FOUND when there is none;
//   bool IsAttached(const Place&, const FileIdentity&): the attached file;
//   const char* NameImage(fileName, const Place&, inside): keeps the name
//       the messages give the image, and returns the part of fileName inside
//       it that the later paths are told by, or nullptr;
//   const char* ImageName(): that name;
//   USHORT OpenImage(const Place&, Handle*, bool* readOnly);
//   USHORT Identify(Handle, const Place&, FileIdentity*): the open file is a
//       regular file, the one the path met (else ERROR_PATH_NOT_FOUND);
//   USHORT LockImage(Handle, bool readOnly); USHORT SizeOf(Handle, Offset*);
//   void CloseImage(Handle): lets the lock go with it;
//   ImageFile<Calls>& File(): the image file's bytes;
//   USHORT AttachFile(ImageFiles&, const Place&, bool readOnly): attaches
//       File() with what the host hands the disk module beside it;
//   USHORT ServeImage(Handle, bool readOnly): has another program serve a
//       format Attach left to the layer (ToServe()), its lock giving way to
//       that program's.
template <typename Host> class ImageAttach {
  public:
    static USHORT OnWay(ImageOnWay& images, const char* fileName, const char** inside)
    {
        typename Host::Place place{};
        USHORT code = Host::FindOnWay(fileName, &place, inside);
        if (code != NO_ERROR)
            return code;
        if (images.Files().Attached()) {
            // One image a run: the same file under another name is that one.
            return Host::IsAttached(place, attached) ? NO_ERROR : ERROR_TOO_MANY_OPEN_FILES;
        }
        const char* told = Host::NameImage(fileName, place, *inside);
        code = Attach(images, place);
        if (code == NO_ERROR && told != nullptr)
            images.Remember(fileName, told);
        return code;
    }

  private:
    // Opens, locks and attaches the image file the path met.
    static USHORT Attach(ImageOnWay& images, const typename Host::Place& place)
    {
        typename Host::Handle file{};
        bool readOnly = false;
        USHORT code = Host::OpenImage(place, &file, &readOnly);
        if (code != NO_ERROR)
            return code;
        FileIdentity identity{};
        code = Host::Identify(file, place, &identity);
        if (code == NO_ERROR)
            code = Host::LockImage(file, readOnly);
        // The size once no other program can change it.
        disk::Offset size = 0;
        if (code == NO_ERROR)
            code = Host::SizeOf(file, &size);
        if (code == NO_ERROR) {
            Host::File().Take(file, size);
            code = Host::AttachFile(images.Files(), place, readOnly);
        }
        if (code == NO_ERROR && images.Files().ToServe() != nullptr)
            code = Host::ServeImage(file, readOnly);
        if (code != NO_ERROR) {
            Host::CloseImage(file);
            return code;
        }
        attached = identity;
        return NO_ERROR;
    }

    static inline FileIdentity attached{};
};

} // namespace hosted

#endif

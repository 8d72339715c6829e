// What the hosted layers (POSIX, Windows) share of a path that goes through
// a disk image: the image file as the volume module's block device, the
// one image of a run and the DOS path that leads to it, DosOpen's order
// between the host's files and the image's, and the line for an image
// another program holds.
//
// The host finds the image file on the way, opens and locks it with its
// own calls and serves its positioned reads and writes; what is left is
// the same on every host, and no host call is made here.
#ifndef ZORVELIN_IMAGE_ON_WAY_H
#define ZORVELIN_IMAGE_ON_WAY_H

#include "platform/common/dos_path.h"
#include "platform/hosted/volume/image_files.h"

namespace hosted {

// The image file's bytes, over the host's positioned calls:
//   Calls::Handle: the host's handle of the open file;
//   static USHORT ReadAt(Handle, Offset, void*, ULONG count, ULONG* got);
//   static USHORT WriteAt(Handle, Offset, const void*, ULONG count, ULONG* put);
//   static USHORT Flush(Handle).
// A read outside the file, or a short count, is an error. The file may
// grow at its end (a dynamic VHD allocates blocks there), never elsewhere
// past it.
template <typename Calls> class ImageFile final : public volume::BlockDevice {
  public:
    void Take(typename Calls::Handle handle, volume::Offset size)
    {
        file = handle;
        length = size;
    }

    USHORT Read(volume::Offset offset, void* into, ULONG count) override
    {
        if (offset > length || count > length - offset)
            return ERROR_READ_FAULT;
        ULONG got = 0;
        const USHORT code = Calls::ReadAt(file, offset, into, count, &got);
        if (code != NO_ERROR)
            return code;
        return got == count ? NO_ERROR : ERROR_READ_FAULT;
    }

    USHORT Write(volume::Offset offset, const void* from, ULONG count) override
    {
        if (offset > length)
            return ERROR_WRITE_FAULT;
        ULONG put = 0;
        const USHORT code = Calls::WriteAt(file, offset, from, count, &put);
        if (code != NO_ERROR)
            return code;
        if (put != count)
            return ERROR_WRITE_FAULT;
        if (offset + count > length)
            length = offset + count;
        return NO_ERROR;
    }

    USHORT Flush() override
    {
        return Calls::Flush(file);
    }

    volume::Offset Size() const override
    {
        return length;
    }

  private:
    typename Calls::Handle file{};
    volume::Offset length = 0;
};

// The one image of a run: its files, and the DOS path that reached it,
// which tells the later paths that go through it without a host call.
class ImageOnWay {
  public:
    static constexpr unsigned Capacity = 4096;

    volume::ImageFiles& Files()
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
    volume::ImageFiles files;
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

// Writes text to standard output, whole.
inline void Say(const char* text)
{
    const char* end = text;
    while (*end != '\0' && end - text < 0xFFFF)
        ++end;
    WriteStandardOutput(text, static_cast<USHORT>(end - text));
}

// The line for an image file that cannot be locked: another program (an
// emulator) holds it when inUse, else the lock itself failed.
inline USHORT LockRefused(const char* imageName, bool inUse)
{
    Say(imageName);
    Say(inUse ? " is in use\n" : ": cannot be locked\n");
    return ERROR_ALREADY_REPORTED;
}

} // namespace hosted

#endif

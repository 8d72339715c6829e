// SPDX-License-Identifier: MIT
// The files inside one disk image, served to a hosted layer's DosOpen,
// DosRead, DosWrite, DosQFileInfo, DosSetFileInfo and DosClose.
//
// The layer opens (and locks) the image file, serves its bytes as a
// disk::BlockDevice and attaches it here; from then on it hands every path that
// goes through the image to Open, with the part of the path inside it, and
// every handle that Holds to the other calls. The first open picks the
// volume: the first FAT volume, in the order DOS gives drive letters, that
// holds its path; the rest of the run stays on it.
//
// The checks of the table of open files hold inside the image as on a
// folder: a read-only file (or any file of an image the layer could only
// open for reading) is not opened for writing (ERROR_ACCESS_DENIED), and a
// file this process reads is not replaced (ERROR_SHARING_VIOLATION); a file
// inside the image is known by the place of its directory entry.
//
// An image this program cannot use, or a structure in it that cannot be
// trusted, is reported through image_lines.h ("<image>: <what is wrong>",
// naming the file inside as well where one was being opened, read or
// written), and the call returns ERROR_ALREADY_REPORTED. A file whose old
// clusters could not be freed after it was replaced is reported with a
// line of its own, and its close succeeds. Stamps are FAT's own fields: no
// time zone is applied to them; a copy whose creation stamp is its
// source's (a file open for reading) takes its source's creation tenths
// too.
//
// Freestanding, like the disk module below it.
#ifndef ZORVELIN_IMAGE_FILES_H
#define ZORVELIN_IMAGE_FILES_H

#include "disk/disk_image.h"
#include "disk/fat.h"
#include "disk/partitions.h"
#include "disk/slice_device.h"
#include "platform/hosted/open_files.h"

namespace hosted {

class ImageFiles;

// The table of open files' view of the files inside an image.
struct ImageSystem {
    ImageFiles* owner;

    using Handle = int; // unused: the file lives in the table's State
    struct Stamps {};   // kept in the disk::FatFile, written at the close
    struct State {
        disk::FatFile file;
        char path[128]; // inside the image, for messages; cut when longer

        void Reset()
        {
            *this = State{};
        }
    };

    USHORT Open(const char* path, const OpenRequest& request, USHORT attribute, Handle* handle,
                State* state, bool* existed);
    USHORT Inspect(Handle handle, const State& state, FileFacts* facts) const;
    USHORT SetSize(Handle /*handle*/, ULONG /*size*/, State* /*state*/) const
    {
        return NO_ERROR; // a replacement's length is what is written to it
    }
    USHORT Complete(Handle /*handle*/, State& /*state*/) const
    {
        return NO_ERROR;
    }
    // No owners inside an image.
    bool MayPass(Handle /*source*/, Handle /*replacement*/) const
    {
        return true;
    }
    void Restamp(Handle /*handle*/, const Stamps& /*stamps*/) const {}
    USHORT Close(Handle handle, State& state, bool keep);
};

class ImageFiles {
  public:
    // The handles Open gives are this plus the table's own (from 1), so
    // that a layer tells them from its own.
    static constexpr HFILE FirstHandle = 0x100;

    ImageFiles() : table(ImageSystem{this}) {}
    ImageFiles(const ImageFiles&) = delete;
    ImageFiles& operator=(const ImageFiles&) = delete;

    // Looks at the image file. NO_ERROR: attached, Attached() is true.
    // ERROR_PATH_NOT_FOUND: the file holds no disk image (a plain file on
    // the way of a path), nothing reported. ERROR_ALREADY_REPORTED: a
    // format to convert first, a damaged image or one that cannot be read.
    // name (the image as the messages name it) and file must outlive this
    // object; readOnly: the layer could open the file only for reading.
    //
    // served, when given, tells the formats this module does not read that
    // the layer can have served as a plain disk by another program: Attach
    // then leaves such an image to the layer, saying nothing, and returns
    // NO_ERROR with Attached() false and ToServe() naming the format. Only
    // an image the disk module lets others serve is asked about (not one
    // with a backing file, say).
    //
    // extents, when given, opens the other files an image names as its
    // parts (a VMDK's extents), beside it; it must outlive this object.
    using ServedFormat = bool (*)(const char* format);
    USHORT Attach(disk::BlockDevice& file, const char* name, bool readOnly,
                  ServedFormat served = nullptr, disk::ExtentOpener* extents = nullptr);
    // The disk of an image another program serves, its partition table or
    // bare volume read as on a raw disk; the codes are Attach's, but a disk
    // with no FAT volume is attached (its files are not found).
    USHORT AttachDisk(disk::BlockDevice& disk, const char* name, bool readOnly);
    // The format Attach left to the layer, else nullptr.
    const char* ToServe() const
    {
        return toServe;
    }

    bool Attached() const
    {
        return attached;
    }
    // Whether handle is one of Open's.
    static bool Holds(HFILE handle)
    {
        return handle > FirstHandle && handle <= FirstHandle + 0xFF;
    }

    // DosOpen of path inside the image (from its root, '\' or '/'; "." and
    // ".." resolved by name, as on a folder).
    USHORT Open(const char* path, USHORT openFlags, USHORT openMode, USHORT attribute, ULONG size,
                HFILE* handle, USHORT* action);
    USHORT Read(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead);
    USHORT Write(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten);
    USHORT QueryStatus(HFILE handle, USHORT level, FILESTATUS* info, USHORT size);
    USHORT SetStatus(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size);
    USHORT Close(HFILE handle);

  private:
    friend struct ImageSystem;

    // The line for a failure of the image as a whole, or of one file
    // inside it (path, or nullptr), when code is disk::ERROR_IMAGE_DAMAGED;
    // returns ERROR_ALREADY_REPORTED for it and code unchanged otherwise.
    USHORT Reported(USHORT code, const char* path) const;

    USHORT OpenFile(const char* path, const OpenRequest& request, ImageSystem::State& state,
                    bool* existed);
    USHORT ChooseVolume(const char* path, const char* shown, bool creating);
    USHORT Transfer(HFILE handle, Use use, USHORT count, USHORT* done, BYTE* bytes, bool writing);
    void Know(ImageSystem::State& state);
    const disk::FatFile* SourceOf(const disk::FatFile& other, const FILESTATUS& status) const;
    USHORT CheckApartFromReaders(const disk::FatFile& writing);
    USHORT Apart(ImageSystem::State& state);
    void ReportLost(const char* path, ULONG clusters) const;

    OpenFiles<ImageSystem> table;
    // The table's states that have held a file: which are open, their
    // files' use says.
    ImageSystem::State* states[8] = {};
    USHORT FindVolumes(disk::BlockDevice& bytes);
    USHORT Unreadable(USHORT code) const;
    USHORT RefuseToConvert(disk::BlockDevice& file) const;

    disk::BlockDevice* diskBytes = nullptr; // the disk, partition table and all
    const char* imageName = "";
    const char* toServe = nullptr;
    bool readOnly = false;
    bool attached = false;
    bool mounted = false;
    disk::Problem problem;   // the one record of the image's disk module parts
    char resolved[512] = {}; // the path being opened, "." and ".." taken out
    disk::DiskImage image_;
    disk::VolumePlaces places;
    disk::SliceDevice slice;
    disk::FatVolume fat;
};

} // namespace hosted

#endif

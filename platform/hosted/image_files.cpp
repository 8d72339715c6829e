// SPDX-License-Identifier: MIT
// The files inside one disk image, behind the hosted layer's Dos* calls.
//
// Sections: the table's calls (open, inspect, close through the table of
// open files); the files this run has open (sources and readers kept apart
// from a file being replaced); attaching the image and choosing the
// volume; opening a file; reading, writing, stamps and closing.
#include "platform/hosted/image_files.h"

#include "platform/common/dos_path.h"
#include "platform/hosted/image_lines.h"

namespace hosted {

namespace {

void KeepPath(const char* path, char* into, USHORT capacity)
{
    USHORT at = 0;
    for (; path[at] != '\0' && at + 1 < capacity; ++at)
        into[at] = path[at] == '/' ? '\\' : path[at];
    into[at] = '\0';
}

// A failure that says the volume does not hold the path.
bool NotThere(USHORT code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool IsWriting(const disk::FatFile& file)
{
    return file.use == disk::FatFileUse::Overwriting || file.use == disk::FatFileUse::Replacing;
}

// What a failed lookup of a path says that the run is to hear of: a read
// of the image's folders or boot sector that failed (any code but a path
// not there, a folder named, damage, which have lines of their own, or no
// room for a replacement, which the caller reports as any host's).
bool ReadFailed(USHORT code)
{
    return code != NO_ERROR && !NotThere(code) && code != ERROR_ACCESS_DENIED &&
           code != disk::ERROR_IMAGE_DAMAGED && code != ERROR_DISK_FULL;
}

bool IsDots(const char* element, unsigned length, unsigned dots)
{
    if (length != dots)
        return false;
    for (unsigned i = 0; i < length; ++i) {
        if (element[i] != '.')
            return false;
    }
    return true;
}

// The path with its "." and ".." elements taken out by their names, as a
// folder's lookup takes them ("A\B\..\C" is "A\C"; ".." at the root
// stays there). False when the result does not fit.
bool ResolveDots(const char* path, char* into, unsigned capacity)
{
    unsigned length = 0;
    const char* at = path;
    for (;;) {
        while (dos_path::IsSeparator(*at))
            ++at;
        if (*at == '\0')
            break;
        const char* end = at;
        while (*end != '\0' && !dos_path::IsSeparator(*end))
            ++end;
        const auto elementLength = static_cast<unsigned>(end - at);
        if (IsDots(at, elementLength, 2)) {
            while (length > 0 && into[length - 1] != '\\')
                --length;
            if (length > 0)
                --length;
        } else if (!IsDots(at, elementLength, 1)) {
            if (length + 1 + elementLength + 1 > capacity)
                return false;
            if (length > 0)
                into[length++] = '\\';
            for (unsigned i = 0; i < elementLength; ++i)
                into[length++] = at[i];
        }
        at = end;
    }
    into[length] = '\0';
    return true;
}

} // namespace

// --- The table's calls ---------------------------------------------------

USHORT ImageSystem::Open(const char* path, const OpenRequest& request, USHORT /*attribute*/,
                         Handle* handle, State* state, bool* existed)
{
    *handle = 0;
    KeepPath(path, state->path, sizeof state->path);
    owner->Know(*state);
    return owner->OpenFile(path, request, *state, existed);
}

USHORT ImageSystem::Inspect(Handle /*handle*/, const State& state, FileFacts* facts) const
{
    // Every file is on the one volume; its entry's place tells it apart.
    using namespace disk::fat_layout;
    *facts =
        FileFacts{{1, state.file.entryPlace},
                  true,
                  owner->readOnly || (state.file.entry[EntryAttributes] & AttributeReadOnly) != 0};
    return NO_ERROR;
}

USHORT ImageSystem::Close(Handle /*handle*/, State& state, bool keep)
{
    if (!keep && IsWriting(state.file)) {
        owner->fat.Abandon(state.file);
        return NO_ERROR;
    }
    const USHORT code = owner->Reported(owner->fat.Close(state.file), state.path);
    if (code == NO_ERROR && owner->fat.LostClusters() != 0)
        owner->ReportLost(state.path, owner->fat.LostClusters());
    return code;
}

// --- The files this run has open ---------------------------------------------

void ImageFiles::Know(ImageSystem::State& state)
{
    for (ImageSystem::State*& known : states) {
        if (known == &state)
            return;
        if (known == nullptr) {
            known = &state;
            return;
        }
    }
}

// A file open for reading that other was not, with the creation stamp
// status gives (a stamp of 0 matches none), or nullptr.
const disk::FatFile* ImageFiles::SourceOf(const disk::FatFile& other,
                                          const FILESTATUS& status) const
{
    if (status.fdateCreation == 0 && status.ftimeCreation == 0)
        return nullptr;
    for (const ImageSystem::State* known : states) {
        if (known == nullptr || known->file.use != disk::FatFileUse::Reading ||
            &known->file == &other)
            continue;
        FILESTATUS stamps{};
        fat.Status(known->file, stamps);
        if (stamps.fdateCreation == status.fdateCreation &&
            stamps.ftimeCreation == status.ftimeCreation)
            return &known->file;
    }
    return nullptr;
}

// A file to be written whose chain is cross-linked with one this run
// reads: replaced, its old chain freed would free the other's clusters.
USHORT ImageFiles::CheckApartFromReaders(const disk::FatFile& writing)
{
    for (const ImageSystem::State* known : states) {
        if (known == nullptr || known->file.use != disk::FatFileUse::Reading)
            continue;
        const USHORT code = fat.CheckApart(known->file, writing);
        if (code != NO_ERROR)
            return code;
    }
    return NO_ERROR;
}

// A replacement whose old chain could not be freed once its entry was
// written: the file is the new one, the old clusters are lost.
void ImageFiles::ReportLost(const char* path, ULONG clusters) const
{
    ReportLostClusters(imageName, path, clusters);
}

// --- Attaching the image, choosing the volume ------------------------------

USHORT ImageFiles::Attach(disk::BlockDevice& file, const char* name, bool onlyReadable,
                          ServedFormat served, disk::ExtentOpener* extents)
{
    imageName = name;
    readOnly = onlyReadable;
    toServe = nullptr;
    USHORT code = image_.Open(file, problem, extents);
    if (code == NO_ERROR && image_.Kind() == disk::ImageKind::NotAnImage)
        return ERROR_PATH_NOT_FOUND;
    if (code == NO_ERROR && image_.Kind() == disk::ImageKind::Refused) {
        if (served != nullptr && image_.OthersMayServe() && served(image_.RefusedFormat())) {
            toServe = image_.RefusedFormat();
            return NO_ERROR;
        }
        return RefuseToConvert(file);
    }
    return code == NO_ERROR ? FindVolumes(image_.Disk()) : Unreadable(code);
}

// A refused format's line. One that names another file is not to be
// converted either: the conversion would read that file.
USHORT ImageFiles::RefuseToConvert(disk::BlockDevice& file) const
{
    disk::NamedFile named{};
    const USHORT code = disk::FindNamedFile(file, &named);
    if (code == NO_ERROR && named.what != nullptr)
        return ReportNamedFile(imageName, named);
    return ReportToConvert(imageName, image_.RefusedFormat(), image_.RefusedFeature());
}

USHORT ImageFiles::AttachDisk(disk::BlockDevice& disk, const char* name, bool onlyReadable)
{
    imageName = name;
    readOnly = onlyReadable;
    return FindVolumes(disk);
}

USHORT ImageFiles::FindVolumes(disk::BlockDevice& bytes)
{
    const USHORT code = places.Find(bytes, problem);
    if (code != NO_ERROR)
        return Unreadable(code);
    diskBytes = &bytes;
    attached = true;
    return NO_ERROR;
}

// The line for an image whose structures could not be read or trusted.
USHORT ImageFiles::Unreadable(USHORT code) const
{
    if (code == disk::ERROR_IMAGE_DAMAGED)
        return Reported(code, nullptr);
    if (code == disk::ERROR_IMAGE_IN_USE)
        return ReportInUse(imageName);
    return ReportUnreadable(imageName, code);
}

// Mounts the volumes in turn until one holds path (for a file to be
// created, the folder it goes in). A partition that holds no FAT volume
// (never formatted, or its boot sector damaged) is passed over, as DOS
// gives it no drive; it is reported only when no volume holds the path.
// A volume whose boot sector or folders on the way cannot be read, or
// whose folders are damaged, ends the search: the path might be there.
USHORT ImageFiles::ChooseVolume(const char* path, const char* shown, bool creating)
{
    const char* passedOver = nullptr; // the first partition without a volume
    for (unsigned i = 0; i < places.Count(); ++i) {
        const disk::VolumePlace place = places.At(i);
        slice = disk::SliceDevice(*diskBytes, place.offset, place.length);
        USHORT code = fat.Mount(slice, problem);
        if (code == disk::ERROR_IMAGE_DAMAGED) {
            passedOver = passedOver != nullptr ? passedOver : problem.what;
            continue;
        }
        if (code != NO_ERROR)
            return ReportUnreadable(imageName, code);
        disk::FatFile probe{};
        code = fat.Open(path, disk::FatFileUse::Reading, probe);
        if (code == NO_ERROR)
            fat.Close(probe);
        if (code == ERROR_FILE_NOT_FOUND && creating)
            code = NO_ERROR;
        if (NotThere(code))
            continue;
        if (code == disk::ERROR_IMAGE_DAMAGED)
            return Reported(code, shown);
        if (ReadFailed(code))
            return ReportUnreadable(imageName, code);
        mounted = true;
        return NO_ERROR;
    }
    return passedOver != nullptr ? ReportImage(imageName, passedOver) : ERROR_FILE_NOT_FOUND;
}

USHORT ImageFiles::Reported(USHORT code, const char* path) const
{
    return ReportDamage(imageName, path, code, problem);
}

// --- Opening a file ----------------------------------------------------------

// Reading: the file as it is. Writing an existing file without replacing
// it: written over, into a copy that replaces it at the close. Replacing,
// or creating: a replacement. Neither changes anything until its close,
// and neither is opened when its chain is cross-linked with a file this
// run reads.
USHORT ImageFiles::OpenFile(const char* path, const OpenRequest& request, ImageSystem::State& state,
                            bool* existed)
{
    if (!mounted) {
        const USHORT code = ChooseVolume(path, state.path, request.createIfNew);
        if (code != NO_ERROR)
            return code;
    }
    const bool replacing = OpenFiles<ImageSystem>::IsReplacement(request);
    const bool over = request.writing && !replacing && !readOnly;
    USHORT code = fat.Open(path, over ? disk::FatFileUse::Overwriting : disk::FatFileUse::Reading,
                           state.file);
    *existed = code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
    const bool creating = code == ERROR_FILE_NOT_FOUND && request.createIfNew;
    if (ReadFailed(code))
        return ReportUnreadable(imageName, code);
    if (code != NO_ERROR && !creating)
        return Reported(code, state.path);
    if (*existed && request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS) {
        fat.Close(state.file);
        return ERROR_OPEN_FAILED;
    }
    // A file of an image that can only be read stays open for reading
    // here, and the table refuses it for writing as any read-only file.
    if (*existed && !replacing)
        return over ? Apart(state) : NO_ERROR;
    if (*existed)
        fat.Close(state.file);
    if (readOnly)
        return ERROR_ACCESS_DENIED;
    code = fat.OpenReplacement(path, state.file);
    return code == NO_ERROR ? Apart(state) : Reported(code, state.path);
}

USHORT ImageFiles::Apart(ImageSystem::State& state)
{
    const USHORT code = CheckApartFromReaders(state.file);
    if (code != NO_ERROR)
        fat.Abandon(state.file);
    return Reported(code, state.path);
}

USHORT ImageFiles::Open(const char* path, USHORT openFlags, USHORT openMode, USHORT attribute,
                        ULONG size, HFILE* handle, USHORT* action)
{
    if (!attached)
        return ERROR_INVALID_FUNCTION;
    if (!ResolveDots(path, resolved, sizeof resolved))
        return ERROR_FILENAME_EXCED_RANGE;
    HFILE own = 0;
    const USHORT code = table.Open(resolved, openFlags, openMode, attribute, size, &own, action);
    if (code == NO_ERROR)
        *handle = static_cast<HFILE>(FirstHandle + own);
    return code;
}

// --- Reading, writing, stamps, closing ----------------------------------------

USHORT ImageFiles::Transfer(HFILE handle, Use use, USHORT count, USHORT* done, BYTE* bytes,
                            bool writing)
{
    return table.Transfer(static_cast<HFILE>(handle - FirstHandle), use, count, done,
                          [&](auto& entry, USHORT at, USHORT rest, USHORT* moved) {
                              ULONG got = 0;
                              const USHORT code =
                                  writing ? fat.Write(entry.state.file, bytes + at, rest, &got)
                                          : fat.Read(entry.state.file, bytes + at, rest, &got);
                              *moved = static_cast<USHORT>(got);
                              return Reported(code, entry.state.path);
                          });
}

USHORT ImageFiles::Read(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    return Transfer(handle, Use::Reading, count, bytesRead, static_cast<BYTE*>(buffer), false);
}

USHORT ImageFiles::Write(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    // Written only, never changed: the same loop serves both directions.
    BYTE* bytes = const_cast<BYTE*>(static_cast<const BYTE*>(buffer));
    return Transfer(handle, Use::Writing, count, bytesWritten, bytes, true);
}

USHORT ImageFiles::QueryStatus(HFILE handle, USHORT level, FILESTATUS* info, USHORT size)
{
    OpenFiles<ImageSystem>::Entry* entry = nullptr;
    const USHORT code =
        table.FindForInfo(static_cast<HFILE>(handle - FirstHandle), level, size, Use::Any, &entry);
    if (code != NO_ERROR)
        return code;
    fat.Status(entry->state.file, *info);
    return NO_ERROR;
}

USHORT ImageFiles::SetStatus(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    OpenFiles<ImageSystem>::Entry* entry = nullptr;
    const USHORT code = table.FindForInfo(static_cast<HFILE>(handle - FirstHandle), level, size,
                                          Use::Writing, &entry);
    if (code != NO_ERROR)
        return code;
    fat.SetStamps(entry->state.file, *info, SourceOf(entry->state.file, *info));
    return NO_ERROR;
}

USHORT ImageFiles::Close(HFILE handle)
{
    return table.Close(static_cast<HFILE>(handle - FirstHandle));
}

} // namespace hosted

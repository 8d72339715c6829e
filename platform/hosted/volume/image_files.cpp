#include "platform/hosted/volume/image_files.h"

namespace volume {

namespace {

// One piece of a line: a name or a short text, far below 64 KiB.
void Say(const char* text)
{
    const char* end = text;
    while (*end != '\0')
        ++end;
    WriteStandardOutput(text, static_cast<USHORT>(end - text));
}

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

} // namespace

// --- The table's calls ---------------------------------------------------

USHORT ImageSystem::Open(const char* path, const OpenRequest& request, USHORT /*attribute*/,
                         Handle* handle, State* state, bool* existed)
{
    *handle = 0;
    KeepPath(path, state->path, sizeof state->path);
    return owner->OpenFile(path, request, *state, existed);
}

USHORT ImageSystem::Inspect(Handle /*handle*/, const State& state, FileFacts* facts) const
{
    // Every file is on the one volume; its entry's place tells it apart.
    constexpr BYTE AttributeReadOnly = 0x01;
    *facts = FileFacts{{1, state.file.entryPlace},
                       true,
                       owner->readOnly || (state.file.entry[11] & AttributeReadOnly) != 0};
    return NO_ERROR;
}

USHORT ImageSystem::Close(Handle /*handle*/, State& state, bool keep)
{
    if (!keep && state.file.use == FatFileUse::Replacing) {
        owner->fat.Abandon(state.file);
        return NO_ERROR;
    }
    return owner->Reported(owner->fat.Close(state.file), state.path);
}

// --- Attaching the image, choosing the volume ------------------------------

USHORT ImageFiles::Attach(BlockDevice& file, const char* name, bool onlyReadable,
                          ServedFormat served)
{
    imageName = name;
    readOnly = onlyReadable;
    USHORT code = image_.Open(file);
    if (code == NO_ERROR && image_.Kind() == ImageKind::NotAnImage)
        return ERROR_PATH_NOT_FOUND;
    if (code == NO_ERROR && image_.Kind() == ImageKind::Refused) {
        if (served != nullptr && served(image_.RefusedFormat()))
            return ERROR_FORMAT_TO_SERVE;
        Say(imageName);
        Say(": a disk image in ");
        Say(image_.RefusedFormat());
        Say(" format; convert it first: qemu-img convert -O raw ");
        Say(imageName);
        Say(" ");
        Say(imageName);
        Say(".img\n");
        return ERROR_ALREADY_REPORTED;
    }
    return code == NO_ERROR ? FindVolumes(image_.Disk()) : Unreadable(code);
}

USHORT ImageFiles::AttachDisk(BlockDevice& disk, const char* name, bool onlyReadable)
{
    imageName = name;
    readOnly = onlyReadable;
    return FindVolumes(disk);
}

USHORT ImageFiles::FindVolumes(BlockDevice& bytes)
{
    const USHORT code = places.Find(bytes);
    if (code != NO_ERROR)
        return Unreadable(code);
    diskBytes = &bytes;
    attached = true;
    return NO_ERROR;
}

// The line for an image whose structures could not be read or trusted.
USHORT ImageFiles::Unreadable(USHORT code) const
{
    if (code == ERROR_IMAGE_DAMAGED)
        return Reported(code, nullptr);
    Say("Can't read ");
    Say(imageName);
    Say("\n");
    return ERROR_ALREADY_REPORTED;
}

// Mounts the volumes in turn until one holds path (for a file to be
// created, the folder it goes in). A volume that cannot be mounted or
// whose folders on the way are damaged ends the search: the path might be
// there.
USHORT ImageFiles::ChooseVolume(const char* path, const char* shown, bool creating)
{
    for (unsigned i = 0; i < places.Count(); ++i) {
        const VolumePlace place = places.At(i);
        slice = SliceDevice(*diskBytes, place.offset, place.length);
        USHORT code = fat.Mount(slice);
        if (code != NO_ERROR)
            return Reported(code, nullptr);
        FatFile probe{};
        code = fat.Open(path, FatFileUse::Reading, probe);
        if (code == NO_ERROR)
            fat.Close(probe);
        if (code == ERROR_FILE_NOT_FOUND && creating)
            code = NO_ERROR;
        if (NotThere(code))
            continue;
        if (code == ERROR_IMAGE_DAMAGED)
            return Reported(code, shown);
        mounted = true;
        return NO_ERROR;
    }
    return ERROR_FILE_NOT_FOUND;
}

USHORT ImageFiles::Reported(USHORT code, const char* path) const
{
    if (code != ERROR_IMAGE_DAMAGED)
        return code;
    Say(imageName);
    Say(": ");
    if (path != nullptr) {
        Say(path);
        Say(": ");
    }
    Say(Problem());
    Say("\n");
    return ERROR_ALREADY_REPORTED;
}

// --- Opening a file ----------------------------------------------------------

// Reading: the file as it is. Writing an existing file without replacing
// it: in place. Replacing, or creating: a replacement, which changes
// nothing until its close.
USHORT ImageFiles::OpenFile(const char* path, const OpenRequest& request, ImageSystem::State& state,
                            bool* existed)
{
    if (!mounted) {
        const USHORT code = ChooseVolume(path, state.path, request.createIfNew);
        if (code != NO_ERROR)
            return code;
    }
    const bool replacing = OpenFiles<ImageSystem>::IsReplacement(request);
    const bool inPlace = request.writing && !replacing && !readOnly;
    USHORT code = fat.Open(path, inPlace ? FatFileUse::InPlace : FatFileUse::Reading, state.file);
    *existed = code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
    const bool creating = code == ERROR_FILE_NOT_FOUND && request.createIfNew;
    if (code != NO_ERROR && !creating)
        return Reported(code, state.path);
    if (*existed && request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS) {
        fat.Close(state.file);
        return ERROR_OPEN_FAILED;
    }
    // A file of an image that can only be read stays open for reading
    // here, and the table refuses it for writing as any read-only file.
    if (*existed && !replacing)
        return NO_ERROR;
    if (readOnly)
        return ERROR_ACCESS_DENIED;
    if (*existed)
        fat.Close(state.file);
    return Reported(fat.OpenReplacement(path, state.file), state.path);
}

USHORT ImageFiles::Open(const char* path, USHORT openFlags, USHORT openMode, USHORT attribute,
                        ULONG size, HFILE* handle, USHORT* action)
{
    if (!attached)
        return ERROR_INVALID_FUNCTION;
    HFILE own = 0;
    const USHORT code = table.Open(path, openFlags, openMode, attribute, size, &own, action);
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
    fat.SetStamps(entry->state.file, *info);
    return NO_ERROR;
}

USHORT ImageFiles::Close(HFILE handle)
{
    return table.Close(static_cast<HFILE>(handle - FirstHandle));
}

} // namespace volume

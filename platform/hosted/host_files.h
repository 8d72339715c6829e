// SPDX-License-Identifier: MIT
// The file services of the hosts over a C library or Win32 (POSIX, Windows),
// written once over each host's primitive calls: the temporaries that
// replace files and their sweep, the write-back of an existing file through
// a copy that goes over it at the close, and the Dos* calls' choice between
// the run's disk image and the host's own files.
//
// Sections:
//   1. The temporaries: their names, their making, the sweep of leftovers.
//   2. ReplacingSystem: the table of open files' System over the host.
//   3. HostFiles: the Dos* calls of the host's files and of the image.
//
// A host hands in a type Host with
//
//   Handle, Status, Stamps: an open file, what the host knows of a file
//       (identity, kind, owner, bits), the stamps kept for the close;
//   PathCapacity, ExistsCode: the longest path with its end; DosOpen's code
//       for a file there when the open must create it;
//   USHORT LookUp(fileName, path, Status*, bool* exists): the host path the
//       DOS-form name stands for, and the status of what it names;
//   FileFacts FactsOf(const Status&); USHORT StatusOf(Handle, Status*);
//   bool MayPass(Handle read, Handle written): whether the bytes of the
//       file read may go into the file written, given who may read each;
//   bool MayReplace(const Status&, bool keepOwner): whether the file can be
//       replaced by a new one with its owner (when keepOwner) and its bits;
//   USHORT OpenHere(path, const OpenRequest&, attribute, bool exists, Handle*);
//   USHORT OpenToCopy(path, Handle*): opens a file for reading its bytes;
//   USHORT FinalPath(path, out): the path of the file that path names, its
//       links followed;
//   unsigned FolderLength(path): path's folder with its last separator;
//   USHORT CreateNew(path, const OpenRequest&, attribute, const Status* old,
//       bool keepOwner, Handle*): a new file, held against the sweep while
//       it is open; it takes old's owner (where the host may give it, and
//       must when keepOwner) and its bits; ErrorFileExists when the name
//       is taken;
//   void RestoreStamps(Handle, const Status&): gives the file those stamps;
//   bool FolderRefuses(USHORT code): the folder takes no new file;
//   bool RandomNumber(unsigned long*): 32 bits from the system's random source;
//   template <typename Visit> void ListFolder(folder, Visit): visit(name)
//       for each entry of the folder ("" for the current one);
//   void RemoveLeftover(path): removes a temporary that is surely a dead
//       run's: a regular file of this user that no run holds;
//   USHORT Read/Write(Handle, bytes, USHORT count, USHORT* moved): one call;
//   USHORT Skip(Handle, ULONG offset): moves to offset from the start;
//   USHORT SetSize(Handle, ULONG); void Restamp(Handle, const Stamps&);
//   USHORT Flush(Handle); USHORT Close(Handle);
//   MovesOpenFiles: whether a file still open can be moved over a name;
//   USHORT MoveOver(from, to): a new file over a name;
//   USHORT ReplaceOver(from, to): a copy over an existing file, keeping what
//       the host keeps of a file beyond its bytes and stamps;
//   void Remove(path);
//   USHORT Describe(Handle, FILESTATUS*): DosQFileInfo's record;
//   USHORT Stamp(Handle, const FILESTATUS&, Stamps*): DosSetFileInfo's stamps;
//   ImageOnWay& Images(); USHORT AttachImageOnWay(fileName, const char** inside).
#ifndef ZORVELIN_HOST_FILES_H
#define ZORVELIN_HOST_FILES_H

#include "platform/hosted/image_on_way.h"
#include "platform/hosted/open_files.h"

namespace hosted {

// --- 1. The temporaries ----------------------------------------------------

// Copies count bytes; the caller has checked the room.
inline void CopyBytes(char* to, const char* from, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        to[i] = from[i];
}

inline bool SameText(const char* a, const char* b)
{
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

template <typename Host> struct Temporaries {
    static constexpr unsigned Capacity = Host::PathCapacity;

    // Removes the leftovers of dead runs from the folder of path, once a
    // run for each folder.
    static void Sweep(const char* path)
    {
        static char swept[Capacity]; // the folder swept last
        unsigned length = Host::FolderLength(path);
        if (length + TemporaryNameLength >= Capacity)
            return;
        char leftover[Capacity];
        CopyBytes(leftover, path, length);
        leftover[length] = '\0';
        if (SameText(leftover, swept))
            return;
        CopyBytes(swept, leftover, length + 1);
        Host::ListFolder(swept, [&](const char* name) {
            if (!IsTemporaryName(name))
                return;
            CopyBytes(leftover + length, name, TemporaryNameLength + 1);
            Host::RemoveLeftover(leftover);
        });
    }

    // Creates a new temporary beside target, named in temporary, under a
    // name no other user can foresee; a name taken is tried again.
    static USHORT Create(const char* target, const OpenRequest& request, USHORT attribute,
                         const typename Host::Status* old, bool keepOwner, char* temporary,
                         typename Host::Handle* opened)
    {
        unsigned length = Host::FolderLength(target);
        if (length + TemporaryNameLength >= Capacity)
            return ERROR_FILENAME_EXCED_RANGE;
        CopyBytes(temporary, target, length);
        USHORT code = ErrorFileExists;
        for (int attempt = 0; attempt < 16 && code == ErrorFileExists; ++attempt) {
            unsigned long number = 0;
            if (!Host::RandomNumber(&number)) {
                code = ERROR_GEN_FAILURE;
                break;
            }
            TemporaryName(number, temporary + length);
            code = Host::CreateNew(temporary, request, attribute, old, keepOwner, opened);
        }
        if (code != NO_ERROR)
            temporary[0] = '\0';
        return code;
    }
};

// --- 2. ReplacingSystem ------------------------------------------------------

// The table of open files' System (open_files.h) over the host's calls. A
// replacement is written to a temporary beside its target, moved over the
// name at the close. An existing file opened for writing alone (SYSTEM.INI's
// write-back) is written to a temporary beside the file its name reaches,
// links followed, with the file's owner and bits; at the close the old
// bytes past those written follow, and the copy goes over the file, so that
// a kill or a power cut leaves the old file or the new one. Where the
// folder takes no new file, or the file's owner or bits cannot be kept, the
// file is written in place as it stands.
template <typename Host> struct ReplacingSystem {
    using Handle = typename Host::Handle;
    using Stamps = typename Host::Stamps;
    static constexpr unsigned Capacity = Host::PathCapacity;

    struct State {
        bool existed;
        bool copying; // the temporary is a copy of target, written over it at the close
        typename Host::Status old; // the file the name reached, when it existed
        char temporary[Capacity];  // written until the close; else empty
        char target[Capacity];

        // The paths are written before they are read: a new entry clears
        // only what says whether they hold anything.
        void Reset()
        {
            existed = false;
            copying = false;
            temporary[0] = '\0';
            target[0] = '\0';
        }
    };

    static USHORT Open(const char* fileName, const OpenRequest& request, USHORT attribute,
                       Handle* opened, State* state, bool* existed)
    {
        bool exists = false;
        USHORT code = Host::LookUp(fileName, state->target, &state->old, &exists);
        if (code != NO_ERROR)
            return code;
        *existed = exists;
        if (exists) {
            if (request.ifExists == OPEN_ACTION_FAIL_IF_EXISTS)
                return Host::ExistsCode;
            // A device is not even opened: opening some has effects of their
            // own. The other checks wait for the open file.
            if (!Host::FactsOf(state->old).isFile)
                return ERROR_ACCESS_DENIED;
            state->existed = true;
        } else if (!request.createIfNew) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (OpenFiles<ReplacingSystem>::IsReplacement(request)) {
            Temporaries<Host>::Sweep(state->target);
            return Temporaries<Host>::Create(state->target, request, attribute,
                                             exists ? &state->old : nullptr, false,
                                             state->temporary, opened);
        }
        code = Host::OpenHere(state->target, request, attribute, exists, opened);
        if (code != NO_ERROR || !exists || !request.writing || request.reading)
            return code;
        return OpenCopy(request, attribute, opened, state);
    }

    static USHORT Inspect(Handle handle, const State& state, FileFacts* facts)
    {
        if (state.temporary[0] != '\0' && state.existed) {
            *facts = Host::FactsOf(state.old);
            return NO_ERROR;
        }
        typename Host::Status status{};
        USHORT code = Host::StatusOf(handle, &status);
        if (code == NO_ERROR)
            *facts = Host::FactsOf(status);
        return code;
    }

    static USHORT SetSize(Handle handle, ULONG size, State* /*state*/)
    {
        return Host::SetSize(handle, size);
    }

    // A copy gets the old bytes past those written before its stamps are
    // set again.
    static USHORT Complete(Handle handle, State& state)
    {
        if (!state.copying)
            return NO_ERROR;
        typename Host::Status status{};
        USHORT code = Host::StatusOf(handle, &status);
        ULONG written = code == NO_ERROR ? Host::SizeOf(status) : 0;
        if (code == NO_ERROR)
            code = CopyTail(handle, written, state.target);
        // Nothing written leaves the file's stamps as they were.
        if (code == NO_ERROR && written == 0)
            Host::RestoreStamps(handle, state.old);
        return code;
    }

    static void Restamp(Handle handle, const Stamps& stamps)
    {
        Host::Restamp(handle, stamps);
    }

    static bool MayPass(Handle source, Handle replacement)
    {
        return Host::MayPass(source, replacement);
    }

    // A temporary goes over its name only once its bytes are on the disk (a
    // power cut must not leave an empty file under the name), and, where
    // the host can move an open file, while it is open, so that no sweep
    // takes it for a leftover.
    static USHORT Close(Handle handle, State& state, bool keep)
    {
        bool replacing = state.temporary[0] != '\0';
        USHORT code = NO_ERROR;
        if (replacing && keep)
            code = Host::Flush(handle);
        bool move = replacing && keep && code == NO_ERROR;
        bool moved = false;
        if (move && Host::MovesOpenFiles)
            moved = (code = MoveOver(state)) == NO_ERROR;
        USHORT closed = Host::Close(handle);
        if (code == NO_ERROR)
            code = closed;
        if (move && !Host::MovesOpenFiles && code == NO_ERROR)
            moved = (code = MoveOver(state)) == NO_ERROR;
        if (replacing && !moved)
            Host::Remove(state.temporary);
        state.temporary[0] = '\0';
        return code;
    }

  private:
    static USHORT MoveOver(const State& state)
    {
        return state.copying ? Host::ReplaceOver(state.temporary, state.target)
                             : Host::MoveOver(state.temporary, state.target);
    }

    // Swaps the file opened in place for a temporary beside the file its
    // name reaches, where that folder takes one and the file's owner and
    // bits go with it. A read-only file stays as it is: the table refuses it.
    static USHORT OpenCopy(const OpenRequest& request, USHORT attribute, Handle* opened,
                           State* state)
    {
        if (Host::FactsOf(state->old).readOnly || !Host::MayReplace(state->old, true))
            return NO_ERROR;
        char final[Capacity];
        if (Host::FinalPath(state->target, final) != NO_ERROR)
            return NO_ERROR;
        Temporaries<Host>::Sweep(final);
        Handle copy{};
        USHORT code = Temporaries<Host>::Create(final, request, attribute, &state->old, true,
                                                state->temporary, &copy);
        if (code != NO_ERROR) {
            if (Host::FolderRefuses(code))
                return NO_ERROR;
            Host::Close(*opened);
            return code;
        }
        Host::Close(*opened);
        *opened = copy;
        CopyBytes(state->target, final, Capacity);
        state->copying = true;
        return NO_ERROR;
    }

    // Appends the bytes of the file at path that lie past the copy's end.
    static USHORT CopyTail(Handle copy, ULONG written, const char* path)
    {
        Handle old{};
        USHORT code = Host::OpenToCopy(path, &old);
        if (code != NO_ERROR)
            return code;
        code = Host::Skip(old, written);
        char piece[4096];
        while (code == NO_ERROR) {
            USHORT got = 0;
            code = TransferAll(sizeof piece, &got, [&](USHORT at, USHORT* moved) {
                return Host::Read(old, piece + at, static_cast<USHORT>(sizeof piece - at), moved);
            });
            if (code != NO_ERROR || got == 0)
                break;
            USHORT put = 0;
            code = TransferAll(got, &put, [&](USHORT at, USHORT* moved) {
                return Host::Write(copy, piece + at, static_cast<USHORT>(got - at), moved);
            });
            if (code == NO_ERROR && put != got)
                code = ERROR_DISK_FULL;
        }
        Host::Close(old);
        return code;
    }
};

// --- 3. HostFiles --------------------------------------------------------------

// The Dos* calls: a handle of a file inside the run's image, and a path
// through it, go to the image's files; the rest to the host's.
template <typename Host> class HostFiles {
  public:
    using Table = OpenFiles<ReplacingSystem<Host>>;

    static USHORT Open(const char* fileName, HFILE* handle, USHORT* action, ULONG size,
                       USHORT attribute, USHORT openFlags, USHORT openMode)
    {
        return OpenOnWay(
            Host::Images(), fileName, openFlags, openMode, attribute, size, handle, action,
            [&] {
                return table.Open(fileName, openFlags, openMode, attribute, size, handle, action);
            },
            [&](const char** inside) { return Host::AttachImageOnWay(fileName, inside); });
    }

    static USHORT Read(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
    {
        if (ImageFiles::Holds(handle))
            return Host::Images().Files().Read(handle, buffer, count, bytesRead);
        char* bytes = static_cast<char*>(buffer);
        return table.Transfer(handle, Use::Reading, count, bytesRead,
                              [&](auto& file, USHORT at, USHORT rest, USHORT* moved) {
                                  return Host::Read(file.handle, bytes + at, rest, moved);
                              });
    }

    static USHORT Write(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
    {
        if (ImageFiles::Holds(handle))
            return Host::Images().Files().Write(handle, buffer, count, bytesWritten);
        const char* bytes = static_cast<const char*>(buffer);
        return table.Transfer(handle, Use::Writing, count, bytesWritten,
                              [&](auto& file, USHORT at, USHORT rest, USHORT* moved) {
                                  return Host::Write(file.handle, bytes + at, rest, moved);
                              });
    }

    static USHORT Close(HFILE handle)
    {
        if (ImageFiles::Holds(handle))
            return Host::Images().Files().Close(handle);
        return table.Close(handle);
    }

    static USHORT QueryStatus(HFILE handle, USHORT level, FILESTATUS* info, USHORT size)
    {
        if (ImageFiles::Holds(handle))
            return Host::Images().Files().QueryStatus(handle, level, info, size);
        typename Table::Entry* file = nullptr;
        USHORT code = table.FindForInfo(handle, level, size, Use::Any, &file);
        return code != NO_ERROR ? code : Host::Describe(file->handle, info);
    }

    static USHORT SetStatus(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
    {
        if (ImageFiles::Holds(handle))
            return Host::Images().Files().SetStatus(handle, level, info, size);
        typename Table::Entry* file = nullptr;
        USHORT code = table.FindForInfo(handle, level, size, Use::Writing, &file);
        if (code == NO_ERROR)
            code = Host::Stamp(file->handle, *info, &file->stamps);
        if (code == NO_ERROR)
            file->stamped = true;
        return code;
    }

  private:
    static inline Table table;
};

} // namespace hosted

#endif

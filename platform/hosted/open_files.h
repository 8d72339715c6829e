// SPDX-License-Identifier: MIT
// The table of open files of the POSIX and Windows layers, and the order of
// DosOpen's checks, written once: each host keeps only its system calls and
// its error mapping, handed in as a System type with
//
//   Handle, Stamps: the host's own handle, and the stamps it keeps for the
//       close (every write moves the last-write time, so they are set again);
//   State: what else the host keeps of an open file, with a Reset() that
//       readies it for a new entry;
//   USHORT Open(fileName, const OpenRequest&, attribute, Handle*,
//       State*, bool* existed): opens the file as the request says; a
//       replacement opens a new temporary file beside its target instead;
//   USHORT Inspect(Handle, const State&, FileFacts*): what the file
//       the open stands for is (for a replacement, the target as it was);
//   USHORT SetSize(Handle, ULONG size, State*): extends a new file;
//   USHORT Complete(Handle, State&): finishes the bytes of a file that
//       nothing spoiled, before its stamps are set again;
//   bool MayPass(Handle source, Handle replacement): whether the bytes of a
//       file open for reading may go into the replacement, whose owner
//       and bits the open gave it;
//   void Restamp(Handle, const Stamps&): sets the kept stamps again;
//   USHORT Close(Handle, State&, bool keep): closes the file; a
//       replacement is flushed and moved over its target when keep says
//       so, and its temporary removed in every other case.
//
// A replacement (an open that replaces the file there, or creates it)
// writes to its temporary, so that until its close the target keeps its
// old bytes whatever fails, and a target that is a link is replaced rather
// than written through. It goes over its target only when no read or write
// of this process failed while it was open: a copy cut short by a failed
// read leaves the old file. A kill may leave a temporary: its name is
// TemporaryPrefix, eight hexadecimal digits and TemporarySuffix, and a
// later replacement in its folder removes it (host_files.h).
//
// A handle is the position of its file in the table, from 1. The program
// opens at most two files at a time, all from one thread.
#ifndef ZORVELIN_OPEN_FILES_H
#define ZORVELIN_OPEN_FILES_H

#include "platform/common/file_requests.h"

// Which file an open reached, whatever path or link led there: a volume (or
// device) and the file's number on it.
struct FileIdentity {
    unsigned long long volume;
    unsigned long long index;

    bool operator==(const FileIdentity&) const = default;
};

// What a host tells of a file it has just opened.
struct FileFacts {
    FileIdentity identity;
    bool isFile;   // a regular file, not a folder or a device
    bool readOnly; // the read-only attribute, or no write permission at all
};

constexpr char TemporaryPrefix[] = "zorvelin-";
constexpr char TemporarySuffix[] = ".tmp";
constexpr unsigned TemporaryNameLength = 21; // the prefix, 8 digits and the suffix

// A host's code for a name already taken (the customary number).
constexpr USHORT ErrorFileExists = 80;

// The name of temporary number in out, which holds TemporaryNameLength + 1.
inline void TemporaryName(unsigned long number, char* out)
{
    static const char Digits[] = "0123456789abcdef";
    char* at = out;
    for (const char* c = TemporaryPrefix; *c != '\0'; ++c)
        *at++ = *c;
    for (int shift = 28; shift >= 0; shift -= 4)
        *at++ = Digits[(number >> shift) & 0xF];
    for (const char* c = TemporarySuffix; *c != '\0'; ++c)
        *at++ = *c;
    *at = '\0';
}

// Whether name is one that TemporaryName gives.
inline bool IsTemporaryName(const char* name)
{
    char pattern[TemporaryNameLength + 1];
    TemporaryName(0, pattern);
    unsigned i = 0;
    for (; i < TemporaryNameLength && name[i] != '\0'; ++i) {
        bool digit = i >= sizeof TemporaryPrefix - 1 && i < sizeof TemporaryPrefix + 7;
        char c = name[i];
        bool matches = digit ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : c == pattern[i];
        if (!matches)
            return false;
    }
    return i == TemporaryNameLength && name[i] == '\0';
}

// What a call needs of the handle it is given.
enum class Use { Any, Reading, Writing };

template <typename System> class OpenFiles {
  public:
    OpenFiles() = default;
    explicit OpenFiles(const System& system) : system_(system) {}

    struct Entry {
        typename System::Handle handle;
        typename System::Stamps stamps;
        typename System::State state;
        FileIdentity identity;
        bool used;
        bool readable;
        bool writable;
        bool stamped;
        bool replacing;
        USHORT spoiled; // the code of a read or write that failed while it was open
        USHORT refused; // a file read whose bytes may not go into an open replacement
    };

    USHORT Open(const char* fileName, USHORT openFlags, USHORT openMode, USHORT attribute,
                ULONG size, HFILE* handle, USHORT* action)
    {
        OpenRequest request{};
        USHORT code = DecodeOpen(openFlags, openMode, request);
        if (code != NO_ERROR)
            return code;
        Entry* slot = FreeSlot();
        if (slot == nullptr)
            return ERROR_TOO_MANY_OPEN_FILES;
        typename System::Handle opened{};
        bool existed = false;
        typename System::State& state = slot->state;
        state.Reset();
        code = system_.Open(fileName, request, attribute, &opened, &state, &existed);
        if (code != NO_ERROR)
            return code;
        FileFacts facts{};
        code = Admit(opened, existed, request, size, facts, state);
        if (code != NO_ERROR) {
            system_.Close(opened, state, false);
            return code;
        }
        slot->handle = opened;
        slot->stamps = {};
        slot->identity = facts.identity;
        slot->used = true;
        slot->readable = request.reading;
        slot->writable = request.writing;
        slot->stamped = false;
        slot->replacing = IsReplacement(request);
        slot->spoiled = NO_ERROR;
        slot->refused = NO_ERROR;
        if (slot->replacing)
            RefuseSourcesTo(*slot);
        *handle = static_cast<HFILE>(slot - entries_ + 1);
        *action = OpenAction(existed, request);
        return NO_ERROR;
    }

    // The open file of handle, when it allows the use.
    USHORT Find(HFILE handle, Use use, Entry** entry)
    {
        if (handle < 1 || handle > Capacity || !entries_[handle - 1].used)
            return ERROR_INVALID_HANDLE;
        Entry& found = entries_[handle - 1];
        if ((use == Use::Reading && !found.readable) || (use == Use::Writing && !found.writable))
            return ERROR_ACCESS_DENIED;
        *entry = &found;
        return NO_ERROR;
    }

    // DosQFileInfo's and DosSetFileInfo's checks of their arguments.
    USHORT FindForInfo(HFILE handle, USHORT level, USHORT size, Use use, Entry** entry)
    {
        USHORT code = CheckInfoRequest(level, size);
        return code != NO_ERROR ? code : Find(handle, use, entry);
    }

    // DosRead's or DosWrite's loop on one open file: move(entry, bytes done
    // so far, bytes left, &bytes moved) is the host's single call.
    template <typename Move>
    USHORT Transfer(HFILE handle, Use use, USHORT count, USHORT* done, Move move)
    {
        *done = 0;
        Entry* file = nullptr;
        USHORT code = Find(handle, use, &file);
        if (code != NO_ERROR)
            return code;
        if (use == Use::Reading && file->refused != NO_ERROR) {
            Spoil(file->refused);
            return file->refused;
        }
        code = TransferAll(count, done, [&](USHORT at, USHORT* moved) {
            return move(*file, at, static_cast<USHORT>(count - at), moved);
        });
        if (code != NO_ERROR)
            Spoil(code);
        return code;
    }

    // Whether an open writes to a temporary that replaces its target.
    static bool IsReplacement(const OpenRequest& request)
    {
        return request.writing && request.ifExists == OPEN_ACTION_REPLACE_IF_EXISTS;
    }

    USHORT Close(HFILE handle)
    {
        Entry* file = nullptr;
        USHORT code = Find(handle, Use::Any, &file);
        if (code != NO_ERROR)
            return code;
        if (file->spoiled == NO_ERROR)
            file->spoiled = system_.Complete(file->handle, file->state);
        if (file->stamped)
            system_.Restamp(file->handle, file->stamps);
        file->used = false;
        USHORT closed = system_.Close(file->handle, file->state, file->spoiled == NO_ERROR);
        return file->spoiled != NO_ERROR ? file->spoiled : closed;
    }

  private:
    static constexpr USHORT Capacity = 8;

    Entry* FreeSlot()
    {
        for (Entry& entry : entries_) {
            if (!entry.used)
                return &entry;
        }
        return nullptr;
    }

    // Keeps every open replacement from going over its target.
    void Spoil(USHORT code)
    {
        for (Entry& entry : entries_) {
            if (entry.used && entry.replacing && entry.spoiled == NO_ERROR)
                entry.spoiled = code;
        }
    }

    // A file this process reads may go into a replacement only where the
    // replacement's owner, and whoever its bits let read it, could read the
    // file itself: otherwise its reads are refused, as that user's would be.
    void RefuseSourcesTo(const Entry& replacement)
    {
        for (Entry& entry : entries_) {
            if (entry.used && entry.readable && &entry != &replacement &&
                !system_.MayPass(entry.handle, replacement.handle))
                entry.refused = ERROR_ACCESS_DENIED;
        }
    }

    // Whether this process reads the file through a handle of its own.
    bool OpenForReading(const FileIdentity& identity) const
    {
        for (const Entry& entry : entries_) {
            if (entry.used && entry.readable && entry.identity == identity)
                return true;
        }
        return false;
    }

    // Checks the file the open stands for, which is the one that counts
    // whatever the path said, and gives a new file its initial size. A file
    // this process is reading is never replaced: a copy of a file onto
    // itself (through a link) would replace its own source.
    USHORT Admit(typename System::Handle opened, bool existed, const OpenRequest& request,
                 ULONG size, FileFacts& facts, typename System::State& state)
    {
        USHORT code = system_.Inspect(opened, state, &facts);
        if (code != NO_ERROR)
            return code;
        if (!facts.isFile || (existed && request.writing && facts.readOnly))
            return ERROR_ACCESS_DENIED;
        bool replace = existed && IsReplacement(request);
        if (replace && OpenForReading(facts.identity))
            return ERROR_SHARING_VIOLATION;
        bool setSize = request.writing && size != 0 && (!existed || replace);
        return setSize ? system_.SetSize(opened, size, &state) : NO_ERROR;
    }

    System system_{};
    Entry entries_[Capacity] = {};
};

#endif

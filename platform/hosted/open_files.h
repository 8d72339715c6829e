// The table of open files of the POSIX and Windows layers, and the order of
// DosOpen's checks, written once: each host keeps only its system calls and
// its error mapping, handed in as a System type with
//
//   Handle, Stamps: the host's own handle, and the stamps it keeps for the
//       close (every write moves the last-write time, so they are set again);
//   State: what else the host keeps of an open file;
//   static USHORT Open(fileName, const OpenRequest&, attribute, Handle*,
//       bool* existed): opens the file as the request says;
//   static USHORT Inspect(Handle, const OpenRequest&, FileFacts*, State*):
//       what the open file is, and the host's state of it;
//   static USHORT SetSize(Handle, ULONG size, State*): cuts or extends it;
//   static USHORT Finish(Handle, State&): what the host does to a file
//       before its stamps are set again at the close;
//   static void Restamp(Handle, const Stamps&): sets the kept stamps again;
//   static USHORT Close(Handle).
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

// What a call needs of the handle it is given.
enum class Use { Any, Reading, Writing };

template <typename System> class OpenFiles {
  public:
    struct Entry {
        typename System::Handle handle;
        typename System::Stamps stamps;
        typename System::State state;
        FileIdentity identity;
        bool used;
        bool readable;
        bool writable;
        bool stamped;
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
        code = System::Open(fileName, request, attribute, &opened, &existed);
        if (code != NO_ERROR)
            return code;
        FileFacts facts{};
        typename System::State state{};
        code = Admit(opened, existed, request, size, facts, state);
        if (code != NO_ERROR) {
            System::Close(opened);
            return code;
        }
        *slot =
            Entry{opened, {}, state, facts.identity, true, request.reading, request.writing, false};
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
        return TransferAll(count, done, [&](USHORT at, USHORT* moved) {
            return move(*file, at, static_cast<USHORT>(count - at), moved);
        });
    }

    USHORT Close(HFILE handle)
    {
        Entry* file = nullptr;
        USHORT code = Find(handle, Use::Any, &file);
        if (code != NO_ERROR)
            return code;
        USHORT finished = System::Finish(file->handle, file->state);
        if (file->stamped)
            System::Restamp(file->handle, file->stamps);
        file->used = false;
        USHORT closed = System::Close(file->handle);
        return finished != NO_ERROR ? finished : closed;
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

    // Whether this process reads the file through a handle of its own.
    bool OpenForReading(const FileIdentity& identity) const
    {
        for (const Entry& entry : entries_) {
            if (entry.used && entry.readable && entry.identity == identity)
                return true;
        }
        return false;
    }

    // Checks the open file, which is the one that counts whatever the path
    // said, and gives a file to be replaced or created its initial size.
    // A file this process is reading is never replaced: a copy of a file
    // onto itself (through a link) would empty its own source.
    USHORT Admit(typename System::Handle opened, bool existed, const OpenRequest& request,
                 ULONG size, FileFacts& facts, typename System::State& state)
    {
        USHORT code = System::Inspect(opened, request, &facts, &state);
        if (code != NO_ERROR)
            return code;
        if (!facts.isFile || (existed && request.writing && facts.readOnly))
            return ERROR_ACCESS_DENIED;
        bool replace = existed && request.ifExists == OPEN_ACTION_REPLACE_IF_EXISTS;
        if (request.writing && replace && OpenForReading(facts.identity))
            return ERROR_SHARING_VIOLATION;
        bool setSize = request.writing && (existed ? replace : size != 0);
        return setSize ? System::SetSize(opened, size, &state) : NO_ERROR;
    }

    Entry entries_[Capacity] = {};
};

#endif

// The table of open files of the POSIX and Windows layers, and the order of
// DosOpen's checks, written once: each host keeps only its system calls and
// its error mapping, handed in as a System type with
//
//   Handle, Stamps: the host's own handle, and the stamps it keeps for the
//       close (every write moves the last-write time, so they are set again);
//   static USHORT Open(fileName, const OpenRequest&, attribute, Handle*,
//       bool* existed): opens the file as the request says;
//   static USHORT Inspect(Handle, FileFacts*): what the open file is;
//   static USHORT SetSize(Handle, ULONG size): cuts or extends it;
//   static void Restamp(Handle, const Stamps&): sets the kept stamps again;
//   static USHORT Close(Handle).
//
// A handle is the position of its file in the table, from 1. The program
// opens at most two files at a time, all from one thread.
#ifndef ZORVELIN_OPEN_FILES_H
#define ZORVELIN_OPEN_FILES_H

#include "platform/file_requests.h"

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
        code = Admit(opened, existed, request, size, facts);
        if (code != NO_ERROR) {
            System::Close(opened);
            return code;
        }
        *slot = Entry{opened, {}, facts.identity, true, request.reading, request.writing, false};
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

    // DosRead's or DosWrite's loop on one open file: move(host handle, bytes
    // done so far, bytes left, &bytes moved) is the host's single call.
    template <typename Move>
    USHORT Transfer(HFILE handle, Use use, USHORT count, USHORT* done, Move move)
    {
        *done = 0;
        Entry* file = nullptr;
        USHORT code = Find(handle, use, &file);
        if (code != NO_ERROR)
            return code;
        return TransferAll(count, done, [&](USHORT at, USHORT* moved) {
            return move(file->handle, at, static_cast<USHORT>(count - at), moved);
        });
    }

    USHORT Close(HFILE handle)
    {
        Entry* file = nullptr;
        USHORT code = Find(handle, Use::Any, &file);
        if (code != NO_ERROR)
            return code;
        if (file->stamped)
            System::Restamp(file->handle, file->stamps);
        file->used = false;
        return System::Close(file->handle);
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
                 ULONG size, FileFacts& facts)
    {
        USHORT code = System::Inspect(opened, &facts);
        if (code != NO_ERROR)
            return code;
        if (!facts.isFile || (existed && request.writing && facts.readOnly))
            return ERROR_ACCESS_DENIED;
        bool replace = existed && request.ifExists == OPEN_ACTION_REPLACE_IF_EXISTS;
        if (request.writing && replace && OpenForReading(facts.identity))
            return ERROR_SHARING_VIOLATION;
        bool setSize = request.writing && (existed ? replace : size != 0);
        return setSize ? System::SetSize(opened, size) : NO_ERROR;
    }

    Entry entries_[Capacity] = {};
};

#endif

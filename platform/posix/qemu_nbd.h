// SPDX-License-Identifier: MIT
// Disk images that QEMU reads and the disk module does not (VHDX, and a
// qcow2 with compressed clusters or internal snapshots), served by
// qemu-nbd on a private socket and reached through the NBD client as a
// block device. The tests serve the other formats through it too, to
// compare.
//
// qemu-nbd serves its one client only: when the connection closes, the
// server writes the image out and exits. It runs under a watcher, a child
// of this process that passes it a SIGTERM when this process dies, however
// it dies, and kills it if it has not ended a little later (qemu-nbd loses
// a SIGTERM that comes while it starts, and a client gone before the
// handshake does not end it). The watcher makes the listening socket in a
// private folder and hands it to the server as a service manager would;
// this process connects before the server starts, and the watcher then
// removes the folder, as it does when this process dies first: a run
// killed at any point leaves neither a server nor a folder behind.
//
// The server is started only from an absolute folder of the search path,
// is told the image's driver and that the image has no backing file, and
// keeps QEMU's locks. Its standard error goes to a pipe: the last line it
// wrote is shown when it did not start. Every exchange has a deadline (the
// NBD client's); a connection that breaks during the run is reported once,
// naming the server, and its block device's calls then fail with
// ERROR_ALREADY_REPORTED.
#ifndef ZORVELIN_QEMU_NBD_H
#define ZORVELIN_QEMU_NBD_H

#include "disk/nbd_client.h"

#include <stddef.h>
#include <sys/types.h>

namespace posix {

// Kept at start-up, before the environment is cut down: where to look for
// qemu-nbd (PATH: its absolute folders only; when null,
// /usr/local/bin:/usr/bin:/bin) and where its private folder goes (TMPDIR,
// used only when it is a folder only this user may write; else /tmp).
// Either may be null.
void KeepServerSettings(const char* searchPath, const char* temporaryFolder);
// For the tests of stalled servers: no deadline is longer than this. The
// program never calls it.
void CapDeadlines(ULONG milliseconds);

// qemu's name for a format by DiskImage's name for it ("qcow2", "VDI",
// "VMDK", "VHDX"); null for one qemu must not serve (a differencing VHD,
// which it would read without its parent).
const char* QemuFormat(const char* refusedFormat);

// Whether qemu-nbd is an executable in the kept search path.
bool HaveQemuNbd();

enum class ServerStart {
    Served,      // Disk() serves the image's disk
    NoServer,    // no qemu-nbd in the search path
    InUse,       // another program holds a lock on the image
    DidNotStart, // qemu-nbd ended, or its start failed: Detail() may say why
    TooSlow,     // its handshake took longer than the start's deadline
    BadAnswers,  // its handshake was not the protocol's
};

// The line's text for a failed start, after "<image>: ".
const char* StartProblem(ServerStart start);

class ServedImage {
  public:
    ServedImage() = default;
    ServedImage(const ServedImage&) = delete;
    ServedImage& operator=(const ServedImage&) = delete;

    // Starts qemu-nbd on the image in qemu's format (read-only when the
    // file may only be read) and connects. On any result but Served,
    // nothing is left running.
    // image must outlive the object: the lines name it.
    ServerStart Open(const char* image, const char* format, bool readOnly);
    // For DidNotStart: the server's last line on standard error, or the
    // folder a private one could not be made in; else "".
    const char* Detail() const
    {
        return detail_;
    }
    disk::BlockDevice& Disk()
    {
        return disk_;
    }
    bool ReadOnly() const
    {
        return client_.ReadOnly();
    }
    // Flushes, disconnects and waits for the server to end (ending it if it
    // does not). The flush's result; ERROR_ALREADY_REPORTED when a line
    // said the connection broke.
    USHORT Close();

  private:
    class Socket final : public nbd::Channel {
      public:
        bool Send(const void* from, ULONG length) override;
        bool Receive(void* into, ULONG length) override;
        void SetDeadline(ULONG milliseconds) override;
        int descriptor = -1;
        bool failed = false; // a send or receive failed
        bool late = false;   // one failed at the deadline
        ULONG asked = 0;     // the deadline's milliseconds, as the client set it
        long long deadline = 0;
        long long timeOut = 0; // the socket's time-out for one call, as set

      private:
        void TimeOut(long long milliseconds);
        bool TimeLeft(bool partly);
    };

    // The client's export, with a broken connection reported once.
    class Served final : public disk::BlockDevice {
      public:
        explicit Served(ServedImage& owner) : owner_(owner) {}
        USHORT Read(disk::Offset offset, void* into, ULONG length) override
        {
            return owner_.Checked(owner_.client_.Read(offset, into, length));
        }
        USHORT Write(disk::Offset offset, const void* from, ULONG length) override
        {
            return owner_.Checked(owner_.client_.Write(offset, from, length));
        }
        USHORT Flush() override
        {
            return owner_.Checked(owner_.client_.Flush());
        }
        disk::Offset Size() const override
        {
            return owner_.client_.Size();
        }

      private:
        ServedImage& owner_;
    };

    // code, unless the connection broke: then ERROR_ALREADY_REPORTED, after
    // the line that says how (the first time).
    USHORT Checked(USHORT code);

    Socket socket_;
    nbd::Client client_{socket_};
    Served disk_{*this};
    const char* image_ = "";
    int errors_ = -1; // the server's standard error
    bool open_ = false;
    bool reported_ = false;
    char detail_[160] = {};
};

} // namespace posix

#endif

// Disk images in the formats QEMU reads and this program does not (qcow2,
// VDI, VMDK, VHDX), served by qemu-nbd on a private socket and reached
// through the NBD client as a block device.
//
// qemu-nbd serves its one client only: when the connection closes, the
// server writes the image out and exits. It runs under a watcher, a child
// of this process that passes it a SIGTERM when this process dies, however
// it dies, and kills it if it has not ended a little later (qemu-nbd loses
// a SIGTERM that comes while it starts, and a client gone before the
// handshake does not end it). Its listening socket is made here, in a
// private folder, and handed to it as a service manager would; this
// process connects before the server starts and removes the folder at
// once, so that a run killed at any point leaves neither a server nor a
// folder behind.
#ifndef ZORVELIN_QEMU_NBD_H
#define ZORVELIN_QEMU_NBD_H

#include "platform/posix/nbd_client.h"

#include <stddef.h>
#include <sys/types.h>

namespace posix {

// Kept at start-up, before the environment is cut down: where to look for
// qemu-nbd (PATH) and where its private folder goes (TMPDIR). Either may be
// null.
void KeepServerSettings(const char* searchPath, const char* temporaryFolder);

// qemu's name for a format DiskImage refuses by name ("qcow2", "VDI",
// "VMDK", "VHDX"); null for one qemu must not serve (a differencing VHD,
// which it would read without its parent).
const char* QemuFormat(const char* refusedFormat);

// Whether qemu-nbd is an executable in the kept search path.
bool HaveQemuNbd();

enum class ServerStart {
    Served,      // Disk() serves the image's disk
    NoServer,    // no qemu-nbd in the search path
    InUse,       // another program holds a lock on the image
    DidNotStart, // qemu-nbd ended, or did not answer in time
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
    ServerStart Open(const char* image, const char* format, bool readOnly);
    volume::BlockDevice& Disk()
    {
        return client_;
    }
    bool ReadOnly() const
    {
        return client_.ReadOnly();
    }
    // Flushes, disconnects and waits for the server to end (ending it if it
    // does not). The flush's result.
    USHORT Close();

  private:
    class Socket final : public nbd::Channel {
      public:
        bool Send(const void* from, ULONG length) override;
        bool Receive(void* into, ULONG length) override;
        int descriptor = -1;
        bool failed = false; // a send or receive failed, or timed out
    };

    Socket socket_;
    nbd::Client client_{socket_};
    bool open_ = false;
};

} // namespace posix

#endif

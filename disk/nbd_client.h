// SPDX-License-Identifier: MIT
// A client of the network block device protocol, as qemu-nbd speaks it:
// the fixed newstyle handshake (NBD_OPT_GO, or NBD_OPT_EXPORT_NAME where
// the server has no GO), then simple replies to READ, WRITE, FLUSH and a
// DISC at the end. The server is another program and its answers are input:
// every magic, option, handle, error and length is checked, and an answer
// that is not the one asked for ends the connection.
//
// Free of the host's calls: the bytes go through a Channel, so the tests and
// the fuzz target drive the client over memory.
#ifndef ZORVELIN_NBD_CLIENT_H
#define ZORVELIN_NBD_CLIENT_H

#include "disk/block_device.h"

namespace nbd {

// The connection to the server: exactly the bytes asked for, or false.
// A server that stalls must not hold the run: every Send and Receive fails
// once the deadline last set has passed.
class Channel {
  public:
    virtual bool Send(const void* from, ULONG length) = 0;
    virtual bool Receive(void* into, ULONG length) = 0;
    // The deadline: milliseconds from now.
    virtual void SetDeadline(ULONG milliseconds) = 0;

  protected:
    Channel() = default;
    Channel(const Channel&) = default;
    Channel& operator=(const Channel&) = default;
    ~Channel() = default;
};

// The protocol's numbers.
constexpr unsigned long long InitMagic = 0x4E42444D41474943ULL;   // "NBDMAGIC"
constexpr unsigned long long OptionMagic = 0x49484156454F5054ULL; // "IHAVEOPT"
constexpr unsigned long long OptionReplyMagic = 0x0003E889045565A9ULL;
constexpr ULONG RequestMagic = 0x25609513UL;
constexpr ULONG SimpleReplyMagic = 0x67446698UL;
constexpr USHORT FlagFixedNewstyle = 1;
constexpr USHORT FlagNoZeroes = 2;
constexpr ULONG OptExportName = 1;
constexpr ULONG OptGo = 7;
constexpr ULONG RepAck = 1;
constexpr ULONG RepInfo = 3;
constexpr ULONG RepErrUnsup = 0x80000001UL;
constexpr USHORT InfoExport = 0;
constexpr USHORT TransmissionHasFlags = 1;
constexpr USHORT TransmissionReadOnly = 2;
constexpr USHORT TransmissionSendFlush = 4;
constexpr USHORT CmdRead = 0;
constexpr USHORT CmdWrite = 1;
constexpr USHORT CmdDisc = 2;
constexpr USHORT CmdFlush = 3;

// Sizes on the wire.
constexpr ULONG GreetingBytes = 18;
constexpr ULONG OptionReplyBytes = 20;
constexpr ULONG RequestBytes = 28;
constexpr ULONG SimpleReplyBytes = 16;
// The most one request moves; larger reads and writes are split.
constexpr ULONG MostRequestBytes = 1UL << 20;
// The time the whole handshake may take (greeting and options together),
// and the time for each request and its reply.
constexpr ULONG StartMilliseconds = 5000;
constexpr ULONG RequestMilliseconds = 60000;
// The most replies to one option: qemu-nbd sends two or three to GO.
constexpr ULONG MostOptionReplies = 16;

// The server's first words: its handshake flags, or false when it does not
// speak the fixed newstyle handshake.
bool ParseGreeting(const BYTE* greeting, USHORT* serverFlags);

struct OptionReply {
    ULONG type;
    ULONG length;
};
// The header of a reply to option; false for a wrong magic or an answer to
// another option.
bool ParseOptionReply(const BYTE* header, ULONG option, OptionReply* reply);

struct Export {
    unsigned long long size;
    USHORT flags;
};
// NBD_INFO_EXPORT's payload: false for another length or type.
bool ParseExportInfo(const BYTE* data, ULONG length, Export* into);

void EncodeRequest(BYTE* request, USHORT type, unsigned long long handle, unsigned long long offset,
                   ULONG length);
// A simple reply: false for a wrong magic or another request's handle; the
// server's error (an errno value, 0 for none) in *error.
bool ParseSimpleReply(const BYTE* reply, unsigned long long handle, ULONG* error);

// The export, once the handshake is done, as a block device.
class Client final : public disk::BlockDevice {
  public:
    explicit Client(Channel& channel) : channel_(channel) {}

    // The handshake for the default export, within StartMilliseconds.
    // False: the server's answers were not the protocol's, or it refused,
    // or the channel failed; the connection is then useless. A server that
    // cannot flush is refused too: the volume module orders its steps by
    // flushes.
    bool Connect();
    // False once a request's exchange failed or its reply was not the
    // protocol's: nothing more is sent.
    bool Connected() const
    {
        return connected_;
    }
    bool ReadOnly() const
    {
        return (export_.flags & TransmissionReadOnly) != 0;
    }
    // The server's error for the last failed request, 0 when the
    // connection itself failed.
    ULONG LastError() const
    {
        return lastError_;
    }

    USHORT Read(disk::Offset offset, void* into, ULONG length) override;
    USHORT Write(disk::Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    disk::Offset Size() const override
    {
        return export_.size;
    }
    // Asks the server to end the connection; nothing is sent after it.
    void Disconnect();

  private:
    bool SendOption(ULONG option, const BYTE* data, ULONG length);
    bool Go(bool* unsupported);
    bool ExportName(bool noZeroes);
    USHORT Transfer(USHORT type, disk::Offset offset, const BYTE* sent, BYTE* received,
                    ULONG length, USHORT fault);

    Channel& channel_;
    Export export_ = {0, 0};
    bool connected_ = false;
    unsigned long long nextHandle_ = 1;
    ULONG lastError_ = 0;
};

} // namespace nbd

#endif

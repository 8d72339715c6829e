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

#include "platform/hosted/volume/block_device.h"

namespace nbd {

// The connection to the server: exactly the bytes asked for, or false.
class Channel {
  public:
    virtual bool Send(const void* from, ULONG length) = 0;
    virtual bool Receive(void* into, ULONG length) = 0;

  protected:
    Channel() = default;
    Channel(const Channel&) = default;
    Channel& operator=(const Channel&) = default;
    ~Channel() = default;
};

// The protocol's numbers.
constexpr unsigned long long INIT_MAGIC = 0x4E42444D41474943ULL;   // "NBDMAGIC"
constexpr unsigned long long OPTION_MAGIC = 0x49484156454F5054ULL; // "IHAVEOPT"
constexpr unsigned long long OPTION_REPLY_MAGIC = 0x0003E889045565A9ULL;
constexpr ULONG REQUEST_MAGIC = 0x25609513UL;
constexpr ULONG SIMPLE_REPLY_MAGIC = 0x67446698UL;
constexpr USHORT FLAG_FIXED_NEWSTYLE = 1;
constexpr USHORT FLAG_NO_ZEROES = 2;
constexpr ULONG OPT_EXPORT_NAME = 1;
constexpr ULONG OPT_GO = 7;
constexpr ULONG REP_ACK = 1;
constexpr ULONG REP_INFO = 3;
constexpr ULONG REP_ERR_UNSUP = 0x80000001UL;
constexpr USHORT INFO_EXPORT = 0;
constexpr USHORT TRANSMISSION_HAS_FLAGS = 1;
constexpr USHORT TRANSMISSION_READ_ONLY = 2;
constexpr USHORT TRANSMISSION_SEND_FLUSH = 4;
constexpr USHORT CMD_READ = 0;
constexpr USHORT CMD_WRITE = 1;
constexpr USHORT CMD_DISC = 2;
constexpr USHORT CMD_FLUSH = 3;

// Sizes on the wire.
constexpr ULONG GREETING_BYTES = 18;
constexpr ULONG OPTION_REPLY_BYTES = 20;
constexpr ULONG REQUEST_BYTES = 28;
constexpr ULONG SIMPLE_REPLY_BYTES = 16;
// The most one request moves; larger reads and writes are split.
constexpr ULONG MOST_REQUEST_BYTES = 1UL << 20;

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
class Client final : public volume::BlockDevice {
  public:
    explicit Client(Channel& channel) : channel_(channel) {}

    // The handshake for the default export. False: the server's answers
    // were not the protocol's, or it refused; the connection is then
    // useless. A server that cannot flush is refused too: the volume
    // module orders its steps by flushes.
    bool Connect();
    bool ReadOnly() const
    {
        return (export_.flags & TRANSMISSION_READ_ONLY) != 0;
    }
    // The server's error for the last failed request, 0 when the
    // connection itself failed.
    ULONG LastError() const
    {
        return lastError_;
    }

    USHORT Read(volume::Offset offset, void* into, ULONG length) override;
    USHORT Write(volume::Offset offset, const void* from, ULONG length) override;
    USHORT Flush() override;
    volume::Offset Size() const override
    {
        return export_.size;
    }
    // Asks the server to end the connection; nothing is sent after it.
    void Disconnect();

  private:
    bool SendOption(ULONG option, const BYTE* data, ULONG length);
    bool Go(bool* unsupported);
    bool ExportName(bool noZeroes);
    USHORT Transfer(USHORT type, volume::Offset offset, const BYTE* sent, BYTE* received,
                    ULONG length, USHORT fault);

    Channel& channel_;
    Export export_ = {0, 0};
    bool connected_ = false;
    unsigned long long nextHandle_ = 1;
    ULONG lastError_ = 0;
};

} // namespace nbd

#endif

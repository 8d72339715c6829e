// SPDX-License-Identifier: MIT
// A mutated stream of a server's answers: the handshake, then the replies
// to a read, a write, a flush and reads at the export's end. Whatever the
// server says, the client reads no more than it asked for, asks only for
// ranges inside the export it was given, and sends nothing once a reply was
// not the protocol's. The handshake ends within a bounded number of bytes
// and under the start's one deadline; each request has its own deadline.
#include "disk/nbd_client.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "nbd client: %s\n", what);
        std::abort();
    }
}

std::uint64_t Big(const std::uint8_t* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = value << 8 | at[i];
    }
    return value;
}

class Stream final : public nbd::Channel {
  public:
    Stream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Send(const void* from, ULONG length) override
    {
        Check(!broken, "sent after the connection failed");
        const auto* at = static_cast<const std::uint8_t*>(from);
        if (client != nullptr && length == nbd::RequestBytes && Big(at, 4) == nbd::RequestMagic) {
            const std::uint64_t offset = Big(at + 16, 8);
            const std::uint64_t count = Big(at + 24, 4);
            Check(count <= nbd::MostRequestBytes, "a request past the largest");
            Check(offset <= client->Size() && count <= client->Size() - offset,
                  "a request outside the export");
            Check(deadline == nbd::RequestMilliseconds && !deadlineUsed,
                  "a request without a deadline of its own");
            deadlineUsed = true;
        }
        return true;
    }
    void SetDeadline(ULONG milliseconds) override
    {
        // During the handshake, the one deadline is set once.
        Check(client != nullptr || deadline == 0, "the start's deadline set again");
        deadline = milliseconds;
        deadlineUsed = false;
    }
    bool Receive(void* into, ULONG length) override
    {
        Check(deadline != 0, "a wait with no deadline");
        received += length;
        if (length > size_ - at_) {
            at_ = size_;
            return false;
        }
        std::memcpy(into, data_ + at_, length);
        at_ += length;
        return true;
    }

    const nbd::Client* client = nullptr;
    bool broken = false;
    ULONG deadline = 0;
    bool deadlineUsed = false; // by a request
    std::uint64_t received = 0;

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Stream stream(data, size);
    nbd::Client client(stream);
    const bool connected = client.Connect();
    Check(stream.deadline == nbd::StartMilliseconds, "a handshake without the start's deadline");
    // The greeting, the most replies to GO, the old way's answer.
    constexpr std::uint64_t MostHandshake =
        nbd::GreetingBytes + (nbd::MostOptionReplies + 1) * (nbd::OptionReplyBytes + 65536) + 10 +
        124;
    Check(stream.received <= MostHandshake, "a handshake without an end");
    if (!connected) {
        return 0;
    }
    stream.client = &client;
    std::vector<std::uint8_t> buffer(4096, 0x5A);
    const disk::Offset end = client.Size();
    const auto request = [&](USHORT result, bool sent = true) {
        // A failure of a request that was sent, with no error from the
        // server, ended the connection.
        if (sent && result != NO_ERROR && client.LastError() == 0) {
            stream.broken = true;
        }
    };
    request(client.Read(0, buffer.data(), 512), end >= 512);
    request(client.Write(512, buffer.data(), 512), !client.ReadOnly() && end >= 1024);
    request(client.Flush(), !client.ReadOnly());
    if (end >= 4096) {
        request(client.Read(end - 4096, buffer.data(), 4096));
    }
    Check(client.Read(end, buffer.data(), 1) == ERROR_READ_FAULT, "a read past the end");
    client.Disconnect();
    return 0;
}

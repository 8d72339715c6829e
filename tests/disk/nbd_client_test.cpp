// SPDX-License-Identifier: MIT
// The NBD client against a server in memory: the handshakes qemu-nbd and
// older servers give, every answer that is not the protocol's refused, and
// reads and writes checked reply by reply.
#include "disk/nbd_client.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `bytes` bytes of value in network order, highest first: Put(to, 6, 4) adds 0, 0,
// 0, 6. Higher bits of a value too wide for the field are dropped.
void Put(Bytes& to, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Vector iterators take a signed distance, so an unsigned wire length is converted before it is
// added to one.
long Signed(std::uint32_t length)
{
    return static_cast<long>(length);
}

// The inverse of Put: 0, 0, 2, 0 read as four bytes gives 512. There is no bounds check, so the
// caller makes sure that at + bytes lies within the vector.
std::uint64_t Get(const Bytes& from, std::size_t at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | from[at + static_cast<std::size_t>(i)];
    return value;
}

// With the default flags the client may leave out the zero padding after an export name; tests
// pass fewer flags to reach the other paths.
Bytes Greeting(std::uint16_t flags = nbd::FlagFixedNewstyle | nbd::FlagNoZeroes)
{
    Bytes bytes;
    Put(bytes, nbd::InitMagic, 8);
    Put(bytes, nbd::OptionMagic, 8);
    Put(bytes, flags, 2);
    return bytes;
}

// The header is 20 bytes: magic at 0, option at 8, type at 12, data length at 16. Tests that patch
// single bytes rely on these offsets, for example 11 for the option's lowest byte and 19 for the
// length's.
Bytes OptionReply(std::uint32_t option, std::uint32_t type, const Bytes& data)
{
    Bytes bytes;
    Put(bytes, nbd::OptionReplyMagic, 8);
    Put(bytes, option, 4);
    Put(bytes, type, 4);
    Put(bytes, data.size(), 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// Always 12 bytes, 2 + 8 + 2, the length that the client insists on for this info.
Bytes ExportInfo(std::uint64_t size, std::uint16_t flags)
{
    Bytes bytes;
    Put(bytes, nbd::InfoExport, 2);
    Put(bytes, size, 8);
    Put(bytes, flags, 2);
    return bytes;
}

// Connect refuses an export that lacks either flag. The read-only flag is left out, so writes are
// allowed unless a test adds it.
constexpr std::uint16_t ServedFlags = nbd::TransmissionHasFlags | nbd::TransmissionSendFlush;
// Must stay larger than 1000 + 2 * MostRequestBytes + 100, the end of the longest read in the
// tests.
constexpr std::uint64_t DiskBytes = 3 << 20;

// qemu-nbd's answer to GO: the export, a name it adds, the ACK.
Bytes GoAnswer(std::uint64_t size = DiskBytes, std::uint16_t flags = ServedFlags)
{
    // The export info comes first so that a test can patch its header at fixed offsets from the
    // start of the answer.
    Bytes bytes = OptionReply(nbd::OptGo, nbd::RepInfo, ExportInfo(size, flags));
    // Info type 1 with the one-byte text "x". The client has to read past it and still accept the
    // ACK that follows.
    const Bytes name = OptionReply(nbd::OptGo, nbd::RepInfo, {0, 1, 'x'});
    bytes.insert(bytes.end(), name.begin(), name.end());
    const Bytes ack = OptionReply(nbd::OptGo, nbd::RepAck, {});
    bytes.insert(bytes.end(), ack.begin(), ack.end());
    return bytes;
}

// A server: the handshake's answers as given, then a disk in memory that
// answers each request as it arrives; Spoil changes a reply's bytes.
class Server final : public nbd::Channel {
  public:
    explicit Server(const Bytes& handshake) : pending(handshake.begin(), handshake.end())
    {
        // The i / 512 term makes neighbouring sectors differ: i * 7 alone repeats every 256 bytes,
        // so byte 512 would equal byte 0. With it byte 0 is 0 and byte 512 is 1, and a read from
        // the wrong sector nearby shows.
        for (std::size_t i = 0; i < disk.size(); ++i)
            disk[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    }

    // In transmission the replies are queued before this returns, so client and server run on one
    // thread without waiting. During the handshake the bytes are only recorded, since the answers
    // were queued by the constructor.
    bool Send(const void* from, ULONG length) override
    {
        const auto* at = static_cast<const std::uint8_t*>(from);
        sent.insert(sent.end(), at, at + length);
        if (transmission)
            Answer();
        return true;
    }
    bool Receive(void* into, ULONG length) override
    {
        // Nothing is awaited without a deadline set.
        EXPECT_FALSE(deadlines.empty());
        // All or nothing: a shortage fails at once instead of blocking, and leaves the queued
        // bytes where they are. This is how a truncated answer looks to the client.
        if (pending.size() < length)
            return false;
        std::copy_n(pending.begin(), length, static_cast<std::uint8_t*>(into));
        pending.erase(pending.begin(), pending.begin() + length);
        return true;
    }
    void SetDeadline(ULONG milliseconds) override
    {
        deadlines.push_back(milliseconds);
    }

    // From here on the bytes sent are requests.
    void StartTransmission()
    {
        // Call this after Connect and after any check of the handshake's bytes. They are dropped
        // here because Answer would otherwise parse them as a request header.
        transmission = true;
        sent.clear();
    }

    Bytes disk = Bytes(DiskBytes);
    Bytes sent;
    std::deque<std::uint8_t> pending;
    std::vector<std::uint64_t> requestLengths; // of the large requests
    std::vector<std::uint16_t> types;
    std::vector<ULONG> deadlines; // as set, in order
    // Copied into every reply; when it is not zero the disk is left alone and a read's reply
    // carries no data.
    std::uint32_t error = 0;
    std::function<void(Bytes&)> spoil;

  private:
    // Handles each complete request in `sent` and keeps an incomplete one for the next Send, so
    // the client may send header and data in separate calls.
    void Answer()
    {
        while (sent.size() >= nbd::RequestBytes) {
            // Header layout: magic at 0, type at 6, handle at 8, offset at 16, length at 24.
            const std::uint16_t type = static_cast<std::uint16_t>(Get(sent, 6, 2));
            const auto offset = static_cast<long>(Get(sent, 16, 8));
            const std::uint32_t length = static_cast<std::uint32_t>(Get(sent, 24, 4));
            // Only a write is followed by data; a read's length counts bytes of the reply.
            const long data = type == nbd::CmdWrite ? static_cast<long>(length) : 0;
            // Returns before anything is recorded or erased, so a write whose data is still to
            // come is counted once, when it is whole.
            if (sent.size() < nbd::RequestBytes + static_cast<std::size_t>(data))
                return;
            EXPECT_EQ(Get(sent, 0, 4), nbd::RequestMagic);
            // Writes of up to 100 bytes are left out; other request types are recorded whatever
            // their length.
            if (type != nbd::CmdWrite || length > 100)
                requestLengths.push_back(length);
            types.push_back(type);
            Bytes reply;
            Put(reply, nbd::SimpleReplyMagic, 4);
            Put(reply, error, 4);
            // The handle goes back unchanged, as the client uses it to match the reply to its
            // request.
            reply.insert(reply.end(), sent.begin() + 8, sent.begin() + 16);
            if (error == 0 && type == nbd::CmdWrite)
                std::copy_n(sent.begin() + nbd::RequestBytes, length, disk.begin() + offset);
            if (error == 0 && type == nbd::CmdRead)
                reply.insert(reply.end(), disk.begin() + offset,
                             disk.begin() + offset + Signed(length));
            // Runs on the finished reply, after the disk was changed, so a spoiled write has still
            // been stored.
            if (spoil)
                spoil(reply);
            // The protocol has no reply to a disconnect; one queued here would stay unread.
            if (type != nbd::CmdDisc)
                pending.insert(pending.end(), reply.begin(), reply.end());
            sent.erase(sent.begin(), sent.begin() + nbd::RequestBytes + data);
        }
    }

    bool transmission = false;
};

TEST(NbdClient, GoesToTheExportAndReadsWritesAndFlushesIt)
{
    Bytes handshake = Greeting();
    const Bytes go = GoAnswer();
    handshake.insert(handshake.end(), go.begin(), go.end());
    Server server(handshake);
    nbd::Client client(server);
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.Size(), DiskBytes);
    EXPECT_FALSE(client.ReadOnly());
    // The client's flags, then GO with an empty name and no info requests.
    const Bytes expected = [] {
        Bytes bytes;
        Put(bytes, nbd::FlagFixedNewstyle | nbd::FlagNoZeroes, 4);
        Put(bytes, nbd::OptionMagic, 8);
        Put(bytes, nbd::OptGo, 4);
        // The option's data is 6 bytes: a 4-byte name length and a 2-byte count of info requests,
        // all zero.
        Put(bytes, 6, 4);
        Put(bytes, 0, 6);
        return bytes;
    }();
    EXPECT_EQ(server.sent, expected);
    // Connect must consume everything through the ACK, or the leftover would be taken for the
    // first reply.
    EXPECT_TRUE(server.pending.empty());

    server.StartTransmission();
    // Two full requests and a remainder of 100 bytes, so the split and its last short piece are
    // both covered.
    Bytes got(2 * nbd::MostRequestBytes + 100);
    ASSERT_EQ(client.Read(1000, got.data(), static_cast<ULONG>(got.size())), NO_ERROR);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), server.disk.begin() + 1000));
    // Split at the largest request.
    EXPECT_EQ(std::vector<std::uint64_t>(server.requestLengths.begin(),
                                         server.requestLengths.begin() + 3),
              (std::vector<std::uint64_t>{nbd::MostRequestBytes, nbd::MostRequestBytes, 100}));

    const std::string text = "written through the export";
    // Ends exactly on the export's last byte, the furthest a write may reach.
    ASSERT_EQ(client.Write(DiskBytes - text.size(), text.data(), static_cast<ULONG>(text.size())),
              NO_ERROR);
    EXPECT_EQ(std::string(server.disk.end() - static_cast<long>(text.size()), server.disk.end()),
              text);
    EXPECT_EQ(client.Flush(), NO_ERROR);
    client.Disconnect();
    EXPECT_EQ(server.types,
              (std::vector<std::uint16_t>{nbd::CmdRead, nbd::CmdRead, nbd::CmdRead, nbd::CmdWrite,
                                          nbd::CmdFlush, nbd::CmdDisc}));
    // One deadline for the whole handshake, then one for each request.
    std::vector<ULONG> deadlines(7, nbd::RequestMilliseconds);
    // Seven in all: the handshake, three reads, a write, a flush and the disconnect.
    deadlines[0] = nbd::StartMilliseconds;
    EXPECT_EQ(server.deadlines, deadlines);
}

// After the refusal of GO the client asks by export name. That answer has no option header: just
// size, flags and, unless both sides agreed to omit them, 124 zero bytes.
TEST(NbdClient, FallsBackToExportNameWhereGoIsUnknown)
{
    for (const bool noZeroes : {true, false}) {
        Bytes handshake = Greeting(noZeroes ? nbd::FlagFixedNewstyle | nbd::FlagNoZeroes
                                            : nbd::FlagFixedNewstyle);
        const Bytes unsupported = OptionReply(nbd::OptGo, nbd::RepErrUnsup, {'n', 'o'});
        handshake.insert(handshake.end(), unsupported.begin(), unsupported.end());
        Put(handshake, DiskBytes, 8);
        Put(handshake, ServedFlags | nbd::TransmissionReadOnly, 2);
        // The client has to read this padding too; the check that nothing is pending fails if it
        // does not.
        if (!noZeroes)
            handshake.insert(handshake.end(), 124, 0);
        Server server(handshake);
        nbd::Client client(server);
        ASSERT_TRUE(client.Connect()) << noZeroes;
        EXPECT_TRUE(server.pending.empty());
        EXPECT_TRUE(client.ReadOnly());
        // The last option sent ends with a 4-byte number and a 4-byte length of zero for the empty
        // name, so the number starts 8 bytes from the end.
        EXPECT_EQ(Get(server.sent, server.sent.size() - 8, 4), nbd::OptExportName);
        server.StartTransmission();
        char byte = 0;
        EXPECT_EQ(client.Write(0, &byte, 1), ERROR_WRITE_FAULT);
        EXPECT_TRUE(server.sent.empty());
        // A write refused for a read-only export leaves the connection usable.
        EXPECT_EQ(client.Read(0, &byte, 1), NO_ERROR);
    }
}

TEST(NbdClient, RefusesAHandshakeThatIsNotTheProtocols)
{
    const auto go = [](const Bytes& answer) {
        Bytes bytes = Greeting();
        bytes.insert(bytes.end(), answer.begin(), answer.end());
        return bytes;
    };
    Bytes wrongMagic = Greeting();
    wrongMagic[3] ^= 1;
    Bytes otherOption = GoAnswer();
    otherOption[11] = nbd::OptExportName;
    Bytes replyMagic = GoAnswer();
    replyMagic[0] = 1;
    // A valid export info goes first, so the data on the ACK is the only thing wrong.
    Bytes ackWithData = OptionReply(nbd::OptGo, nbd::RepInfo, ExportInfo(DiskBytes, ServedFlags));
    const Bytes ack = OptionReply(nbd::OptGo, nbd::RepAck, {1});
    ackWithData.insert(ackWithData.end(), ack.begin(), ack.end());
    Bytes longExport = OptionReply(nbd::OptGo, nbd::RepInfo, ExportInfo(DiskBytes, ServedFlags));
    // The length goes from 12 to 13 and one byte is added to match, so the framing stays intact
    // and only the info's size is wrong.
    longExport[19] = 13;
    longExport.push_back(0);
    // A header alone, announcing 4294967280 bytes of data that never come.
    const Bytes hugeInfo = [] {
        Bytes bytes;
        Put(bytes, nbd::OptionReplyMagic, 8);
        Put(bytes, nbd::OptGo, 4);
        Put(bytes, nbd::RepInfo, 4);
        Put(bytes, 0xFFFFFFF0U, 4);
        return bytes;
    }();
    const Bytes answer = GoAnswer();
    Bytes endlessInfo;
    // A complete valid answer follows these infos, so a client that did not limit the number of
    // replies would connect.
    for (ULONG i = 0; i < nbd::MostOptionReplies; ++i) {
        const Bytes name = OptionReply(nbd::OptGo, nbd::RepInfo, {0, 1, 'x'});
        endlessInfo.insert(endlessInfo.end(), name.begin(), name.end());
    }
    const Bytes last = GoAnswer();
    endlessInfo.insert(endlessInfo.end(), last.begin(), last.end());
    const struct {
        const char* what;
        Bytes handshake;
    } cases[] = {
        {"a wrong greeting", wrongMagic},
        {"no fixed newstyle", Greeting(nbd::FlagNoZeroes)},
        {"a reply to another option", go(otherOption)},
        {"a wrong reply magic", go(replyMagic)},
        {"an ACK without the export", go(OptionReply(nbd::OptGo, nbd::RepAck, {}))},
        {"an ACK with data", go(ackWithData)},
        {"an export info of another length", go(longExport)},
        {"an info past any reply's length", go(hugeInfo)},
        {"a refusal", go(OptionReply(nbd::OptGo, 0x80000002U, {}))},
        {"an unknown reply", go(OptionReply(nbd::OptGo, 2, {}))},
        {"no flush", go(GoAnswer(DiskBytes, nbd::TransmissionHasFlags))},
        {"no flags", go(GoAnswer(DiskBytes, nbd::TransmissionSendFlush))},
        {"an end halfway", go(Bytes(answer.begin(), answer.end() - 3))},
        {"more replies than any server sends", go(endlessInfo)},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        Server server(c.handshake);
        nbd::Client client(server);
        EXPECT_FALSE(client.Connect()) << c.what;
        char byte = 0;
        // After a failed Connect a read has to fail as well.
        EXPECT_EQ(client.Read(0, &byte, 1), ERROR_READ_FAULT) << c.what;
    }
}

TEST(NbdClient, ChecksEveryReply)
{
    // The results differ by direction because some faults touch only one of them. usableAfter
    // separates an error the server reports in a well-formed reply, after which the stream is
    // still in step, from a broken reply, after which the client must give up the connection.
    const struct {
        const char* what;
        std::function<void(Bytes&)> spoil;
        std::uint32_t error;
        USHORT readResult;
        USHORT writeResult;
        bool usableAfter;
    } cases[] = {
        {"a wrong magic", [](Bytes& r) { r[0] ^= 0x80; }, 0, ERROR_READ_FAULT, ERROR_WRITE_FAULT,
         false},
        {"a structured reply", [](Bytes& r) { r[0] = 0x66, r[1] = 0x8E, r[2] = 0x33, r[3] = 0xEF; },
         0, ERROR_READ_FAULT, ERROR_WRITE_FAULT, false},
        {"another handle", [](Bytes& r) { r[15] ^= 1; }, 0, ERROR_READ_FAULT, ERROR_WRITE_FAULT,
         false},
        {"data cut short",
         [](Bytes& r) {
             // Only a read's reply is longer than the 16-byte header. A write's passes unchanged,
             // which is why that case expects NO_ERROR for writing.
             if (r.size() > 16)
                 r.pop_back();
         },
         0, ERROR_READ_FAULT, NO_ERROR, false},
        {"an I/O error", nullptr, 5, ERROR_READ_FAULT, ERROR_WRITE_FAULT, true},
        {"no space left", nullptr, 28, ERROR_READ_FAULT, ERROR_DISK_FULL, true},
    };
    for (const auto& c : cases) {
        for (const bool reading : {true, false}) {
            Bytes handshake = Greeting();
            const Bytes go = GoAnswer();
            handshake.insert(handshake.end(), go.begin(), go.end());
            Server server(handshake);
            nbd::Client client(server);
            ASSERT_TRUE(client.Connect());
            server.StartTransmission();
            server.spoil = c.spoil;
            server.error = c.error;
            char bytes[600] = {};
            const USHORT result = reading ? client.Read(512, bytes, sizeof bytes)
                                          : client.Write(512, bytes, sizeof bytes);
            EXPECT_EQ(result, reading ? c.readResult : c.writeResult) << c.what << reading;
            if (c.error != 0) {
                EXPECT_EQ(client.LastError(), c.error) << c.what;
            }
            // The server behaves again and leftover bytes are gone, so the next read depends only
            // on whether the client still trusts the connection.
            server.spoil = nullptr;
            server.error = 0;
            server.pending.clear();
            // The second condition covers the shortened data: the write never met the fault, so
            // its connection stays usable.
            EXPECT_EQ(client.Read(0, bytes, 1) == NO_ERROR,
                      c.usableAfter || (!reading && c.writeResult == NO_ERROR))
                << c.what << reading;
        }
    }
}

TEST(NbdClient, SendsNothingForARangeOutsideTheExport)
{
    Bytes handshake = Greeting();
    // Far smaller than the server's disk, so the server could serve offsets just past 4096 and
    // only the client's own check stops them.
    const Bytes go = GoAnswer(4096);
    handshake.insert(handshake.end(), go.begin(), go.end());
    Server server(handshake);
    nbd::Client client(server);
    ASSERT_TRUE(client.Connect());
    server.StartTransmission();
    char bytes[2] = {};
    EXPECT_EQ(client.Read(4095, bytes, 2), ERROR_READ_FAULT);
    // The end of this range wraps around to 1 in 64 bits, so comparing offset + length with the
    // size would let it through.
    EXPECT_EQ(client.Read(~0ULL, bytes, 2), ERROR_READ_FAULT);
    EXPECT_EQ(client.Write(4096, bytes, 1), ERROR_WRITE_FAULT);
    EXPECT_TRUE(server.sent.empty());
    // 4094 + 2 is exactly 4096, the last range that fits, and it succeeds after the refusals.
    EXPECT_EQ(client.Read(4094, bytes, 2), NO_ERROR);
}

} // namespace

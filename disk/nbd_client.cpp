// SPDX-License-Identifier: MIT
#include "disk/nbd_client.h"

#include "disk/bytes.h"

namespace nbd {
namespace {

using disk::Big32;
using disk::Big64;
using disk::PutBig32;

// Transfer turns this into ERROR_DISK_FULL when a write or a flush fails, so the caller can tell a
// full disk from other faults.
constexpr ULONG ServerNoSpace = 28; // ENOSPC, as the protocol numbers it
// Longer option replies are not an answer qemu-nbd gives.
constexpr ULONG MostOptionReplyBytes = 65536;
constexpr ULONG ExportNameZeroes = 124;

USHORT Big16(const BYTE* at)
{
    return static_cast<USHORT>(at[0] << 8 | at[1]);
}

void PutBig16(BYTE* at, USHORT value)
{
    at[0] = static_cast<BYTE>(value >> 8);
    at[1] = static_cast<BYTE>(value);
}

void PutBig64(BYTE* at, unsigned long long value)
{
    PutBig32(at, static_cast<ULONG>(value >> 32));
    PutBig32(at + 4, static_cast<ULONG>(value));
}

// Reads and drops length bytes of a reply that is not looked at.
bool Skip(Channel& channel, ULONG length)
{
    BYTE chunk[512];
    while (length > 0) {
        // The stack chunk bounds memory whatever length the server names: 1300 bytes go as 512,
        // 512 and 276. A length of 0 receives nothing and succeeds.
        const ULONG part = length < sizeof chunk ? length : sizeof chunk;
        if (!channel.Receive(chunk, part)) {
            return false;
        }
        length -= part;
    }
    return true;
}

} // namespace

bool ParseGreeting(const BYTE* greeting, USHORT* serverFlags)
{
    *serverFlags = Big16(greeting + 16);
    // The flags are stored before the two magics are checked, so they mean something only when
    // this returns true.
    return Big64(greeting) == InitMagic && Big64(greeting + 8) == OptionMagic &&
           (*serverFlags & FlagFixedNewstyle) != 0;
}

bool ParseOptionReply(const BYTE* header, ULONG option, OptionReply* reply)
{
    // Both fields are filled in before the magic and the echoed option are checked; the caller
    // must not use them after false.
    reply->type = Big32(header + 12);
    reply->length = Big32(header + 16);
    return Big64(header) == OptionReplyMagic && Big32(header + 8) == option;
}

bool ParseExportInfo(const BYTE* data, ULONG length, Export* into)
{
    // Two bytes of type, eight of size and two of flags make the 12. The length is tested first,
    // so a shorter payload is never read.
    if (length != 12 || Big16(data) != InfoExport) {
        return false;
    }
    into->size = Big64(data + 2);
    into->flags = Big16(data + 10);
    return true;
}

// Fills all RequestBytes of the caller's buffer: 4 + 2 + 2 + 8 + 8 + 4 = 28. A write's data is not
// part of it and follows separately.
void EncodeRequest(BYTE* request, USHORT type, unsigned long long handle, unsigned long long offset,
                   ULONG length)
{
    PutBig32(request, RequestMagic);
    PutBig16(request + 4, 0);
    PutBig16(request + 6, type);
    PutBig64(request + 8, handle);
    PutBig64(request + 16, offset);
    PutBig32(request + 24, length);
}

bool ParseSimpleReply(const BYTE* reply, unsigned long long handle, ULONG* error)
{
    *error = Big32(reply + 4);
    return Big32(reply) == SimpleReplyMagic && Big64(reply + 8) == handle;
}

bool Client::SendOption(ULONG option, const BYTE* data, ULONG length)
{
    BYTE header[16];
    PutBig64(header, OptionMagic);
    PutBig32(header + 8, option);
    PutBig32(header + 12, length);
    // With no data the second Send is not made, so ExportName may pass nullptr.
    return channel_.Send(header, sizeof header) && (length == 0 || channel_.Send(data, length));
}

// NBD_OPT_GO for the default export, asking for no particular information:
// the server sends NBD_INFO_EXPORT anyway, then its ACK.
bool Client::Go(bool* unsupported)
{
    *unsupported = false;
    const BYTE request[6] = {0, 0, 0, 0, 0, 0}; // an empty name, no info requests
    if (!SendOption(OptGo, request, sizeof request)) {
        return false;
    }
    bool haveExport = false;
    // The bound stops a server that keeps sending information without an ACK or an error.
    for (ULONG replies = 0; replies < MostOptionReplies; ++replies) {
        BYTE header[OptionReplyBytes];
        OptionReply reply{};
        if (!channel_.Receive(header, sizeof header) || !ParseOptionReply(header, OptGo, &reply) ||
            reply.length > MostOptionReplyBytes) {
            return false;
        }
        // An ACK before any export information is a failure, since size and flags would not have
        // come from this answer.
        if (reply.type == RepAck) {
            return reply.length == 0 && haveExport;
        }
        // The payload of an "unsupported" reply is drained so that the answer to the next option
        // starts at the right byte. If draining fails, unsupported stays false and Connect does
        // not try ExportName.
        if (reply.type != RepInfo) {
            // An error (its bit 31 set) or a reply GO does not have.
            *unsupported = reply.type == RepErrUnsup && Skip(channel_, reply.length);
            return false;
        }
        BYTE info[12];
        if (reply.length < 2) {
            return false;
        }
        // Another kind of information may also be 12 bytes long; it is received whole and ignored.
        if (reply.length == sizeof info) {
            if (!channel_.Receive(info, sizeof info)) {
                return false;
            }
            if (Big16(info) == InfoExport) {
                if (!ParseExportInfo(info, sizeof info, &export_)) {
                    return false;
                }
                haveExport = true;
            }
        } else {
            // Export information of any length but 12 is refused here. Other kinds are dropped
            // after their type: a reply of 14 bytes leaves 12 to skip.
            if (!channel_.Receive(info, 2) || Big16(info) == InfoExport ||
                !Skip(channel_, reply.length - 2)) {
                return false;
            }
        }
    }
    return false; // a server that never ends its answer
}

// The old way in: no reply header, just the size and the flags.
bool Client::ExportName(bool noZeroes)
{
    if (!SendOption(OptExportName, nullptr, 0)) {
        return false;
    }
    BYTE answer[10];
    if (!channel_.Receive(answer, sizeof answer)) {
        return false;
    }
    export_.size = Big64(answer);
    export_.flags = Big16(answer + 8);
    // Unless both sides agreed to leave them out, the zeroes must be drained, or the first request
    // would read them as its reply.
    return noZeroes || Skip(channel_, ExportNameZeroes);
}

bool Client::Connect()
{
    connected_ = false;
    // Set once for the whole handshake; Go and ExportName run on what remains of it.
    channel_.SetDeadline(StartMilliseconds);
    BYTE greeting[GreetingBytes];
    USHORT serverFlags = 0;
    if (!channel_.Receive(greeting, sizeof greeting) || !ParseGreeting(greeting, &serverFlags)) {
        return false;
    }
    const bool noZeroes = (serverFlags & FlagNoZeroes) != 0;
    BYTE clientFlags[4];
    // The flag is sent back only when the server offered it, and the same noZeroes tells
    // ExportName whether padding will come.
    PutBig32(clientFlags, FlagFixedNewstyle | (noZeroes ? FlagNoZeroes : 0));
    if (!channel_.Send(clientFlags, sizeof clientFlags)) {
        return false;
    }
    bool unsupported = false;
    if (!Go(&unsupported) && !(unsupported && ExportName(noZeroes))) {
        return false;
    }
    const USHORT flags = export_.flags;
    // A read-only export passes without flush support because Flush sends it nothing. Flags of 5
    // or 3 are accepted, 1 alone is refused.
    if ((flags & TransmissionHasFlags) == 0 ||
        ((flags & TransmissionSendFlush) == 0 && (flags & TransmissionReadOnly) == 0)) {
        return false;
    }
    connected_ = true;
    return true;
}

// One request and its simple reply. A reply that is not the protocol's
// ends the connection: what follows it on the wire cannot be trusted.
USHORT Client::Transfer(USHORT type, disk::Offset offset, const BYTE* sent, BYTE* received,
                        ULONG length, USHORT fault)
{
    // Cleared first, so a failure of the connection leaves 0 and not an earlier request's error.
    lastError_ = 0;
    if (!connected_) {
        return fault;
    }
    BYTE request[RequestBytes];
    // A fresh number for each request, so a reply to an earlier one fails the match in
    // ParseSimpleReply.
    const unsigned long long handle = nextHandle_++;
    EncodeRequest(request, type, handle, offset, length);
    channel_.SetDeadline(RequestMilliseconds);
    BYTE reply[SimpleReplyBytes];
    ULONG error = 0;
    if (!channel_.Send(request, sizeof request) ||
        (sent != nullptr && !channel_.Send(sent, length)) ||
        !channel_.Receive(reply, sizeof reply) || !ParseSimpleReply(reply, handle, &error)) {
        connected_ = false;
        return fault;
    }
    // An error reply is a complete answer with no data after it, so the connection stays usable.
    if (error != 0) {
        lastError_ = error;
        return error == ServerNoSpace && fault == ERROR_WRITE_FAULT ? ERROR_DISK_FULL : fault;
    }
    // Data cut short leaves the place in the stream unknown, so the connection ends; the buffer
    // may be partly filled.
    if (received != nullptr && !channel_.Receive(received, length)) {
        connected_ = false;
        return fault;
    }
    return NO_ERROR;
}

USHORT Client::Read(disk::Offset offset, void* into, ULONG length)
{
    // Subtracting after the first test avoids a sum that could wrap: with size 1000 and offset
    // 900, a length of 200 exceeds the 100 left and is refused.
    if (offset > export_.size || length > export_.size - offset) {
        return ERROR_READ_FAULT;
    }
    BYTE* at = static_cast<BYTE*>(into);
    while (length > 0) {
        // A read of 2.5 MiB goes as 1 MiB, 1 MiB and 512 KiB, each with its own handle and
        // deadline.
        const ULONG part = length < MostRequestBytes ? length : MostRequestBytes;
        const USHORT result = Transfer(CmdRead, offset, nullptr, at, part, ERROR_READ_FAULT);
        if (result != NO_ERROR) {
            return result;
        }
        offset += part;
        at += part;
        length -= part;
    }
    return NO_ERROR;
}

USHORT Client::Write(disk::Offset offset, const void* from, ULONG length)
{
    // The export never grows.
    if (ReadOnly() || offset > export_.size || length > export_.size - offset) {
        return ERROR_WRITE_FAULT;
    }
    const BYTE* at = static_cast<const BYTE*>(from);
    while (length > 0) {
        const ULONG part = length < MostRequestBytes ? length : MostRequestBytes;
        const USHORT result = Transfer(CmdWrite, offset, at, nullptr, part, ERROR_WRITE_FAULT);
        // Parts sent before the failing one may already have changed the export.
        if (result != NO_ERROR) {
            return result;
        }
        offset += part;
        at += part;
        length -= part;
    }
    return NO_ERROR;
}

USHORT Client::Flush()
{
    // Write refuses a read-only export, so there is nothing to flush; the result only tells
    // whether the connection still stands.
    if (ReadOnly()) {
        return connected_ ? NO_ERROR : ERROR_WRITE_FAULT;
    }
    return Transfer(CmdFlush, 0, nullptr, nullptr, 0, ERROR_WRITE_FAULT);
}

void Client::Disconnect()
{
    // Covers a second call and a connection that already failed, where nothing more may be sent.
    if (!connected_) {
        return;
    }
    BYTE request[RequestBytes];
    EncodeRequest(request, CmdDisc, nextHandle_++, 0, 0);
    channel_.SetDeadline(RequestMilliseconds);
    // No reply is awaited, and the result is not needed because the connection counts as closed
    // either way.
    channel_.Send(request, sizeof request);
    connected_ = false;
}

} // namespace nbd

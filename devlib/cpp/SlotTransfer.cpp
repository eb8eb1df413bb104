/*
 * Store slot and factory-data transfers: open, pieces each answered before the next, close.
 *
 * Every reply is checked for the length its kind must have before a byte of it is used: the
 * reply filters only promise the command, sub-command and key bytes. An error reply always
 * fails the step, with aErrUnknown when it carries no code, so that a failure never reads as
 * success.
 */
#include "SlotTransferInternal.h"

#include <algorithm>
#include <cstring>

#include "Link.h"
#include "aLink.h"

namespace Quenlo::Vorlixane::slots {

namespace {

struct Request {
    aPacket packet{};
    Request(uint8_t module, std::initializer_list<uint8_t> bytes) {
        packet.check = aPACKET_CHECK;
        packet.address = module;
        for (uint8_t b : bytes)
            packet.data[packet.dataSize++] = b;
        packet.count = static_cast<uint8_t>(packet.dataSize + 2);
    }
    void append(const uint8_t* bytes, size_t n) {
        std::memcpy(packet.data + packet.dataSize, bytes, n);
        packet.dataSize = static_cast<uint8_t>(packet.dataSize + n);
        packet.count = static_cast<uint8_t>(packet.dataSize + 2);
    }
};

/* The module's code in an error reply, at data byte `at`. */
aErr sCode(const aPacket& reply, uint8_t at) {
    if (reply.dataSize <= at || reply.data[at] == aErrNone) return aErrUnknown;
    return reply.data[at];
}

bool sSlotError(const aPacket& reply) {
    return (reply.data[1] & kSubError) != 0;
}

/* Sends the request and waits for its reply; aErrTimeout when none came, aErrConnection when
 * the link went away meanwhile. */
aErr sExchange(Exchange& x, Request& request, uint8_t (*filter)(const aPacket*, void*),
               uint64_t timeoutMs, aPacket* reply) {
    const aErr err = x.put(request.packet);
    if (err != aErrNone) return err;
    return x.await(filter, &request.packet, timeoutMs, reply) ? static_cast<aErr>(aErrNone)
                                                              : x.silence();
}

/* Slot replies of an earlier transfer that came after their wait ended would be taken for
 * this one's: only one transfer runs on a link at a time, so every one still queued is stale. */
uint8_t sAnyStoreReply(const aPacket* p, void*) {
    return p->dataSize >= 3 && p->data[0] == kCmdStore &&
           (p->data[1] & ~kSubError) >= kSubCapacity && (p->data[1] & ~kSubError) <= kSubClose;
}

uint8_t sAnyFactoryReply(const aPacket* p, void*) {
    return p->dataSize >= 2 && p->data[0] == kCmdFactory;
}

aErr sSlotValue(Exchange& x, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                uint64_t* value) {
    Request q(module, {kCmdStore, sub, store, slot});
    aPacket reply;
    const aErr err = sExchange(x, q, sSlotFilter, kReplyTimeoutMs, &reply);
    if (err != aErrNone) return err;
    if (sSlotError(reply)) return sCode(reply, 4);
    if (reply.dataSize != 6) return aErrUnknown;
    *value = static_cast<uint64_t>(reply.data[4]) << 8 | reply.data[5];
    return aErrNone;
}

} // namespace

uint8_t sSlotFilter(const aPacket* p, void* ref) {
    const auto* q = static_cast<const aPacket*>(ref);
    if (p->dataSize < 3 || p->data[0] != kCmdStore) return 0;
    const uint8_t sub = q->data[1];
    if ((p->data[1] & ~kSubError) != sub) return 0;
    if (sub >= kSubCapacity && sub <= kSubOpenWrite)
        return p->dataSize >= 4 && p->data[2] == q->data[2] && p->data[3] == q->data[3];
    // Keyed by the handle alone: a reply that ends after it is still this request's (a read
    // with nothing left to give), and is judged by its length, not left to time out.
    return p->data[2] == q->data[2];
}

uint8_t sFactoryFilter(const aPacket* p, void* ref) {
    const auto* q = static_cast<const aPacket*>(ref);
    if (p->dataSize < 2 || p->data[0] != kCmdFactory) return 0;
    const uint8_t block = q->data[1] & kFactoryBlockMask;
    return p->data[1] == block || p->data[1] == (block | kFactoryError);
}

// ---- slots -------------------------------------------------------------------------------------

aErr storeSlotCapacity(Exchange& x, uint8_t module, uint8_t store, uint8_t slot,
                       uint64_t* capacity) {
    x.drain(sAnyStoreReply, nullptr);
    return sSlotValue(x, module, kSubCapacity, store, slot, capacity);
}

aErr storeSlotSize(Exchange& x, uint8_t module, uint8_t store, uint8_t slot, uint64_t* size) {
    x.drain(sAnyStoreReply, nullptr);
    return sSlotValue(x, module, kSubSize, store, slot, size);
}

uint8_t sOpenSlot(Exchange& x, uint8_t module, uint8_t store, uint8_t slot, uint8_t mode) {
    Request q(module, {kCmdStore, mode, store, slot});
    aPacket reply;
    if (sExchange(x, q, sSlotFilter, kOpenTimeoutMs, &reply) != aErrNone) return kNoHandle;
    // The handle follows store and slot; an error reply carries a code there instead.
    if (sSlotError(reply) || reply.dataSize != 5) return kNoHandle;
    return reply.data[4];
}

aErr sCloseSlot(Exchange& x, uint8_t module, uint8_t handle) {
    Request q(module, {kCmdStore, kSubClose, handle});
    aPacket reply;
    const aErr err = sExchange(x, q, sSlotFilter, kReplyTimeoutMs, &reply);
    if (err != aErrNone) return err;
    if (reply.dataSize != 4) return aErrIO;
    return sSlotError(reply) ? sCode(reply, 3) : static_cast<aErr>(aErrNone);
}

aErr loadStoreSlot(Exchange& x, uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                   uint64_t length) {
    x.drain(sAnyStoreReply, nullptr);
    const uint8_t handle = sOpenSlot(x, module, store, slot, kSubOpenWrite);
    if (handle == kNoHandle) return aErrMedia;
    aErr err = aErrNone;
    for (uint64_t sent = 0; err == aErrNone && sent < length;) {
        const auto piece = static_cast<uint8_t>(std::min<uint64_t>(kSlotPiece, length - sent));
        uint8_t sum = 0;
        for (uint8_t i = 0; i < piece; ++i)
            sum = static_cast<uint8_t>(sum + data[sent + i]);
        Request q(module, {kCmdStore, kSubWrite, handle});
        q.append(data + sent, piece);
        aPacket reply;
        err = sExchange(x, q, sSlotFilter, kReplyTimeoutMs, &reply);
        if (err != aErrNone) break;
        // Only a whole echo confirms the piece: command, sub-command, handle, checksum.
        if (reply.dataSize != 4)
            err = aErrIO;
        else if (sSlotError(reply))
            err = sCode(reply, 3);
        else if (reply.data[3] != sum)
            err = aErrIO;
        sent += piece;
    }
    // The slot is closed whatever happened; what was written stays written.
    const aErr closed = sCloseSlot(x, module, handle);
    return err != aErrNone ? err : closed;
}

aErr unloadStoreSlot(Exchange& x, uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                     uint64_t capacity, uint64_t* count) {
    uint64_t size = 0;
    aErr err = storeSlotSize(x, module, store, slot, &size);
    if (err != aErrNone) return err;
    const uint8_t handle = sOpenSlot(x, module, store, slot, kSubOpenRead);
    if (handle == kNoHandle) return aErrMedia;
    const uint64_t wanted = std::min(capacity, size);
    uint64_t got = 0;
    while (err == aErrNone && got < wanted) {
        Request q(module, {kCmdStore, kSubRead, handle});
        aPacket reply;
        err = sExchange(x, q, sSlotFilter, kReplyTimeoutMs, &reply);
        if (err != aErrNone) break;
        if (sSlotError(reply)) {
            err = sCode(reply, 3);
            break;
        }
        // A reply without data bytes: the slot ended before the size it reported.
        const uint64_t piece = reply.dataSize - 3u;
        if (piece == 0) {
            err = aErrIO;
            break;
        }
        const uint64_t take = std::min(piece, wanted - got);
        std::memcpy(buffer + got, reply.data + 3, take);
        got += take;
    }
    const aErr closed = sCloseSlot(x, module, handle);
    if (err == aErrNone) err = closed;
    // The count tells what the buffer holds, whatever went wrong after it was stored.
    *count = got;
    if (err == aErrNone && capacity < size) err = aErrOverrun;
    return err;
}

// ---- factory data ------------------------------------------------------------------------------

namespace {

/* The end packet with the count moved, and its reply (always for block 0). */
aErr sFactoryEnd(Exchange& x, uint8_t module, uint64_t transferred) {
    Request q(module, {kCmdFactory, kFactoryEnd, static_cast<uint8_t>(transferred >> 8),
                       static_cast<uint8_t>(transferred)});
    aPacket reply;
    const aErr err = sExchange(x, q, sFactoryFilter, kReplyTimeoutMs, &reply);
    if (err != aErrNone) return err;
    return (reply.data[1] & kFactoryError) ? sCode(reply, 2) : static_cast<aErr>(aErrNone);
}

/* The end packet counts in 16 bits. */
constexpr uint64_t kFactoryMax = 0xFFFF;

} // namespace

aErr getFactoryData(Exchange& x, uint8_t module, uint8_t block, uint8_t* buffer, uint64_t capacity,
                    uint64_t* count) {
    if (block > kFactoryBlockMask) return aErrParam;
    x.drain(sAnyFactoryReply, nullptr);
    aErr err = aErrNone;
    uint64_t got = 0;
    bool first = true;
    // A full packet means more follow.
    for (uint8_t last = aPACKET_MAX_DATA; err == aErrNone && last == aPACKET_MAX_DATA;) {
        Request q(module, {kCmdFactory, static_cast<uint8_t>(block | (first ? kFactoryFirst : 0))});
        first = false;
        aPacket reply;
        err = sExchange(x, q, sFactoryFilter, kReplyTimeoutMs, &reply);
        if (err != aErrNone) break;
        last = reply.dataSize;
        if (reply.data[1] & kFactoryError) {
            err = sCode(reply, 2);
            break;
        }
        const uint64_t piece = reply.dataSize - uint64_t(COMMAND_OVERHEAD);
        // The buffer must be larger than the block; and the end packet can count no further.
        if (got + piece >= capacity || got + piece > kFactoryMax) {
            err = aErrOverrun;
            break;
        }
        std::memcpy(buffer + got, reply.data + COMMAND_OVERHEAD, piece);
        got += piece;
    }
    if (err == aErrNone) err = sFactoryEnd(x, module, got);
    if (err == aErrNone) *count = got;
    return err;
}

aErr setFactoryData(Exchange& x, uint8_t module, uint8_t block, const uint8_t* data,
                    uint64_t length) {
    if (block > kFactoryBlockMask || length > kFactoryMax) return aErrParam;
    x.drain(sAnyFactoryReply, nullptr);
    aErr err = aErrNone;
    uint64_t sent = 0;
    while (err == aErrNone && sent < length) {
        const auto piece = static_cast<uint8_t>(std::min<uint64_t>(kFactoryPiece, length - sent));
        const uint8_t flags = sent == 0 ? kFactoryFirst | kFactoryWrite : kFactoryWrite;
        Request q(module, {kCmdFactory, static_cast<uint8_t>(block | flags)});
        q.append(data + sent, piece);
        aPacket reply;
        err = sExchange(x, q, sFactoryFilter, kReplyTimeoutMs, &reply);
        if (err != aErrNone) break;
        if (reply.data[1] & kFactoryError)
            err = sCode(reply, 2);
        else if (reply.dataSize != COMMAND_OVERHEAD)
            err = aErrSize;
        sent += piece;
    }
    // A length of 0 sends the end packet alone.
    if (err == aErrNone) err = sFactoryEnd(x, module, sent);
    return err;
}

} // namespace Quenlo::Vorlixane::slots

// ---- on a link ---------------------------------------------------------------------------------

namespace Quenlo::Vorlixane {

namespace {

class LinkExchange : public slots::Exchange {
public:
    explicit LinkExchange(uint32_t linkId) : id(linkId) {}
    aErr put(const aPacket& packet) override { return aLink_PutPacket(id, &packet); }
    bool await(uint8_t (*accept)(const aPacket*, void*), void* ref, uint64_t timeoutMs,
               aPacket* reply) override {
        aPacket* p = aLink_AwaitFirst(id, accept, ref, aLink_ReplyWait(id, timeoutMs));
        if (p == nullptr) return false;
        *reply = *p;
        aPacket_Destroy(&p);
        return true;
    }
    void drain(uint8_t (*accept)(const aPacket*, void*), void* ref) override {
        aLink_DrainPackets(id, accept, ref);
    }
    aErr silence() override {
        // Disconnected from another thread, or the transport failed, while waiting: not the
        // module's silence. A link that resynchronises is still there.
        switch (aLink_GetStatus(id)) {
        case kLinkStatusStopped:
        case kLinkStatusStopping:
        case kLinkStatusInvalidStream:
        case kLinkStatusIOError:
            return aErrConnection;
        default:
            return aErrTimeout;
        }
    }

private:
    uint32_t id;
};

bool sBadModule(uint8_t module) {
    return module == 0 || (module & 1) != 0;
}

} // namespace

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         uint64_t length) {
    if ((data == nullptr && length > 0) || sBadModule(module)) return aErrParam;
    if (!isConnected()) return aErrConnection;
    LinkExchange x(getLinkId());
    return slots::loadStoreSlot(x, module, store, slot, data, length);
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           uint64_t capacity, uint64_t* count) {
    if (buffer == nullptr || count == nullptr || sBadModule(module)) return aErrParam;
    if (!isConnected()) return aErrConnection;
    LinkExchange x(getLinkId());
    return slots::unloadStoreSlot(x, module, store, slot, buffer, capacity, count);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size) {
    if (size == nullptr || sBadModule(module)) return aErrParam;
    if (!isConnected()) return aErrConnection;
    LinkExchange x(getLinkId());
    return slots::storeSlotSize(x, module, store, slot, size);
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity) {
    if (!isConnected()) return aErrConnection;
    if (capacity == nullptr || sBadModule(module)) return aErrParam;
    LinkExchange x(getLinkId());
    return slots::storeSlotCapacity(x, module, store, slot, capacity);
}

aErr Link::getFactoryData(uint8_t module, uint8_t block, uint8_t* buffer, uint64_t capacity,
                          uint64_t* count) {
    if (!isConnected()) return aErrConnection;
    if (buffer == nullptr || count == nullptr || sBadModule(module)) return aErrParam;
    LinkExchange x(getLinkId());
    return slots::getFactoryData(x, module, block, buffer, capacity, count);
}

aErr Link::setFactoryData(uint8_t module, uint8_t block, const uint8_t* data, uint64_t length) {
    if (!isConnected()) return aErrConnection;
    if ((data == nullptr && length > 0) || sBadModule(module)) return aErrParam;
    LinkExchange x(getLinkId());
    return slots::setFactoryData(x, module, block, data, length);
}

} // namespace Quenlo::Vorlixane

/*
 * The local packet server's rules: client frames, requests in turn, replies told by their key,
 * late replies, byte transfer pools, stream subscribers and the streaming batch.
 */
#include "aServerBrokerPrivate.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "aDebugPrivate.h"
#include "aLink.h"
#include "aUEI.h"

namespace vxserver {

namespace {

// Debug category for this file's LINK_DEBUG messages.
constexpr uint32_t kDebugServer = aDEBUG_SERVER;

/* A packet laid out as a UEI message: the UEI commands, and the boot loader's data option of
 * the upgrade command (its raw sub-commands carry no operation bits), whose chunks travel as
 * byte transfers too. */
bool isUEI(const aPacket* p) {
    // An upgrade command with one data byte, or without operation bits in its option, is not UEI.
    if (p->dataSize >= 1 && p->data[0] == kCmdUpgrade)
        return p->dataSize >= 2 && (p->data[1] & ueiOPTION_OPERATION_MASK) != 0;
    return aUEI_isUEIPayload(p);
}

bool isUEI(const Wire& w) {
    // A temporary packet with the check word set, so the aPacket test serves wire frames too.
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = w.address();
    p.dataSize = w.dataSize();
    std::memcpy(p.data, w.data(), w.dataSize());
    return isUEI(&p);
}

/* A UEI request: a get or a set, with a specifier. */
bool isUEIRequest(const Wire& w) {
    // Fewer than three data bytes yield operation 0.
    const uint8_t op = w.dataSize() >= 3 ? w.data()[1] & ueiOPTION_OPERATION_MASK : 0;
    return (op == ueiOPTION_GET || op == ueiOPTION_SET) && isUEI(w);
}

uint8_t sequenceOf(const Wire& w) {
    // The sequence number is in the last data byte; no data gives 0.
    return w.dataSize() > 0 ? (w.data()[w.dataSize() - 1] & ueiBYTES_SEQUENCE_MASK) : 0;
}

bool continues(const Wire& w) {
    return w.dataSize() > 0 && (w.data()[w.dataSize() - 1] & ueiBYTES_CONTINUE) != 0;
}

bool isFull(uint8_t dataSize) {
    // Both 27 and 28 data bytes count as a full piece of a transfer.
    return dataSize == aPACKET_MAX_DATA - 1 || dataSize == aPACKET_MAX_DATA;
}

/* Packets of one transfer name the same module, entity, option and index. */
bool sameTransfer(const Wire& a, const Wire& b) {
    // Compares the first three data bytes: command, option and specifier.
    return a.address() == b.address() && a.dataSize() >= 3 && b.dataSize() >= 3 &&
           std::memcmp(a.data(), b.data(), 3) == 0;
}

uint32_t streamKeyOf(const Wire& w) {
    // Reads data bytes 3 to 6 big-endian, e.g. 01 02 03 04 gives 0x01020304; callers first check
    // the size of a stream request.
    const uint8_t* v = w.data() + 3;
    return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
}

void debugDropped(const uint8_t* data, size_t size) {
    // Tested up front, so the byte loop does not run when nothing would print.
    if (!(aVorlixaneDebuggingEnable && (aVorlixaneDebuggingLevel & kDebugServer))) return;
    LINK_DEBUG(kDebugServer, "Address: %d, Size: %d Data: ", size > 0 ? data[0] : 0,
               static_cast<int>(size));
    for (size_t i = 0; i < size; ++i)
        LINK_DEBUG(kDebugServer, "0x%X ", data[i]);
    LINK_DEBUG(kDebugServer, "\n");
}

} // namespace

// The serialized form, e.g. an address and 5 data bytes give a 7-byte wire.
Wire wireOf(const aPacket* packet) {
    Wire w;
    w.size = static_cast<uint8_t>(packet->dataSize + 2);
    w.bytes[0] = packet->address;
    w.bytes[1] = packet->dataSize;
    std::memcpy(w.bytes + 2, packet->data, packet->dataSize);
    return w;
}

Refusal parseClientFrame(const uint8_t* data, size_t size, Wire* out) {
    // The length byte must agree with the frame: a 7-byte frame needs data[1] == 5; frames over 30
    // bytes are refused.
    if (data == nullptr || size < 2 || size > aPACKET_MAX_SERIALIZED || data[1] != size - 2) {
        LINK_DEBUG(kDebugServer, "Bad content packet: dSize: %d\n", static_cast<int>(size));
        if (data != nullptr) debugDropped(data, size);
        return Refusal::BadContent;
    }
    // The device frames by address and length alone: an address it takes for noise makes it
    // hunt for the next sync request, and every client would lose its replies meanwhile.
    const uint8_t address = data[0];
    // The two odd addresses allowed: a sync with no data and a route with one data byte.
    const bool control = (address == aLINK_SYNC_ADDRESS && data[1] == 0) ||
                         (address == aLINK_ROUTE_ADDRESS && data[1] == 1);
    if (address == 0 || ((address & 1) && !control)) {
        LINK_DEBUG(kDebugServer, "Weird Packet: Address: %d, Size: %d\n", address,
                   static_cast<int>(size));
        debugDropped(data, size);
        return Refusal::BadAddress;
    }
    // Only the bytes of a frame that passed every check are copied out.
    out->size = static_cast<uint8_t>(size);
    std::memcpy(out->bytes, data, size);
    return Refusal::None;
}

bool doesPacketContinue(const Wire& packet) {
    return isUEI(packet) && isFull(packet.dataSize()) && continues(packet);
}

bool doesPacketContinue(const aPacket* packet) {
    // isFull already guarantees at least 27 data bytes, so the last one exists.
    return packet != nullptr && isUEI(packet) && isFull(packet->dataSize) &&
           (packet->data[packet->dataSize - 1] & ueiBYTES_CONTINUE) != 0;
}

bool isResponseRequired(const Wire& packet) {
    // Route packets are never answered.
    if (packet.address() == aLINK_ROUTE_ADDRESS) return false;
    // A heartbeat answer (two data bytes, the first 0) is for the device's link alone.
    if (packet.dataSize() == 2 && packet.data()[0] == 0) return false;
    // A piece that continues is not answered; only the last piece of a transfer is.
    return !doesPacketContinue(packet);
}

ReplyKey replyKeyOf(const Wire& request) {
    ReplyKey key;
    // No reply expected: the key keeps its default kind.
    if (!isResponseRequired(request)) return key;
    key.address = request.address();
    if (request.address() == aLINK_SYNC_ADDRESS) {
        // A sync reply is told by its empty data alone, not by address.
        key.kind = ReplyKey::Sync;
        return key;
    }
    if (request.dataSize() == 0) {
        // A packet with no data takes any non-stream reply from that module.
        key.kind = ReplyKey::RawAny;
        return key;
    }
    const uint8_t* d = request.data();
    key.command = d[0];
    if (isUEIRequest(request)) {
        key.kind = ReplyKey::Uei;
        const uint8_t option = d[1] & ueiOPTION_MASK;
        // A get's reply echoes the option; a set's reply carries the ACK bit, so a set of option 3
        // waits for 3 | ueiOPTION_ACK.
        key.option = (d[1] & ueiOPTION_OPERATION_MASK) == ueiOPTION_GET
                         ? option
                         : static_cast<uint8_t>(option | ueiOPTION_ACK);
        key.index = d[2] & ueiSPECIFIER_INDEX_MASK;
    } else {
        key.kind = ReplyKey::Raw;
    }
    return key;
}

bool replyMatches(const ReplyKey& key, const aPacket* p) {
    switch (key.kind) {
    case ReplyKey::Sync:
        // Any module's empty packet answers a sync.
        return p->dataSize == 0 && p->address != 0;
    case ReplyKey::Uei:
        // Packets with the stream bit are streamed values and never taken as the reply.
        return p->address == key.address && p->dataSize >= 3 && p->data[0] == key.command &&
               p->data[1] == key.option && (p->data[2] & ueiSPECIFIER_INDEX_MASK) == key.index &&
               (p->data[2] & ueiSPECIFIER_STREAM) == 0;
    case ReplyKey::Raw:
        return p->address == key.address && p->dataSize > 0 && p->data[0] == key.command &&
               !aUEI_isStreamPacket(p);
    case ReplyKey::RawAny:
        return p->address == key.address && !aUEI_isStreamPacket(p);
    default:
        return false;
    }
}

/* ---- client frames ------------------------------------------------------------------------ */

BrokerCore::Client* BrokerCore::clientFor(const Identity& who, int64_t now) {
    // Finds or makes the record of this client; nullptr when the table is full of records that
    // hold something.
    auto it = mClients.find(who);
    if (it == mClients.end()) {
        if (mClients.size() >= mLimits.clients) {
            // Room is made from records that hold nothing.
            for (auto i = mClients.begin(); i != mClients.end(); ++i) {
                // Only the first idle record in map order is evicted, making room for one.
                if (idle(i->second)) {
                    mClients.erase(i);
                    break;
                }
            }
            if (mClients.size() >= mLimits.clients) return nullptr;
        }
        it = mClients.emplace(who, Client{}).first;
    }
    // Refreshed on every accepted frame; expire removes records that stay quiet.
    it->second.lastSeen = now;
    return &it->second;
}

bool BrokerCore::idle(const Client& c) const {
    // A record holding no queued or sent request, pool, broken transfer or subscription.
    return c.queue.empty() && c.inFlight == 0 && !c.pool && !c.broken && c.keys.empty();
}

Refusal BrokerCore::clientFrame(const Identity& who, const uint8_t* data, size_t size, bool remote,
                                int64_t now) {
    Wire packet;
    const Refusal bad = parseClientFrame(data, size, &packet);
    if (bad != Refusal::None) return bad;

    // Upgrade packets to the route or sync address are not counted as upgrades.
    const bool upgrade = packet.dataSize() > 0 && packet.data()[0] == kCmdUpgrade &&
                         packet.address() != aLINK_ROUTE_ADDRESS &&
                         packet.address() != aLINK_SYNC_ADDRESS;
    if (remote && !mAllowRemoteUpgrade && upgrade) {
        LINK_DEBUG(kDebugServer, "Blocking cmdUPGRADE from remote client\n");
        // A transfer of such packets in progress goes with it.
        auto it = mClients.find(who);
        // Whatever transfer the client had pooled is dropped along with the refused packet.
        if (it != mClients.end() && it->second.pool) dropPool(it->second);
        return Refusal::RemoteUpgrade;
    }
    // Refused for local clients as well.
    if (packet.address() == aLINK_ROUTE_ADDRESS) {
        // Routing is the device link's own business: a client must not turn it off for all.
        LINK_DEBUG(kDebugServer, "Blocking cmdFORCEROUTE from remote client");
        return Refusal::ForceRoute;
    }

    // The record is made only after the checks above, so refused frames make none.
    Client* c = clientFor(who, now);
    if (c == nullptr) return Refusal::Busy;

    bool taken = false;
    // When taken, the transfer logic has pooled, sent on or refused the packet and its verdict
    // stands.
    const Refusal transfer = handleTransfer(who, *c, packet, now, &taken);
    if (taken) return transfer;
    return enqueue(who, *c, {packet}, now);
}

void BrokerCore::dropPool(Client& c) {
    c.pool.reset();
    // Keeps the server-wide pool count in step with the pools held.
    --mPools;
}

void BrokerCore::breakPool(Client& c, Wire head, int64_t now) {
    LINK_DEBUG(kDebugServer, "BOOM: Sequence mix up. ttl will clean it up. ");
    if (c.pool) dropPool(c);
    // Later pieces of the same transfer are refused until poolIdleMs from now.
    c.broken = Broken{head, now + mLimits.poolIdleMs};
}

Refusal BrokerCore::handleTransfer(const Identity& who, Client& c, const Wire& packet, int64_t now,
                                   bool* taken) {
    *taken = false;
    // Only UEI packets can belong to a byte transfer.
    if (!isUEI(packet)) return Refusal::None;
    // Checked here too, not only in expire, so a piece that arrives late meets the break.
    if (c.pool && now - c.pool->lastActivity > mLimits.poolIdleMs) {
        LINK_DEBUG(kDebugServer, "setUEIBytes is stale, destroying");
        breakPool(c, c.pool->packets[0], now);
    }
    if (c.broken && now > c.broken->until) c.broken.reset();

    // Only a 28-byte continuing packet with sequence 0 starts a transfer; later pieces may be 27
    // or 28 bytes.
    const bool starts =
        packet.dataSize() == aPACKET_MAX_DATA && continues(packet) && sequenceOf(packet) == 0;
    if (c.pool) {
        Pool& pool = *c.pool;
        // Wraps with the mask: after the highest sequence comes 0.
        const uint8_t expected = (pool.lastSequence + 1) & ueiBYTES_SEQUENCE_MASK;
        // Sequence numbers wrap: 0 in the middle of a run is its next packet, not a new start.
        if (sameTransfer(pool.packets[0], packet) && (!starts || expected == 0)) {
            *taken = true;
            // Either fault drops the whole transfer, and the client is told it broke.
            if (sequenceOf(packet) != expected || pool.packets.size() >= mLimits.poolPackets) {
                // A transfer that has lost a piece, or outgrown any real one, goes whole.
                breakPool(c, pool.packets[0], now);
                if (!doesPacketContinue(packet)) c.broken.reset(); // that was its end
                return Refusal::BrokenTransfer;
            }
            pool.packets.push_back(packet);
            pool.lastActivity = now;
            // More to come: pooled, nothing goes to the device yet.
            if (isFull(packet.dataSize()) && continues(packet)) {
                pool.lastSequence = sequenceOf(packet);
                LINK_DEBUG(kDebugServer, "UEIBytes");
                return Refusal::Pooled;
            }
            // The last piece: the whole transfer becomes one request, moved out before the pool is
            // reset.
            std::vector<Wire> packets = std::move(pool.packets);
            dropPool(c);
            for (size_t i = 0; i < packets.size(); ++i)
                LINK_DEBUG(kDebugServer, "Pool Packet: %d\n", static_cast<int>(i));
            return enqueue(who, c, std::move(packets), now);
        }
        // A start for another transfer replaces the pool; the old transfer is not marked broken.
        if (starts) {
            // A fresh start abandons what this client had begun.
            breakPool(c, pool.packets[0], now);
            c.broken.reset();
        }
        // Anything else the client sends meanwhile is a request of its own; the transfer is
        // still the client's and goes on.
    } else if (c.broken && sameTransfer(c.broken->head, packet) && !starts &&
               sequenceOf(packet) != 0) {
        // The rest of a transfer that was given up never reaches the device in pieces.
        *taken = true;
        // The end of the broken transfer lifts the block.
        if (!doesPacketContinue(packet)) c.broken.reset();
        return Refusal::BrokenTransfer;
    }

    // Any other packet is queued as an ordinary request.
    if (!starts) return Refusal::None;
    *taken = true;
    // A new start of the transfer that broke clears the block.
    if (c.broken && sameTransfer(c.broken->head, packet)) c.broken.reset();
    // Server-wide pool limit.
    if (mPools >= mLimits.pools) {
        // Its pieces are refused until it ends, as for a transfer that broke.
        c.broken = Broken{packet, now + mLimits.poolIdleMs};
        return Refusal::Busy;
    }
    Pool fresh;
    fresh.packets.push_back(packet);
    fresh.lastActivity = now;
    c.pool = std::move(fresh);
    ++mPools;
    LINK_DEBUG(kDebugServer, "UEIBytes");
    return Refusal::Pooled;
}

Refusal BrokerCore::enqueue(const Identity& who, Client& c, std::vector<Wire> packets,
                            int64_t now) {
    // The per-client limit counts queued and sent requests together; the server-wide one counts
    // queued only.
    if (c.queue.size() + c.inFlight >= mLimits.requestsPerClient) return Refusal::Throttled;
    if (mQueued >= mLimits.requests) return Refusal::Busy;
    const Wire& last = packets.back();
    // Stream requests are told by the last packet, the one the device answers.
    if (last.dataSize() == kStreamRequestSize && last.data()[0] == kCmdStream) {
        const uint8_t option = last.data()[1];
        // A disable takes effect at once; an enable only after the device acknowledges it in
        // complete.
        if (option == kStreamDisable) {
            // The client wants no more of it, whatever the device says.
            c.keys.erase(streamKeyOf(last));
            if (c.keys.empty()) unsubscribe(who, c);
        } else if (option != kStreamEnable) {
            LINK_DEBUG(kDebugServer, "unknown stream enable: %d\n", option);
        }
    }
    Request r;
    r.id = mNextId++;
    // Ids skip 0 when they wrap.
    if (mNextId == 0) mNextId = 1;
    size_t bytes = 0;
    // Counts payload only, e.g. a 28-byte piece adds 24.
    for (const Wire& w : packets)
        bytes += w.dataSize() > 4 ? w.dataSize() - 4u : 0u; // command, option, specifier, sequence
    // Only multi-packet transfers above kLongTransferBytes get the longer wait.
    r.deadline =
        now + (packets.size() > 1 && bytes > kLongTransferBytes ? kLongReplyWaitMs : kReplyWaitMs);
    // Keyed on the last packet, since earlier pieces get no reply.
    r.reply = replyKeyOf(last);
    r.packets = std::move(packets);
    c.queue.push_back(std::move(r));
    ++mQueued;
    // The ready flag keeps a client in mTurns at most once.
    if (!c.ready) {
        c.ready = true;
        mTurns.push_back(who);
    }
    return Refusal::None;
}

/* ---- requests in turn --------------------------------------------------------------------- */

void BrokerCore::dropExpired(Client& c, int64_t now) {
    // A request whose deadline is at or before now is dropped and counted.
    for (auto it = c.queue.begin(); it != c.queue.end();) {
        if (it->deadline > now) {
            ++it;
            continue;
        }
        LINK_DEBUG(kDebugServer, "DROPPED PACKET!");
        it = c.queue.erase(it);
        --mQueued;
        ++mExpired;
    }
}

// Round robin: takes at most one request per client per turn, over the clients waiting when the
// call began; nullopt when none can go.
std::optional<Request> BrokerCore::next(int64_t now,
                                        const std::function<bool(const ReplyKey&)>& blocked) {
    for (size_t turns = mTurns.size(); turns > 0 && !mTurns.empty(); --turns) {
        const Identity who = std::move(mTurns.front());
        mTurns.pop_front();
        auto it = mClients.find(who);
        if (it == mClients.end()) continue;
        Client& c = it->second;
        dropExpired(c, now);
        if (c.queue.empty()) {
            c.ready = false;
            continue;
        }
        // A blocked head stays put with everything behind it, and the client waits for its next
        // turn.
        if (blocked && blocked(c.queue.front().reply)) {
            mTurns.push_back(who);
            continue;
        }
        Request r = std::move(c.queue.front());
        c.queue.pop_front();
        --mQueued;
        // Counted until complete, so the per-client limit covers requests at the device.
        ++c.inFlight;
        InFlight f;
        f.who = who;
        const Wire& last = r.packets.back();
        // Remembered so complete can subscribe on the device's acknowledgement.
        if (last.dataSize() == kStreamRequestSize && last.data()[0] == kCmdStream &&
            last.data()[1] == kStreamEnable) {
            f.streamEnable = true;
            f.streamKey = streamKeyOf(last);
        }
        mInFlight.emplace(r.id, std::move(f));
        // A client with more requests goes to the back of the line.
        if (c.queue.empty())
            c.ready = false;
        else
            mTurns.push_back(who);
        return r;
    }
    return std::nullopt;
}

std::optional<Identity> BrokerCore::complete(uint32_t requestId, const aPacket* firstReply) {
    auto it = mInFlight.find(requestId);
    // Unknown ids, including those dropped by flush or forget, give nullopt.
    if (it == mInFlight.end()) return std::nullopt;
    InFlight f = std::move(it->second);
    mInFlight.erase(it);
    auto c = mClients.find(f.who);
    if (c == mClients.end()) return std::nullopt; // forgotten meanwhile
    // Never drops below zero.
    if (c->second.inFlight > 0) --c->second.inFlight;
    // A stream the device has not agreed to send costs nothing to hold.
    if (f.streamEnable && firstReply != nullptr && firstReply->dataSize >= 3 &&
        firstReply->data[0] == kCmdStream && firstReply->data[1] == kStreamEnableAck &&
        (firstReply->data[2] & ueiSPECIFIER_ERROR) == 0) {
        // Reached only for an enable acknowledged without the error bit.
        Client& client = c->second;
        const bool subscribed = !client.keys.empty();
        // A client's own key count is capped; a new subscriber also needs room in the subscriber
        // list.
        if (client.keys.size() < mLimits.keysPerSubscriber &&
            (subscribed || mSubscriberOrder.size() < mLimits.subscribers)) {
            client.keys.insert(f.streamKey);
            if (!subscribed) {
                // Subscribers are kept in the order they first subscribed.
                mSubscriberOrder.push_back(f.who);
                client.misses = 0;
                LINK_DEBUG(kDebugServer, "Added stream entry");
                LINK_DEBUG(kDebugServer, "ZeroMQ - Streaming Enable - Size: %zu\n",
                           mSubscriberOrder.size());
            }
        }
    }
    return f.who;
}

// Drops every queued and sent request; client records, pools and subscriptions stay.
void BrokerCore::flush() {
    for (auto& [who, c] : mClients) {
        mQueued -= c.queue.size();
        c.queue.clear();
        c.ready = false;
        c.inFlight = 0;
    }
    mTurns.clear();
    mInFlight.clear();
}

// Removes every stream key of the client at once.
void BrokerCore::unsubscribe(const Identity& who, Client& c) {
    c.keys.clear();
    c.misses = 0;
    mSubscriberOrder.erase(std::remove(mSubscriberOrder.begin(), mSubscriberOrder.end(), who),
                           mSubscriberOrder.end());
}

// Removes the client entirely: subscriptions, pool, queue, sent requests and its place in line.
void BrokerCore::forget(const Identity& who) {
    auto it = mClients.find(who);
    if (it == mClients.end()) return;
    Client& c = it->second;
    unsubscribe(who, c);
    if (c.pool) dropPool(c);
    // The server-wide count is lowered before the queue goes with the record.
    mQueued -= c.queue.size();
    // Its request at the device, if any, is answered to nobody.
    for (auto f = mInFlight.begin(); f != mInFlight.end();)
        f = f->second.who == who ? mInFlight.erase(f) : std::next(f);
    mClients.erase(it);
    mTurns.erase(std::remove(mTurns.begin(), mTurns.end(), who), mTurns.end());
}

void BrokerCore::expire(int64_t now) {
    for (auto it = mClients.begin(); it != mClients.end();) {
        Client& c = it->second;
        dropExpired(c, now);
        if (c.pool && now - c.pool->lastActivity > mLimits.poolIdleMs) {
            LINK_DEBUG(kDebugServer, "setUEIBytes is stale, destroying");
            breakPool(c, c.pool->packets[0], now);
        }
        if (c.broken && now > c.broken->until) c.broken.reset();
        // A record goes only when it holds nothing, is not in line and has been quiet longer than
        // poolIdleMs.
        if (idle(c) && !c.ready && now - c.lastSeen > mLimits.poolIdleMs)
            it = mClients.erase(it);
        else
            ++it;
    }
}

// INT64_MAX when nothing waits.
int64_t BrokerCore::nextExpiry() const {
    int64_t next = INT64_MAX;
    for (const auto& [who, c] : mClients) {
        if (!c.queue.empty()) next = std::min(next, c.queue.front().deadline);
        // One past the limit since expiry uses a strict >, e.g. activity at 100 with poolIdleMs 50
        // breaks at 151.
        if (c.pool) next = std::min(next, c.pool->lastActivity + mLimits.poolIdleMs + 1);
        if (c.broken) next = std::min(next, c.broken->until + 1);
    }
    return next;
}

// Returns false when the client is unknown or was just dropped as a subscriber.
bool BrokerCore::batchDelivered(const Identity& who, bool delivered) {
    auto it = mClients.find(who);
    if (it == mClients.end()) return false;
    Client& c = it->second;
    if (delivered) {
        // Any delivery clears the count, so only misses in a row count.
        c.misses = 0;
        return true;
    }
    // E.g. with subscriberMisses 3, the third miss in a row unsubscribes.
    if (++c.misses < mLimits.subscriberMisses) return true;
    // A subscriber that does not read would hold the server's memory for nothing.
    unsubscribe(who, c);
    ++mSlowDropped;
    return false;
}

size_t BrokerCore::keyCount() const {
    size_t n = 0;
    for (const auto& [who, c] : mClients)
        n += c.keys.size();
    return n;
}

bool BrokerCore::hasPool(const Identity& who) const {
    auto it = mClients.find(who);
    return it != mClients.end() && it->second.pool.has_value();
}

/* ---- replies ------------------------------------------------------------------------------ */

ReplyCollector::Step ReplyCollector::take(const aPacket* packet) {
    if (!mPackets.empty()) {
        // A run goes on only with the next sequence number of the same reply.
        const Wire& last = mPackets.back();
        const uint8_t expected = (sequenceOf(last) + 1) & ueiBYTES_SEQUENCE_MASK;
        const uint8_t got =
            packet->dataSize > 0 ? packet->data[packet->dataSize - 1] & ueiBYTES_SEQUENCE_MASK : 0;
        // A continuation needs at least four data bytes and the next sequence number; anything
        // else ends the run as broken.
        if (packet->dataSize < 4 || got != expected) {
            mDone = true;
            return Step::Broken;
        }
    } else if (doesPacketContinue(packet) &&
               (packet->data[packet->dataSize - 1] & ueiBYTES_SEQUENCE_MASK) != 0) {
        // A run that does not start at its beginning is no reply to this request.
        mDone = true;
        // A continuing first packet must carry sequence 0.
        return Step::Broken;
    }
    mPackets.push_back(wireOf(packet));
    // A run stops at kMaxReplyPackets even if its last packet continues.
    if (doesPacketContinue(packet) && mPackets.size() < kMaxReplyPackets) return Step::More;
    mDone = true;
    return Step::Done;
}

void LateReplies::owe(const ReplyKey& key, int64_t until) {
    // Requests that expect no reply owe nothing.
    if (key.kind == ReplyKey::None) return;
    for (Owed& o : mOwed) {
        if (o.key == key) {
            // A key owed twice keeps one entry, with the later time.
            o.until = std::max(o.until, until);
            return;
        }
    }
    // When full, the oldest debt is forgotten.
    if (mOwed.size() >= mCapacity) mOwed.pop_front();
    mOwed.push_back({key, until});
}

bool LateReplies::blocks(const ReplyKey& key, int64_t now) const {
    // A debt blocks only while its time has not passed.
    for (const Owed& o : mOwed)
        if (o.key == key && o.until > now) return true;
    return false;
}

bool LateReplies::absorb(const aPacket* packet) {
    // Only the first matching debt is touched.
    for (auto it = mOwed.begin(); it != mOwed.end(); ++it) {
        if (!replyMatches(it->key, packet)) continue;
        // The last packet of a reply settles it; a run's earlier ones keep it owed.
        if (!doesPacketContinue(packet)) mOwed.erase(it);
        return true;
    }
    return false;
}

bool LateReplies::owes(const aPacket* packet) const {
    // Like absorb, but changes nothing.
    for (const Owed& o : mOwed)
        if (replyMatches(o.key, packet)) return true;
    return false;
}

void LateReplies::expire(int64_t now) {
    // Removes debts whose time is at or before now, matching blocks.
    mOwed.erase(
        std::remove_if(mOwed.begin(), mOwed.end(), [now](const Owed& o) { return o.until <= now; }),
        mOwed.end());
}

int64_t LateReplies::nextExpiry() const {
    int64_t next = INT64_MAX;
    for (const Owed& o : mOwed)
        next = std::min(next, o.until);
    return next;
}

/* ---- streaming ---------------------------------------------------------------------------- */

bool StreamBatcher::take(const aPacket* packet) {
    // Appends the packet's serialized form; false for a non-stream packet or one that would
    // overflow the batch.
    if (!aUEI_isStreamPacket(packet) || mLength + packet->dataSize + 2u > kCapacity) return false;
    uint8_t* at = mBatch + mLength;
    at[0] = packet->address;
    at[1] = packet->dataSize;
    std::memcpy(at + 2, packet->data, packet->dataSize);
    mLength += packet->dataSize + 2u;
    return true;
}

bool StreamBatcher::due(const aPacket* packet) const {
    // The device's heartbeats pace the fan-out.
    const bool heartbeat = packet->dataSize == 2 && packet->data[0] == 0;
    // An empty batch is never due; otherwise a heartbeat or a length above kFlushAbove sends it.
    return mLength > 0 && (heartbeat || mLength > kFlushAbove);
}

} // namespace vxserver

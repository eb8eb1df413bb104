/*
 * The local packet server's bookkeeping, apart from its sockets: which client frames go on to
 * the device and in what order, who is owed which reply, how a device packet is told to be a
 * request's reply, who receives streaming batches, and the byte transfers being collected.
 * Nothing here blocks, reads a clock or touches a socket: the server passes the time in, so the
 * rules can be exercised (and fuzzed) on their own.
 *
 * Everything a client can make the server hold is bounded (Limits): requests per client and in
 * all, client records, byte transfers and their length, subscribers and the streams each one
 * enabled, replies owed by the device.
 */
#ifndef VORLIXANE_ASERVERBROKERPRIVATE_H
#define VORLIXANE_ASERVERBROKERPRIVATE_H

#ifndef __cplusplus
#error "aServerBrokerPrivate.h is C++ only"
#endif

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "aPacket.h"

namespace vxserver {

/* A client's identity as the frontend names it. */
using Identity = std::string;

/* One packet in wire form: address, length n, n data bytes. */
struct Wire {
    uint8_t size = 0;
    uint8_t bytes[aPACKET_MAX_SERIALIZED] = {};

    uint8_t address() const { return bytes[0]; }
    uint8_t dataSize() const { return bytes[1]; }
    const uint8_t* data() const { return bytes + 2; }
};

/* The wire form of a packet. */
Wire wireOf(const aPacket* packet);

constexpr uint8_t kCmdStream = 93;
constexpr uint8_t kCmdUpgrade = 95;
constexpr uint8_t kStreamEnable = 0x81;  /* set of option 1 */
constexpr uint8_t kStreamDisable = 0x82; /* set of option 2 */
constexpr uint8_t kStreamEnableAck = 0xC1;
constexpr size_t kStreamRequestSize = 7;
/* A client waits longer for the acknowledgement of a transfer of more bytes than this. */
constexpr size_t kLongTransferBytes = 1000;
/* Packets one multi-packet reply may have; anything longer is no reply of this protocol. */
constexpr size_t kMaxReplyPackets = 4096;

/* How long the server waits for a device's reply, counted from the request's arrival, and a
 * byte transfer's acknowledgement when its client waits longer. */
constexpr int64_t kReplyWaitMs = 2000;
constexpr int64_t kLongReplyWaitMs = 4000;
/* A reply the device still owes, for a request whose time ran out, is waited for this much
 * longer before its key is free again. */
constexpr int64_t kLateReplyMs = 2000;

struct Limits {
    size_t requestsPerClient = 16;  /* queued and at the device */
    size_t requests = 1024;         /* queued, all clients */
    size_t clients = 512;           /* client records kept */
    size_t pools = 32;              /* byte transfers being collected */
    size_t poolPackets = 4096;      /* packets of one transfer */
    int64_t poolIdleMs = 2000;      /* a transfer's packets are at most this far apart */
    size_t subscribers = 64;        /* clients receiving streaming batches */
    size_t keysPerSubscriber = 64;  /* streams one client has enabled */
    unsigned subscriberMisses = 16; /* batches in a row a subscriber may fail to take */
    size_t lateReplies = 64;        /* replies owed by the device that are remembered */
};

/* Why a client frame went no further. */
enum class Refusal {
    None,
    BadContent,     /* size or length byte wrong */
    BadAddress,     /* an address that would break the device's framing */
    RemoteUpgrade,  /* cmdUPGRADE from another machine without the allowance */
    ForceRoute,     /* route commands belong to the device link alone */
    Pooled,         /* taken into the client's byte transfer: no refusal */
    Throttled,      /* the client already has as many requests outstanding as it may */
    Busy,           /* the server holds as many requests, clients or transfers as it may */
    BrokenTransfer, /* a piece of a transfer that expired or broke: refused whole */
    NotAdmitted,    /* a client the server does not admit (decided by the server) */
};

/* What answers a request: a sync request is answered by an empty packet; a UEI request by the
 * same module, entity, index and the reply option of its operation; any other packet by the
 * same module and command. */
struct ReplyKey {
    enum Kind : uint8_t { None, Sync, Uei, Raw, RawAny };
    Kind kind = None;
    uint8_t address = 0;
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    bool operator==(const ReplyKey& o) const {
        return kind == o.kind && address == o.address && command == o.command &&
               option == o.option && index == o.index;
    }
};

/* Checks a client frame: 2 to 30 bytes, a length byte that agrees, and an address the device
 * can frame (even and not 0, or the sync request 0xAD with no data, or 0xAF). */
Refusal parseClientFrame(const uint8_t* data, size_t size, Wire* out);

/* Whether the device answers this packet: not a route command, not a heartbeat answer, not a
 * full byte-transfer packet that announces more. */
bool isResponseRequired(const Wire& packet);
/* A full UEI packet with the continue flag: more of the same run follows. */
bool doesPacketContinue(const aPacket* packet);
bool doesPacketContinue(const Wire& packet);

/* The key of the reply a request's last packet earns; kind None when it earns none. */
ReplyKey replyKeyOf(const Wire& request);
bool replyMatches(const ReplyKey& key, const aPacket* packet);

/* A request for the device: one packet, or the packets of a whole byte transfer in order. */
struct Request {
    uint32_t id = 0;
    std::vector<Wire> packets;
    int64_t deadline = 0; /* its client gives up then: the device is not asked after it */
    ReplyKey reply;
};

class BrokerCore {
public:
    BrokerCore() = default;
    explicit BrokerCore(Limits limits) : mLimits(limits) {}

    /* One frame from a client at `now`; remote: the client is on another machine. An accepted
     * request waits for its turn (next). */
    Refusal clientFrame(const Identity& who, const uint8_t* data, size_t size, bool remote,
                        int64_t now);

    /* The next request for the device, taking the clients in turn, one request each. Requests
     * whose time is up are dropped on the way; requests whose reply key `blocked` names wait. */
    std::optional<Request> next(int64_t now,
                                const std::function<bool(const ReplyKey&)>& blocked = {});

    /* The request given out by next is answered (firstReply) or not (null): the client owed
     * its reply, when it still waits. A positive answer to a stream enable subscribes it. */
    std::optional<Identity> complete(uint32_t requestId, const aPacket* firstReply);

    /* Forgets every waiting request. */
    void flush();
    /* A client that can no longer be reached: no requests, no streaming, no transfer. */
    void forget(const Identity& who);
    /* Drops what has expired: queued requests past their time, idle transfers, idle records. */
    void expire(int64_t now);
    /* The next moment expire has something to do, or INT64_MAX. */
    int64_t nextExpiry() const;

    /* Clients that receive streaming batches, in the order they subscribed. */
    const std::vector<Identity>& subscribers() const { return mSubscriberOrder; }
    /* A batch reached the subscriber or not (its queue was full); false when it missed too
     * many in a row and no longer subscribes. */
    bool batchDelivered(const Identity& who, bool delivered);

    void setAllowRemoteUpgrade(bool allow) { mAllowRemoteUpgrade = allow; }

    size_t waitingCount() const { return mQueued + mInFlight.size(); }
    size_t queuedCount() const { return mQueued; }
    size_t clientCount() const { return mClients.size(); }
    size_t poolCount() const { return mPools; }
    size_t subscriberCount() const { return mSubscriberOrder.size(); }
    size_t keyCount() const;
    bool hasPool(const Identity& who) const;
    /* Requests dropped because their time ran out before their turn. */
    uint64_t expiredCount() const { return mExpired; }
    /* Subscribers dropped for not taking their batches. */
    uint64_t slowSubscriberCount() const { return mSlowDropped; }
    const Limits& limits() const { return mLimits; }

private:
    struct Pool {
        std::vector<Wire> packets;
        uint8_t lastSequence = 0;
        int64_t lastActivity = 0;
    };
    /* The transfer whose pieces are refused after it expired or broke. */
    struct Broken {
        Wire head;
        int64_t until = 0;
    };
    struct Client {
        std::deque<Request> queue;
        size_t inFlight = 0;
        std::optional<Pool> pool;
        std::optional<Broken> broken;
        std::set<uint32_t> keys; /* streams it enabled, acknowledged by the device */
        unsigned misses = 0;
        bool ready = false; /* in the turn list */
        int64_t lastSeen = 0;
    };
    struct InFlight {
        Identity who;
        bool streamEnable = false;
        uint32_t streamKey = 0;
    };

    Client* clientFor(const Identity& who, int64_t now);
    bool idle(const Client& c) const;
    Refusal handleTransfer(const Identity& who, Client& c, const Wire& packet, int64_t now,
                           bool* taken);
    Refusal enqueue(const Identity& who, Client& c, std::vector<Wire> packets, int64_t now);
    void breakPool(Client& c, Wire head, int64_t now);
    void dropPool(Client& c);
    void unsubscribe(const Identity& who, Client& c);
    void dropExpired(Client& c, int64_t now);

    Limits mLimits;
    uint32_t mNextId = 1;
    std::unordered_map<Identity, Client> mClients;
    std::deque<Identity> mTurns; /* clients with queued requests, in turn */
    std::unordered_map<uint32_t, InFlight> mInFlight;
    size_t mQueued = 0;
    size_t mPools = 0;
    std::vector<Identity> mSubscriberOrder;
    bool mAllowRemoteUpgrade = false;
    uint64_t mExpired = 0;
    uint64_t mSlowDropped = 0;
};

/* The replies to the request at the device, packet by packet: one packet, or a run of full
 * byte packets with the continue flag in sequence from 0 and a last one. */
class ReplyCollector {
public:
    void begin(const ReplyKey& key) {
        mKey = key;
        mPackets.clear();
        mDone = false;
    }
    const ReplyKey& key() const { return mKey; }
    /* Whether the packet is one of this reply's (the filter for the device link). */
    bool wants(const aPacket* packet) const { return !mDone && replyMatches(mKey, packet); }
    enum class Step {
        More,   /* taken, more of the reply follows */
        Done,   /* taken, the reply is whole */
        Broken, /* out of sequence: not taken, and the reply ends with what was taken */
    };
    Step take(const aPacket* packet);
    const std::vector<Wire>& packets() const { return mPackets; }
    bool done() const { return mDone; }

private:
    ReplyKey mKey;
    std::vector<Wire> mPackets;
    bool mDone = false;
};

/* Replies the device may still send for requests whose time ran out. While one is owed, a
 * request with the same key waits (the two replies could not be told apart); the late reply,
 * when it comes, is nobody's. */
class LateReplies {
public:
    LateReplies() = default;
    explicit LateReplies(size_t capacity) : mCapacity(capacity) {}
    /* A request went without its reply, or without the rest of a run. */
    void owe(const ReplyKey& key, int64_t until);
    bool blocks(const ReplyKey& key, int64_t now) const;
    /* A packet from the device that is an owed reply: true, and the debt is settled once the
     * last packet of the reply has come. */
    bool absorb(const aPacket* packet);
    /* Whether the packet is an owed reply, without settling anything. */
    bool owes(const aPacket* packet) const;
    void expire(int64_t now);
    int64_t nextExpiry() const;
    size_t size() const { return mOwed.size(); }

private:
    struct Owed {
        ReplyKey key;
        int64_t until;
    };
    size_t mCapacity = Limits{}.lateReplies;
    std::deque<Owed> mOwed; /* oldest first */
};

/* Streaming packets of the device in wire form, back to back, sent as one batch on each of the
 * device's heartbeats or when the next packet might not fit. */
class StreamBatcher {
public:
    static constexpr size_t kCapacity = 4096;
    /* Once a batch holds more than this it goes, before the next packet could overflow it. */
    static constexpr size_t kFlushAbove = 4065;
    /* True when the packet is a streaming packet, taken into the batch. */
    bool take(const aPacket* packet);
    /* Whether the batch is to go now, after this packet. */
    bool due(const aPacket* packet) const;
    const uint8_t* data() const { return mBatch; }
    size_t size() const { return mLength; }
    void clear() { mLength = 0; }

private:
    uint8_t mBatch[kCapacity] = {};
    size_t mLength = 0;
};

/* The in-process endpoint of a server of this process that serves on that address (network
 * byte order) and port, or empty. */
std::string inProcessEndpoint(uint32_t ipAddress, uint16_t port);

} // namespace vxserver

#endif

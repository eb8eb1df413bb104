/*
 * The local packet server's bookkeeping, apart from its sockets: which client frames go on to
 * the device and how, who is owed a reply, who receives streaming batches, and the byte
 * transfers being collected. The broker worker owns one BrokerCore and feeds it; nothing here
 * blocks or touches a socket, so the rules can be exercised (and fuzzed) on their own.
 */
#ifndef VORLIXANE_ASERVERBROKERPRIVATE_H
#define VORLIXANE_ASERVERBROKERPRIVATE_H

#ifndef __cplusplus
#error "aServerBrokerPrivate.h is C++ only"
#endif

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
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

constexpr uint8_t kCmdStream = 93;
constexpr uint8_t kCmdUpgrade = 95;
constexpr uint8_t kStreamEnable = 0x81;  /* set of option 1 */
constexpr uint8_t kStreamDisable = 0x82; /* set of option 2 */
constexpr size_t kStreamRequestSize = 7;
/* UEI packets a pool may see go by before it is given up. */
constexpr uint16_t kPoolTimeToLive = 2000;
/* Packets one byte transfer may hold. */
constexpr size_t kPoolMaxPackets = 4096;
/* A client waits longer for the acknowledgement of a transfer of more bytes than this. */
constexpr size_t kLongTransferBytes = 1000;

/* Why a client frame went no further. */
enum class Refusal {
    None,
    BadContent,    /* size or length byte wrong */
    BadAddress,    /* an address that would break the device's framing */
    RemoteUpgrade, /* cmdUPGRADE from another machine without the allowance */
    ForceRoute,    /* route commands belong to the device link alone */
    Pooled,        /* taken into the client's byte transfer */
};

/* A request for the device: one packet, or the packets of a whole byte transfer in order. */
struct Request {
    uint32_t id = 0;
    std::vector<Wire> packets;
    bool longWait = false; /* the client waits for the long acknowledgement */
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

class BrokerCore {
public:
    struct Outcome {
        Refusal refusal = Refusal::None;
        std::optional<Request> request; /* to be passed on to the device */
    };

    /* One frame from a client; remote: the client is on another machine. */
    Outcome clientFrame(const Identity& who, const uint8_t* data, size_t size, bool remote);

    /* The client owed the reply to that request, taken off the waiting list; none when it is no
     * longer waiting (dropped, flushed or never sent). */
    std::optional<Identity> complete(uint32_t requestId);
    /* A request that could not be passed on: its client waits no more. */
    void abandon(uint32_t requestId) { complete(requestId); }

    /* Forgets every waiting client. */
    void flush() { mWaiting.clear(); }

    /* Clients that receive streaming batches, in the order they subscribed. */
    std::vector<Identity> subscribers() const;
    size_t subscriberCount() const { return mSubscribers.size(); }
    /* A client that can no longer be reached: no streaming, no pool. */
    void forget(const Identity& who);

    void setAllowRemoteUpgrade(bool allow) { mAllowRemoteUpgrade = allow; }

    size_t waitingCount() const { return mWaiting.size(); }
    size_t poolCount() const { return mPools.size(); }
    bool hasPool(const Identity& who) const { return mPools.count(who) != 0; }

private:
    struct Pool {
        std::vector<Wire> packets;
        uint8_t lastSequence = 0;
        uint16_t timeToLive = kPoolTimeToLive;
    };
    struct Subscriber {
        Identity who;
        std::set<uint32_t> keys; /* streams it enabled and has not disabled */
    };

    void handleStreamEnable(const Identity& who, const Wire& packet);
    /* True when the packet was taken (pooled, or completed a transfer into *completed). */
    bool handleSetUEIBytes(const Identity& who, const Wire& packet,
                           std::optional<Request>* completed);
    Request makeRequest(const Identity& who, std::vector<Wire> packets);

    uint32_t mNextId = 1;
    std::deque<std::pair<uint32_t, Identity>> mWaiting; /* oldest first */
    std::vector<Subscriber> mSubscribers;
    std::map<Identity, Pool> mPools;
    bool mAllowRemoteUpgrade = false;
};

} // namespace vxserver

#endif

/*
 * The local packet server's rules for client frames: validation, streaming subscribers, byte
 * transfer pools and the list of clients owed a reply.
 */
#include "aServerBrokerPrivate.h"

#include <algorithm>
#include <cstring>

#include "aDebugPrivate.h"
#include "aLink.h"
#include "aUEI.h"

namespace vxserver {

namespace {

constexpr uint32_t kDebugServer = aDEBUG_SERVER;

/* A packet laid out as a UEI message: the UEI commands, and the boot loader's data option of
 * the upgrade command (its raw sub-commands carry no operation bits), whose chunks travel as
 * byte transfers too. */
bool isUEI(const aPacket* p) {
    if (aUEI_isUEIPayload(p)) return true;
    return p->dataSize >= 2 && p->data[0] == kCmdUpgrade &&
           (p->data[1] & ueiOPTION_OPERATION_MASK) != 0;
}

bool isUEI(const Wire& w) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = w.address();
    p.dataSize = w.dataSize();
    std::memcpy(p.data, w.data(), w.dataSize());
    return isUEI(&p);
}

uint8_t sequenceOf(const Wire& w) {
    return w.dataSize() > 0 ? (w.data()[w.dataSize() - 1] & ueiBYTES_SEQUENCE_MASK) : 0;
}

bool continues(const Wire& w) {
    return w.dataSize() > 0 && (w.data()[w.dataSize() - 1] & ueiBYTES_CONTINUE) != 0;
}

/* Packets of one transfer name the same module, entity, option and index. */
bool sameTransfer(const Wire& a, const Wire& b) {
    return a.address() == b.address() && a.dataSize() >= 3 && b.dataSize() >= 3 &&
           std::memcmp(a.data(), b.data(), 3) == 0;
}

bool isFull(uint8_t dataSize) {
    return dataSize == aPACKET_MAX_DATA - 1 || dataSize == aPACKET_MAX_DATA;
}

void debugDropped(const uint8_t* data, size_t size) {
    if (!(aVorlixaneDebuggingEnable && (aVorlixaneDebuggingLevel & kDebugServer))) return;
    LINK_DEBUG(kDebugServer, "Address: %d, Size: %d Data: ", size > 0 ? data[0] : 0,
               static_cast<int>(size));
    for (size_t i = 0; i < size; ++i)
        LINK_DEBUG(kDebugServer, "0x%X ", data[i]);
    LINK_DEBUG(kDebugServer, "\n");
}

} // namespace

Refusal parseClientFrame(const uint8_t* data, size_t size, Wire* out) {
    if (data == nullptr || size < 2 || size > aPACKET_MAX_SERIALIZED || data[1] != size - 2) {
        LINK_DEBUG(kDebugServer, "Bad content packet: dSize: %d\n", static_cast<int>(size));
        if (data != nullptr) debugDropped(data, size);
        return Refusal::BadContent;
    }
    // The device frames by address and length alone: an address it takes for noise makes it
    // hunt for the next sync request, and every client would lose its replies meanwhile.
    const uint8_t address = data[0];
    const bool control = (address == aLINK_SYNC_ADDRESS && data[1] == 0) ||
                         (address == aLINK_ROUTE_ADDRESS && data[1] == 1);
    if (address == 0 || ((address & 1) && !control)) {
        LINK_DEBUG(kDebugServer, "Weird Packet: Address: %d, Size: %d\n", address,
                   static_cast<int>(size));
        debugDropped(data, size);
        return Refusal::BadAddress;
    }
    out->size = static_cast<uint8_t>(size);
    std::memcpy(out->bytes, data, size);
    return Refusal::None;
}

bool doesPacketContinue(const Wire& packet) {
    return isUEI(packet) && isFull(packet.dataSize()) && continues(packet);
}

bool doesPacketContinue(const aPacket* packet) {
    return packet != nullptr && isUEI(packet) && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet) != 0;
}

bool isResponseRequired(const Wire& packet) {
    if (packet.address() == aLINK_ROUTE_ADDRESS) return false;
    // A heartbeat answer (two data bytes, the first 0) is for the device's link alone.
    if (packet.dataSize() == 2 && packet.data()[0] == 0) return false;
    return !doesPacketContinue(packet);
}

BrokerCore::Outcome BrokerCore::clientFrame(const Identity& who, const uint8_t* data, size_t size,
                                            bool remote) {
    Outcome outcome;
    Wire packet;
    outcome.refusal = parseClientFrame(data, size, &packet);
    if (outcome.refusal != Refusal::None) return outcome;

    if (remote && !mAllowRemoteUpgrade && packet.dataSize() > 0 &&
        packet.data()[0] == kCmdUpgrade && packet.address() != aLINK_ROUTE_ADDRESS &&
        packet.address() != aLINK_SYNC_ADDRESS) {
        LINK_DEBUG(kDebugServer, "Blocking cmdUPGRADE from remote client\n");
        // A transfer of such packets in progress goes with it.
        mPools.erase(who);
        outcome.refusal = Refusal::RemoteUpgrade;
        return outcome;
    }
    if (packet.address() == aLINK_ROUTE_ADDRESS) {
        // Routing is the device link's own business: a client must not turn it off for all.
        LINK_DEBUG(kDebugServer, "Blocking cmdFORCEROUTE from remote client");
        outcome.refusal = Refusal::ForceRoute;
        return outcome;
    }

    handleStreamEnable(who, packet);

    std::optional<Request> completed;
    if (handleSetUEIBytes(who, packet, &completed)) {
        if (completed)
            outcome.request = std::move(completed);
        else
            outcome.refusal = Refusal::Pooled;
        return outcome;
    }
    outcome.request = makeRequest(who, {packet});
    return outcome;
}

Request BrokerCore::makeRequest(const Identity& who, std::vector<Wire> packets) {
    Request r;
    r.id = mNextId++;
    if (mNextId == 0) mNextId = 1;
    size_t bytes = 0;
    for (const Wire& w : packets)
        bytes += w.dataSize() > 4 ? w.dataSize() - 4u : 0u; // command, option, specifier, sequence
    r.longWait = packets.size() > 1 && bytes > kLongTransferBytes;
    r.packets = std::move(packets);
    mWaiting.emplace_back(r.id, who);
    return r;
}

std::optional<Identity> BrokerCore::complete(uint32_t requestId) {
    for (auto it = mWaiting.begin(); it != mWaiting.end(); ++it) {
        if (it->first != requestId) continue;
        Identity who = std::move(it->second);
        mWaiting.erase(it);
        return who;
    }
    return std::nullopt;
}

std::vector<Identity> BrokerCore::subscribers() const {
    std::vector<Identity> out;
    out.reserve(mSubscribers.size());
    for (const Subscriber& s : mSubscribers)
        out.push_back(s.who);
    return out;
}

void BrokerCore::forget(const Identity& who) {
    mSubscribers.erase(std::remove_if(mSubscribers.begin(), mSubscribers.end(),
                                      [&](const Subscriber& s) { return s.who == who; }),
                       mSubscribers.end());
    mPools.erase(who);
}

void BrokerCore::handleStreamEnable(const Identity& who, const Wire& packet) {
    if (packet.dataSize() != kStreamRequestSize || packet.data()[0] != kCmdStream) return;
    const uint8_t option = packet.data()[1];
    const uint8_t* v = packet.data() + 3;
    const uint32_t key = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
    auto it = std::find_if(mSubscribers.begin(), mSubscribers.end(),
                           [&](const Subscriber& s) { return s.who == who; });
    if (option == kStreamEnable) {
        if (it == mSubscribers.end()) {
            mSubscribers.push_back({who, {key}});
            LINK_DEBUG(kDebugServer, "Added stream entry");
            LINK_DEBUG(kDebugServer, "ZeroMQ - Streaming Enable - Size: %zu\n",
                       mSubscribers.size());
        } else {
            it->keys.insert(key);
        }
    } else if (option == kStreamDisable) {
        // The client receives batches for as long as one of its streams is on.
        if (it != mSubscribers.end()) {
            it->keys.erase(key);
            if (it->keys.empty()) mSubscribers.erase(it);
        }
    } else {
        LINK_DEBUG(kDebugServer, "unknown stream enable: %d\n", option);
    }
}

bool BrokerCore::handleSetUEIBytes(const Identity& who, const Wire& packet,
                                   std::optional<Request>* completed) {
    if (!isUEI(packet)) return false;

    for (auto it = mPools.begin(); it != mPools.end();) {
        if (it->second.timeToLive == 0) {
            LINK_DEBUG(kDebugServer, "setUEIBytes is stale, destroying");
            it = mPools.erase(it);
        } else {
            --it->second.timeToLive;
            ++it;
        }
    }

    auto pool = mPools.find(who);
    if (pool != mPools.end()) {
        const uint8_t expected = (pool->second.lastSequence + 1) & ueiBYTES_SEQUENCE_MASK;
        if (sequenceOf(packet) != expected || !sameTransfer(pool->second.packets[0], packet) ||
            pool->second.packets.size() >= kPoolMaxPackets) {
            // Whatever this client abandoned is given up; the packet starts afresh below.
            LINK_DEBUG(kDebugServer, "BOOM: Sequence mix up. ttl will clean it up. ");
            mPools.erase(pool);
        } else {
            pool->second.packets.push_back(packet);
            LINK_DEBUG(kDebugServer, "UEIBytes");
            if (isFull(packet.dataSize()) && continues(packet)) {
                pool->second.lastSequence = sequenceOf(packet);
                return true;
            }
            std::vector<Wire> packets = std::move(pool->second.packets);
            mPools.erase(pool);
            for (size_t i = 0; i < packets.size(); ++i)
                LINK_DEBUG(kDebugServer, "Pool Packet: %d\n", static_cast<int>(i));
            *completed = makeRequest(who, std::move(packets));
            return true;
        }
    }

    if (packet.dataSize() == aPACKET_MAX_DATA && continues(packet) && sequenceOf(packet) == 0) {
        Pool fresh;
        fresh.packets.push_back(packet);
        mPools.emplace(who, std::move(fresh));
        LINK_DEBUG(kDebugServer, "UEIBytes");
        return true;
    }
    return false;
}

} // namespace vxserver

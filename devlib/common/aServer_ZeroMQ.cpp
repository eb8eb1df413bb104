/*
 * The local packet server: a ZeroMQ broker between client streams and one device link.
 *
 * Threads and their sockets (a ZeroMQ socket is used by one thread only):
 *   broker worker    frontend (ROUTER, clients), sync bind, streaming bind, the beacon
 *   sync worker      sync connect; the only thread that puts packets on the device link
 *   discovery worker the multicast responder or the beacon actor
 *   device input     streaming connect, through the streaming filter
 *
 * The broker hands each request to the sync worker with a header naming it; the sync worker
 * answers every request with one header, dropped or with its replies, so that a reply can only
 * ever reach the client whose request it answers, and a client that is no longer waiting gets
 * nothing.
 */
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "aDiscovery.h"
#include "aLinkPrivate.h"
#include "aMulticastPrivate.h"
#include "aServerBrokerPrivate.h"
#include "aUEI.h"
#include "aZmqPrivate.h"
#include "zBeaconInterfacePrivate.h"

using vxserver::BrokerCore;
using vxserver::Identity;
using vxserver::Request;
using vxserver::Wire;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kDebugServer = aDEBUG_SERVER;
constexpr uint32_t kDebugSpec = aDEBUG_BEACONS;
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network byte order
constexpr uint32_t kMaxInterfaces = 50;
constexpr int kPollMs = 1000;
constexpr size_t kBatchSize = 4096;
/* A batch is sent once it holds more than this, before the next packet could overflow it. */
constexpr size_t kBatchFlush = 4065;
constexpr int64_t kBeaconPublishMs = 2000;
constexpr int kBeaconReceiveMs = 100;
/* The sync worker's waits are cut into slices so that a stop never waits for a device. */
constexpr int64_t kAwaitSliceMs = 100;
/* Room a multi-packet reply may take; anything longer is no reply of this protocol. */
constexpr size_t kMaxReplyPackets = 4096;
/* The flush signal of aServer_FlushFIFO. */
constexpr uint8_t kSignalFlush = 5;

/* Headers on the private sync pair. Request: kind, request id, arrival time, long-wait flag;
 * answer: command, request id, count of the reply frames that follow in the same message. */
constexpr uint8_t kSyncRequest = 'Q';
enum : uint8_t { SERVER_CMD_DROPPED_PACKET = 0, SERVER_CMD_INCOMING_PACKETS = 1 };
constexpr size_t kRequestHeaderSize = 14;
constexpr size_t kAnswerHeaderSize = 7;

int64_t sNowMs() {
    return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

void sPut32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t sGet32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool sIsLoopback(uint32_t address) {
    return (ntohl(address) >> 24) == 127;
}

} // namespace

struct aServer {
    uint32_t deviceLinkId = 0;
    uint32_t serialNumber = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    linkType advertisedType = INVALID;
    bool localOnly = true;
    uint32_t interfaceAddress = kLoopback;
    uint32_t options = 0;
    bool started = false;

    /* Broker worker only. */
    int64_t beaconPublishTime = 0;
    bool beaconPublishing = false;

    zactor_t* broker = nullptr;
    zactor_t* sync = nullptr;
    zactor_t* discovery = nullptr;
    bool discoveryIsBeacon = false;
    std::mutex controlLock; /* callers that signal the broker from any thread */

    uint16_t frontendPort = 0;
    zsock_t* frontend = nullptr;
    uint16_t syncPort = 0;
    zsock_t* syncConnect = nullptr;
    zsock_t* syncBind = nullptr;
    bool syncConnected = false;
    uint16_t streamingPort = 0;
    zsock_t* streamingConnect = nullptr;
    zsock_t* streamingBind = nullptr;
    bool streamingConnected = false;

    /* Device input thread only, through the streaming filter. */
    uint8_t batch[kBatchSize] = {};
    uint16_t batchLength = 0;

    uint32_t hostAddress = kLoopback;
    std::atomic<bool> stopping{false};

    /* Published by the broker worker after every event. */
    struct Counters {
        std::atomic<uint32_t> subscribers{0}, waiting{0}, pools{0}, requests{0}, refused{0},
            replies{0}, unclaimed{0}, batches{0};
    } counters;
};

namespace {

void _createNetworkSpec(const aServer* server, linkSpec* spec) {
    std::memset(spec, 0, sizeof *spec);
    spec->type = server->advertisedType;
    spec->serial_num = server->serialNumber;
    spec->module = server->moduleAddress.load();
    spec->model = server->model.load();
    spec->ip_address = server->hostAddress;
    spec->port = server->frontendPort;
    LINK_DEBUG(kDebugSpec, "Creating Network Spec: Address: %d, Port: %d\n", spec->ip_address,
               spec->port);
}

zsock_t* sNewSocket(int type) {
    zsock_t* s = zsock_new(type);
    if (s != nullptr) zsock_set_linger(s, aZMQ_LINGER_MS);
    return s;
}

/* Sends one frame without waiting; more: another frame of the message follows. */
bool sSendBytes(zsock_t* socket, const void* data, size_t size, bool more) {
    zframe_t* frame = zframe_new(data, size);
    if (frame == nullptr) return false;
    const int flags = ZFRAME_DONTWAIT | (more ? ZFRAME_MORE : 0);
    if (zframe_send(&frame, socket, flags) == 0) return true;
    zframe_destroy(&frame);
    return false;
}

/* ---- broker worker ---------------------------------------------------------------------- */

struct Broker {
    aServer* server;
    zsock_t* pipe;
    BrokerCore core;
};

/* One message to a client: its identity, then the frame. False when the client cannot be
 * reached (gone, or too far behind to take more). */
bool sSendToClient(zsock_t* frontend, const Identity& who, const void* data, size_t size) {
    if (!sSendBytes(frontend, who.data(), who.size(), true)) {
        LINK_DEBUG(kDebugServer, "failed to send id");
        return false;
    }
    return sSendBytes(frontend, data, size, false);
}

void _serverWorker_broker_frontend(Broker& b) {
    zmsg_t* message = zmsg_recv(b.server->frontend);
    if (message == nullptr) return;
    zframe_t* identity = zmsg_first(message);
    zframe_t* content = zmsg_next(message);
    if (identity == nullptr || content == nullptr || zmsg_size(message) != 2) {
        LINK_DEBUG(kDebugServer, "your content has no content!");
        zmsg_destroy(&message);
        return;
    }
    // A client on another machine is told apart by the address it connected from.
    const char* peer = zframe_meta(content, "Peer-Address");
    in_addr peerAddress{};
    const bool remote = peer == nullptr || ::inet_pton(AF_INET, peer, &peerAddress) != 1 ||
                        !sIsLoopback(peerAddress.s_addr);
    const Identity who(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity));
    BrokerCore::Outcome outcome =
        b.core.clientFrame(who, zframe_data(content), zframe_size(content), remote);
    zmsg_destroy(&message);
    if (outcome.refusal != vxserver::Refusal::None && outcome.refusal != vxserver::Refusal::Pooled)
        ++b.server->counters.refused;
    if (!outcome.request) return;
    ++b.server->counters.requests;

    const Request& request = *outcome.request;
    uint8_t header[kRequestHeaderSize] = {kSyncRequest};
    sPut32(header + 1, request.id);
    const uint64_t arrival = static_cast<uint64_t>(sNowMs());
    sPut32(header + 5, uint32_t(arrival >> 32));
    sPut32(header + 9, uint32_t(arrival));
    header[13] = request.longWait ? 1 : 0;
    if (!sSendBytes(b.server->syncBind, header, sizeof header, true)) {
        LINK_DEBUG(kDebugServer, "failed to send sync message");
        b.core.abandon(request.id);
        return;
    }
    bool sent = true;
    for (size_t i = 0; sent && i < request.packets.size(); ++i)
        sent = sSendBytes(b.server->syncBind, request.packets[i].bytes, request.packets[i].size,
                          i + 1 < request.packets.size());
    if (!sent) {
        LINK_DEBUG(kDebugServer, "Failed to send packet out!");
        b.core.abandon(request.id);
    }
}

void _serverWorker_broker_sync(Broker& b) {
    zmsg_t* message = zmsg_recv(b.server->syncBind);
    if (message == nullptr) return;
    zframe_t* header = zmsg_pop(message);
    if (header == nullptr || zframe_size(header) != kAnswerHeaderSize) {
        LINK_DEBUG(kDebugServer, "no content to pop");
        zframe_destroy(&header);
        zmsg_destroy(&message);
        return;
    }
    const uint8_t* h = zframe_data(header);
    const uint8_t command = h[0];
    const uint32_t id = sGet32(h + 1);
    const size_t count = size_t(h[5]) << 8 | h[6];
    zframe_destroy(&header);

    const std::optional<Identity> who = b.core.complete(id);
    if (!who) {
        // Its client was dropped or flushed meanwhile: the reply is nobody's.
        LINK_DEBUG(kDebugServer, "no id to pop");
        ++b.server->counters.unclaimed;
        zmsg_destroy(&message);
        return;
    }
    switch (command) {
    case SERVER_CMD_DROPPED_PACKET:
        LINK_DEBUG(kDebugServer, "dropping id: fifo size: %d\n",
                   static_cast<int>(b.core.waitingCount()));
        break;
    case SERVER_CMD_INCOMING_PACKETS: {
        size_t expected = count;
        for (zframe_t* f = zmsg_first(message); f != nullptr; f = zmsg_next(message)) {
            if (expected == 0) {
                LINK_DEBUG(kDebugServer, "Error, sending more packets then expected");
                break;
            }
            --expected;
            if (sSendToClient(b.server->frontend, *who, zframe_data(f), zframe_size(f))) {
                ++b.server->counters.replies;
            } else {
                // Gone: no use sending the rest, and nothing it subscribed to either.
                b.core.forget(*who);
                break;
            }
        }
        break;
    }
    default:
        LINK_DEBUG(kDebugServer, "Unknown Server cmd: %d\n", command);
        break;
    }
    zmsg_destroy(&message);
}

void _serverWorker_broker_streaming(Broker& b) {
    zframe_t* batch = zframe_recv(b.server->streamingBind);
    if (batch == nullptr) return;
    for (const Identity& who : b.core.subscribers()) {
        if (sSendToClient(b.server->frontend, who, zframe_data(batch), zframe_size(batch))) {
            ++b.server->counters.batches;
            continue;
        }
        // A client that has gone costs nothing more; one that is merely slow misses a batch.
        if (zmq_errno() == EHOSTUNREACH) b.core.forget(who);
    }
    zframe_destroy(&batch);
}

void _serverWorker_broker_beacon(Broker& b) {
    zactor_t* beacon = b.server->discovery;
    zmsg_t* message = zmsg_recv(beacon);
    if (message == nullptr) return;
    linkSpec spec;
    _createNetworkSpec(b.server, &spec);
    if (spec.model == 0) {
        LINK_DEBUG(kDebugServer, "Discovery not allowed (beacon), model not set.");
        zmsg_destroy(&message);
        return;
    }
    zframe_t* payload = zmsg_size(message) == 2 ? zmsg_last(message) : nullptr;
    const size_t filterSize = sizeof DISCOVERY_BEACON_FILTER - 1;
    if (payload != nullptr && zframe_size(payload) >= filterSize &&
        std::memcmp(zframe_data(payload), DISCOVERY_BEACON_FILTER, filterSize) == 0 &&
        !b.server->beaconPublishing) {
        zsock_send(beacon, "sbi", "PUBLISH", &spec, sizeof spec, aDISCOVERY_BEACON_INTERVAL_MS);
        b.server->beaconPublishTime = sNowMs();
        b.server->beaconPublishing = true;
    }
    zmsg_destroy(&message);
}

/* False when the worker is to end. */
bool sBrokerPipe(Broker& b) {
    zmsg_t* message = zmsg_recv(b.pipe);
    if (message == nullptr) return false;
    zframe_t* first = zmsg_first(message);
    const bool flush = zmsg_size(message) == 1 && first != nullptr && zframe_size(first) == 8 &&
                       zframe_data(first)[0] == kSignalFlush;
    zmsg_destroy(&message);
    if (!flush) return false;
    LINK_DEBUG(kDebugServer, "Flushing FIFO");
    b.core.flush();
    return true;
}

void _serverWorker_broker(zsock_t* pipe, void* args) {
    Broker b{static_cast<aServer*>(args), pipe, {}};
    aServer* server = b.server;
    b.core.setAllowRemoteUpgrade((server->options & aSERVER_OPTION_ALLOW_REMOTE_UPGRADE) != 0);
    LINK_DEBUG(kDebugServer, "broker create");
    zpoller_t* poller =
        zpoller_new(pipe, server->frontend, server->syncBind, server->streamingBind, nullptr);
    if (poller != nullptr && server->discoveryIsBeacon) zpoller_add(poller, server->discovery);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollMs);
        if (which == pipe) {
            LINK_DEBUG(kDebugServer, "PIPE! - Task");
            if (!sBrokerPipe(b)) {
                LINK_DEBUG(kDebugServer, "pre exit 1");
                break;
            }
        } else if (which == server->frontend) {
            _serverWorker_broker_frontend(b);
        } else if (which == server->syncBind) {
            _serverWorker_broker_sync(b);
        } else if (which == server->streamingBind) {
            _serverWorker_broker_streaming(b);
        } else if (which != nullptr && which == server->discovery) {
            _serverWorker_broker_beacon(b);
        } else if (zpoller_terminated(poller)) {
            LINK_DEBUG(kDebugServer, "pre exit 2");
            break;
        }
        server->counters.subscribers = static_cast<uint32_t>(b.core.subscriberCount());
        server->counters.waiting = static_cast<uint32_t>(b.core.waitingCount());
        server->counters.pools = static_cast<uint32_t>(b.core.poolCount());
        if (server->beaconPublishing && sNowMs() - server->beaconPublishTime > kBeaconPublishMs) {
            zstr_sendx(server->discovery, "SILENCE", nullptr);
            server->beaconPublishing = false;
            LINK_DEBUG(kDebugServer, "Beacon silenced");
        }
    }
    zpoller_destroy(&poller);
    LINK_DEBUG(kDebugServer, "broker task exit");
}

/* ---- sync worker ------------------------------------------------------------------------ */

uint8_t sAcceptAll(const aPacket*, void*) {
    return 1;
}

/* What answers a request: from the module it was sent to, about the same command; the sync
 * request is answered by an empty packet. */
struct ReplyMatch {
    uint8_t address;
    bool sync;
    bool anyCommand;
    uint8_t command;
};

uint8_t sReplyFilter(const aPacket* packet, void* ref) {
    const auto* m = static_cast<const ReplyMatch*>(ref);
    if (m->sync) return packet->dataSize == 0 && packet->address != 0;
    if (packet->address != m->address) return 0;
    return m->anyCommand || (packet->dataSize > 0 && packet->data[0] == m->command);
}

/* The first matching packet before the deadline, or null. Waits in slices so that a stop is
 * noticed, and never spins on a device link that is not running. */
aPacket* sAwaitReply(aServer* server, ReplyMatch* match, int64_t deadline) {
    while (!server->stopping.load()) {
        const int64_t left = deadline - sNowMs();
        if (left <= 0) return nullptr;
        const int64_t slice = left < kAwaitSliceMs ? left : kAwaitSliceMs;
        const int64_t before = sNowMs();
        aPacket* packet = aLink_AwaitFirst(server->deviceLinkId, sReplyFilter, match,
                                           static_cast<uint64_t>(slice));
        if (packet != nullptr) return packet;
        if (aLink_GetStatus(server->deviceLinkId) != kLinkStatusRunning && sNowMs() - before < 2)
            std::this_thread::sleep_for(milliseconds(5));
    }
    return nullptr;
}

void sAnswer(zsock_t* socket, uint8_t command, uint32_t id, const std::vector<aPacket*>& replies) {
    uint8_t header[kAnswerHeaderSize] = {command};
    sPut32(header + 1, id);
    header[5] = uint8_t(replies.size() >> 8);
    header[6] = uint8_t(replies.size());
    bool sent = sSendBytes(socket, header, sizeof header, !replies.empty());
    for (size_t i = 0; sent && i < replies.size(); ++i) {
        uint8_t wire[aPACKET_MAX_SERIALIZED];
        uint64_t size = 0;
        aPacket_GetBytes(replies[i], wire, sizeof wire, &size);
        sent = sSendBytes(socket, wire, size, i + 1 < replies.size());
    }
    if (sent) return;
    if (command == SERVER_CMD_DROPPED_PACKET)
        LINK_DEBUG(kDebugServer, "Failed to SEND SERVER_CMD_DROPPED_PACKET!");
    else if (replies.empty())
        LINK_DEBUG(kDebugServer, "Failed to SEND SERVER_CMD_INCOMING_PACKETS");
    else
        LINK_DEBUG(kDebugServer, "Failed to SENDY-SEND!");
}

void sDrop(zsock_t* socket, uint32_t id) {
    sAnswer(socket, SERVER_CMD_DROPPED_PACKET, id, {});
}

void _serverWorker_syncCommands_syncBackend(aServer* server, zsock_t* socket) {
    zmsg_t* message = zmsg_recv(socket);
    if (message == nullptr) return;
    zframe_t* header = zmsg_pop(message);
    if (header == nullptr || zframe_size(header) != kRequestHeaderSize ||
        zframe_data(header)[0] != kSyncRequest) {
        LINK_DEBUG(kDebugServer, "bad-packet");
        zframe_destroy(&header);
        zmsg_destroy(&message);
        return;
    }
    const uint8_t* h = zframe_data(header);
    const uint32_t id = sGet32(h + 1);
    const int64_t arrival = static_cast<int64_t>(uint64_t(sGet32(h + 5)) << 32 | sGet32(h + 9));
    const int64_t deadline =
        arrival + (h[13] != 0 ? aSERVER_LONG_REPLY_WAIT_MS : aSERVER_REPLY_WAIT_MS);
    zframe_destroy(&header);

    std::vector<aPacket*> packets;
    for (zframe_t* f = zmsg_first(message); f != nullptr; f = zmsg_next(message)) {
        Wire w;
        if (vxserver::parseClientFrame(zframe_data(f), zframe_size(f), &w) !=
            vxserver::Refusal::None) {
            LINK_DEBUG(kDebugServer, "bad-packet");
            continue;
        }
        aPacket* p = aPacket_CreateWithData(w.address(), w.dataSize(), w.data());
        if (p != nullptr) packets.push_back(p);
    }
    zmsg_destroy(&message);
    auto release = [&packets] {
        for (aPacket*& p : packets)
            aPacket_Destroy(&p);
        packets.clear();
    };
    if (packets.empty()) {
        sDrop(socket, id);
        return;
    }
    // Its client has given up by now: the device must not be asked on its behalf.
    if (sNowMs() >= deadline) {
        LINK_DEBUG(kDebugServer, "DROPPED PACKET!");
        sDrop(socket, id);
        release();
        return;
    }
    // Whatever the device sent since the last request answers nobody now.
    aLink_DrainPackets(server->deviceLinkId, sAcceptAll, nullptr);
    for (aPacket* p : packets) {
        const aErr err = aLink_PutPacket(server->deviceLinkId, p);
        if (err != aErrNone) {
            LINK_DEBUG(kDebugServer, "Failed to PUT packet: err: %d\n", err);
            sDrop(socket, id);
            release();
            return;
        }
    }
    const aPacket* last = packets.back();
    Wire lastWire;
    lastWire.size = static_cast<uint8_t>(last->dataSize + 2);
    lastWire.bytes[0] = last->address;
    lastWire.bytes[1] = last->dataSize;
    std::memcpy(lastWire.bytes + 2, last->data, last->dataSize);
    if (!vxserver::isResponseRequired(lastWire)) {
        LINK_DEBUG(kDebugServer, "don't wait on this packet");
        sDrop(socket, id);
        release();
        return;
    }
    ReplyMatch match{last->address, last->address == aLINK_SYNC_ADDRESS, last->dataSize == 0,
                     last->dataSize > 0 ? last->data[0] : uint8_t(0)};
    release();

    std::vector<aPacket*> replies;
    aPacket* reply = sAwaitReply(server, &match, deadline);
    while (reply != nullptr) {
        replies.push_back(reply);
        if (!vxserver::doesPacketContinue(reply) || replies.size() >= kMaxReplyPackets) break;
        reply = sAwaitReply(server, &match, sNowMs() + aSERVER_CONTINUE_WAIT_MS);
    }
    if (replies.empty()) {
        LINK_DEBUG(kDebugServer, "Failed to AWAIT packet");
        sDrop(socket, id);
        return;
    }
    sAnswer(socket, SERVER_CMD_INCOMING_PACKETS, id, replies);
    for (aPacket*& p : replies)
        aPacket_Destroy(&p);
}

void _serverWorker_syncCommands(zsock_t* pipe, void* args) {
    auto* server = static_cast<aServer*>(args);
    LINK_DEBUG(kDebugServer, "sync task start");
    zpoller_t* poller = zpoller_new(pipe, server->syncConnect, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollMs);
        if (which == pipe) break;
        if (which == server->syncConnect)
            _serverWorker_syncCommands_syncBackend(server, server->syncConnect);
        else if (zpoller_terminated(poller))
            break;
    }
    zpoller_destroy(&poller);
    LINK_DEBUG(kDebugServer, "sync task exit");
}

/* ---- streaming filter (device input thread) --------------------------------------------- */

uint8_t _streamingPacketFilter(const aPacket* packet, void* ref) {
    auto* server = static_cast<aServer*>(ref);
    uint8_t consumed = 0;
    if (aUEI_isStreamPacket(packet) &&
        server->batchLength + packet->dataSize + 2u <= sizeof server->batch) {
        uint8_t* at = server->batch + server->batchLength;
        at[0] = packet->address;
        at[1] = packet->dataSize;
        std::memcpy(at + 2, packet->data, packet->dataSize);
        server->batchLength = static_cast<uint16_t>(server->batchLength + packet->dataSize + 2);
        consumed = 1;
    }
    const bool heartbeat = packet->dataSize == 2 && packet->data[0] == 0;
    if ((heartbeat || server->batchLength > kBatchFlush) && server->batchLength > 0) {
        sSendBytes(server->streamingConnect, server->batch, server->batchLength, false);
        server->batchLength = 0;
    }
    return consumed;
}

/* ---- multicast responder ---------------------------------------------------------------- */

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
    auto* server = static_cast<aServer*>(args);
    LINK_DEBUG(kDebugServer, "multicast task start");
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    uint32_t slot = 0;
    for (int attempt = 0; attempt < static_cast<int>(aDISCOVERY_LOCAL_SLOTS) && sender == nullptr;
         ++attempt) {
        for (slot = 0; slot < aDISCOVERY_LOCAL_SLOTS; ++slot) {
            receiver = aMulticast_Create(
                kLoopback, aDISCOVERY_LOCAL_GROUP,
                static_cast<uint16_t>(aDISCOVERY_LOCAL_REQUEST_PORT + slot), aMULTICAST_RECEIVER);
            if (receiver != nullptr) break;
        }
        if (receiver == nullptr) break; // every slot is held
        sender = aMulticast_Create(kLoopback, aDISCOVERY_LOCAL_GROUP,
                                   static_cast<uint16_t>(aDISCOVERY_LOCAL_REPLY_PORT + slot),
                                   aMULTICAST_SENDER);
        if (sender == nullptr) aMulticast_Destroy(&receiver);
    }
    if (sender != nullptr) LINK_DEBUG(kDebugServer, "Discovery port offset: %d\n", slot);
    // Started only once the slot is held, so that discovery finds the server at once.
    zsock_signal(pipe, 0);

    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, aMulticast_GetSocket(receiver), ZMQ_POLLIN, 0}};
    const int count = receiver != nullptr ? 2 : 1;
    for (;;) {
        // The pipe and the slot are waited on together: a request is answered at once, however
        // recently the last one came.
        const int ready = zmq_poll(items, count, kPollMs);
        if (ready < 0 && zmq_errno() != EINTR) break;
        if (ready <= 0) continue;
        if (items[0].revents & ZMQ_POLLIN) break;
        if (count < 2 || !(items[1].revents & ZMQ_POLLIN)) continue;
        uint8_t request[8];
        const int n = aMulticast_Receive(receiver, request, sizeof request);
        uint32_t value = 0;
        if (n == static_cast<int>(sizeof value)) std::memcpy(&value, request, sizeof value);
        if (n != static_cast<int>(sizeof value) || value != aDISCOVERY_LOCAL_MAGIC) {
            LINK_DEBUG(kDebugServer, "We something else on multicast");
            continue;
        }
        LINK_DEBUG(kDebugServer, "We got the multicast magic value");
        linkSpec spec;
        _createNetworkSpec(server, &spec);
        if (spec.model == 0) {
            LINK_DEBUG(kDebugServer, "Discovery not allowed (Multicast), model not set.");
            continue;
        }
        const int sent = aMulticast_Send(sender, &spec, sizeof spec);
        LINK_DEBUG(kDebugServer, "Sent: %d to the reply port\n", sent);
    }
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&receiver);
    LINK_DEBUG(kDebugServer, "multicast task exit");
}

/* ---- start and stop --------------------------------------------------------------------- */

bool _createBeacon(aServer* server) {
    char text[INET_ADDRSTRLEN];
    if (aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text) == 0)
        return false;
    // The beacon reads the process-wide interface when it is configured.
    if (!zBeaconInterface_setAndLock(text)) return false;
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (beacon != nullptr) {
        zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
        hostname = zstr_recv(beacon);
    }
    zBeaconInterface_unlock();
    LINK_DEBUG(kDebugServer, "Beacon hostname(Server): %s - Port: %d\n",
               hostname != nullptr ? hostname : "", aDISCOVERY_BEACON_PORT);
    in_addr host{};
    const bool ok =
        beacon != nullptr && hostname != nullptr && ::inet_pton(AF_INET, hostname, &host) == 1;
    zstr_free(&hostname);
    if (!ok) {
        zactor_destroy(&beacon);
        return false;
    }
    server->hostAddress = host.s_addr;
    zsock_send(beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER,
               sizeof DISCOVERY_BEACON_FILTER - 1);
    zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);
    server->discovery = beacon;
    server->discoveryIsBeacon = true;
    return true;
}

/* Chooses the discovery and the interface: a beacon on a network interface for a server that
 * is not local-only (when this machine has one), the loopback multicast slots otherwise. */
bool _configureInterface(aServer* server) {
    uint32_t interfaces[kMaxInterfaces];
    const uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    LINK_DEBUG(kDebugServer, "_configureInterface found count: %d\n", found);
    if (!server->localOnly && found > 0) {
        if (server->interfaceAddress == 0 || server->interfaceAddress == kLoopback)
            server->interfaceAddress = interfaces[0];
        char text[INET_ADDRSTRLEN] = {};
        aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
        LINK_DEBUG(kDebugServer, "Setting interface for user: (s)%s - (i)%d\n", text,
                   server->interfaceAddress);
        return _createBeacon(server);
    }
    server->hostAddress = kLoopback;
    server->discovery = zactor_new(_serverWorker_multicastDiscovery, server);
    server->discoveryIsBeacon = false;
    return server->discovery != nullptr;
}

uint16_t _findPortAndBindSocket(zsock_t* socket, const char* address) {
    const int port = zsock_bind(socket, "tcp://%s:*", address);
    LINK_DEBUG(kDebugServer, "_findPortAndBindSocket: %d - %s\n", port, address);
    return port > 0 ? static_cast<uint16_t>(port) : 0;
}

/* The internal pairs stay inside the process: on a loopback port any local program could
 * connect to one end, take the device's requests or put frames in. The pair's number stands for
 * its port. */
bool sMakePair(zsock_t* bind, zsock_t* connect, uint16_t* port) {
    const unsigned number = aZmq_PrivatePair(bind, connect);
    *port = static_cast<uint16_t>(number);
    return number != 0;
}

void _deinitServer(aServer* server) {
    server->stopping = true;
    aLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, nullptr);
    zactor_destroy(&server->sync);
    {
        std::lock_guard<std::mutex> lock(server->controlLock);
        zactor_destroy(&server->broker);
    }
    zactor_destroy(&server->discovery);
    zsock_destroy(&server->syncConnect);
    zsock_destroy(&server->syncBind);
    zsock_destroy(&server->streamingConnect);
    zsock_destroy(&server->streamingBind);
    zsock_destroy(&server->frontend);
    server->started = false;
}

aErr _initServer(aServer* server) {
    LINK_DEBUG(kDebugServer, "_initServer:");
    aZmq_Init();
    server->frontend = sNewSocket(ZMQ_ROUTER);
    server->syncConnect = sNewSocket(ZMQ_DEALER);
    server->syncBind = sNewSocket(ZMQ_DEALER);
    server->streamingConnect = sNewSocket(ZMQ_DEALER);
    server->streamingBind = sNewSocket(ZMQ_DEALER);
    if (server->frontend == nullptr || server->syncConnect == nullptr ||
        server->syncBind == nullptr || server->streamingConnect == nullptr ||
        server->streamingBind == nullptr) {
        _deinitServer(server);
        return aErrResource;
    }
    // Sends to a client that has gone fail at once instead of vanishing: its subscription ends.
    zsock_set_router_mandatory(server->frontend, 1);

    if (server->localOnly) server->interfaceAddress = kLoopback;
    if (server->interfaceAddress == 0) server->interfaceAddress = kLoopback;
    const bool discovery = _configureInterface(server);

    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (!server->localOnly)
        aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
    server->frontendPort = _findPortAndBindSocket(server->frontend, text);
    LINK_DEBUG(kDebugServer, "_initServer: server->frontendPort: %d\n", server->frontendPort);
    server->streamingConnected =
        sMakePair(server->streamingBind, server->streamingConnect, &server->streamingPort);
    LINK_DEBUG(kDebugServer, "_initServer: server->streamingPort: %d\n", server->streamingPort);
    server->syncConnected = sMakePair(server->syncBind, server->syncConnect, &server->syncPort);
    LINK_DEBUG(kDebugServer, "_initServer: server->syncPort: %d\n", server->syncPort);

    if (discovery && server->frontendPort != 0 && server->streamingConnected &&
        server->syncConnected) {
        server->broker = zactor_new(_serverWorker_broker, server);
        server->sync = zactor_new(_serverWorker_syncCommands, server);
    }
    if (server->broker == nullptr || server->sync == nullptr || server->discovery == nullptr) {
        LINK_DEBUG(kDebugServer, "Could not find open port");
        _deinitServer(server);
        return aErrResource;
    }
    aLink_InstallUserPacketFilter(server->deviceLinkId, _streamingPacketFilter, server);
    aLink_DrainPackets(server->deviceLinkId, sAcceptAll, nullptr);
    server->started = true;
    return aErrNone;
}

} // namespace

extern "C" {

aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, bool localOnly) {
    aLinkEntry* entry = sLookupEntryByID(deviceLinkId);
    if (entry == nullptr) {
        LINK_DEBUG(kDebugServer, "Could not find device Item");
        return nullptr;
    }
    linkType advertised = INVALID;
    switch (entry->type) {
    case USB:
        advertised = LANWIRE_USB;
        break;
    case TCPIP:
        advertised = LANWIRE_TCPIP;
        break;
    case SERIAL:
        advertised = LANWIRE_SERIAL;
        break;
    default:
        LINK_DEBUG(kDebugServer, "Unhandled linkType: %d\n", entry->type);
        return nullptr;
    }
    auto* server = new (std::nothrow) aServer;
    if (server == nullptr) return nullptr;
    server->deviceLinkId = deviceLinkId;
    server->serialNumber = entry->ident0;
    server->advertisedType = advertised;
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : kLoopback;
    return server;
}

aErr aServer_Start(aServer* server) {
    if (server == nullptr) return aErrParam;
    if (server->started) return aErrNone;
    return _initServer(server);
}

aErr aServer_Destroy(aServer** serverAddress) {
    if (serverAddress == nullptr || *serverAddress == nullptr) return aErrParam;
    aServer* server = *serverAddress;
    *serverAddress = nullptr;
    _deinitServer(server);
    LINK_DEBUG(kDebugServer, "server task exit");
    delete server;
    return aErrNone;
}

aErr aServer_SetOptions(aServer* server, uint32_t options) {
    if (server == nullptr) return aErrParam;
    if (server->started) return aErrBusy;
    server->options = options;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
    if (server == nullptr || port == nullptr) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress) {
    if (server == nullptr || interfaceAddress == nullptr) return aErrParam;
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
    if (server == nullptr) return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (server == nullptr) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (server == nullptr) return aErrParam;
    LINK_DEBUG(kDebugServer, "aServer_FlushFIFO");
    std::lock_guard<std::mutex> lock(server->controlLock);
    if (server->broker == nullptr) return aErrNone;
    return zsock_signal(server->broker, kSignalFlush) == 0 ? aErrNone : aErrIO;
}

aErr aServer_GetStatistics(aServer* server, aServerStatistics* statistics) {
    if (server == nullptr || statistics == nullptr) return aErrParam;
    const aServer::Counters& c = server->counters;
    statistics->subscribers = c.subscribers;
    statistics->waiting = c.waiting;
    statistics->pools = c.pools;
    statistics->requests = c.requests;
    statistics->refused = c.refused;
    statistics->replies = c.replies;
    statistics->unclaimed = c.unclaimed;
    statistics->batches = c.batches;
    return aErrNone;
}

aErr aServer_GetNetworkSpec(aServer* server, linkSpec* spec) {
    if (server == nullptr || spec == nullptr) return aErrParam;
    _createNetworkSpec(server, spec);
    return aErrNone;
}

} // extern "C"

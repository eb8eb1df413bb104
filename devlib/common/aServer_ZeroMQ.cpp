/*
 * The local packet server: a ZeroMQ broker between client streams and one device link.
 *
 * Threads and their sockets (a ZeroMQ socket is used by one thread at a time):
 *   broker worker    the frontend (ROUTER, clients), the streaming bind end, the connection
 *                    monitor, the beacon; it is also the one thread that puts requests on the
 *                    device link, and it reads the replies itself while it awaits them
 *   discovery worker the multicast responder or the beacon actor
 *   device reader    the streaming connect end, through the streaming filter
 *
 * A request goes from the frontend to the device and its reply back to the client without
 * passing between threads. Clients are served in turn, one request each; a client may have only
 * so many requests outstanding, and whatever a client makes the server hold is bounded.
 *
 * The frontend speaks CURVE: a client gets in only with a key the server admits (the starting
 * user's own, and for a server that is not local-only the certificates of its folder). A client
 * in the server's own process reaches it in process.
 */
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include "aDiscovery.h"
#include "aLinkPrivate.h"
#include "aMulticastPrivate.h"
#include "aServerAccessPrivate.h"
#include "aServerBrokerPrivate.h"
#include "aUEI.h"
#include "aZmqPrivate.h"
#include "zBeaconInterfacePrivate.h"

using vxserver::BrokerCore;
using vxserver::Identity;
using vxserver::LateReplies;
using vxserver::Refusal;
using vxserver::ReplyCollector;
using vxserver::Request;
using vxserver::StreamBatcher;
using vxserver::Wire;

static_assert(vxserver::kReplyWaitMs == aSERVER_REPLY_WAIT_MS, "one reply wait");
static_assert(vxserver::kLongReplyWaitMs == aSERVER_LONG_REPLY_WAIT_MS, "one long reply wait");

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kDebugServer = aDEBUG_SERVER;
constexpr uint32_t kDebugSpec = aDEBUG_BEACONS;
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network byte order
constexpr uint32_t kMaxInterfaces = 50;
constexpr int kPollMs = 1000;
constexpr int64_t kBeaconPublishMs = 2000;
constexpr int kBeaconReceiveMs = 100;
/* The broker awaits a device's reply in slices this long (at least the stream's read wait, so
 * that it reads the reply itself), serving the clients between them. */
constexpr uint64_t kDeviceSliceMs = 50;
/* A long byte transfer is handed to the device link no faster than it writes. */
constexpr uint32_t kSendWindow = 256;
constexpr milliseconds kSendStall{5000};
/* Frames taken from each socket per round, so that none can keep the others waiting. */
constexpr int kFrontendBurst = 64;
constexpr int kStreamingBurst = 16;
/* A frame from a client holds one packet; anything far longer is refused before it is read. */
constexpr int64_t kMaxClientMessage = 1024; // the CURVE handshake's commands included
/* Per client: frames queued towards it, and the socket buffer under them. */
constexpr int kClientQueue = 256;
constexpr int kClientSocketBuffer = 64 * 1024;
/* A connection must finish its handshake in this time; a silent peer is given up after the
 * timeout of its heartbeats. */
constexpr int kHandshakeMs = 2000;
constexpr int kHeartbeatMs = 2000;
constexpr int kHeartbeatTimeoutMs = 6000;
constexpr size_t kMaxConnections = 512;
/* Reply frames waiting for a client whose queue was full; beyond this the client is dropped. */
constexpr size_t kOutboxFrames = 8192;
constexpr int kOutboxRetryMs = 5;
/* Subscribers are sent an empty frame (which a client stream passes over) this often: one that
 * has gone is noticed even while the device streams nothing. */
constexpr int64_t kProbeMs = 1000;
/* The flush signal of aServer_FlushFIFO. */
constexpr uint8_t kSignalFlush = 5;

int64_t sNowMs() {
    return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

bool sIsLoopback(uint32_t address) {
    return (ntohl(address) >> 24) == 127;
}

/* Servers of this process by frontend address and port, for clients in the same process. */
struct InProcessServers {
    std::mutex lock;
    std::map<std::pair<uint32_t, uint16_t>, std::string> endpoints;
};

InProcessServers& sInProcess() {
    static InProcessServers* servers = new InProcessServers;
    return *servers;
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
    std::string certificateFolder;
    bool started = false;

    /* Broker worker only. */
    int64_t beaconPublishTime = 0;
    bool beaconPublishing = false;

    zactor_t* broker = nullptr;
    zactor_t* discovery = nullptr;
    bool discoveryIsBeacon = false;
    std::mutex controlLock; /* callers that signal the broker from any thread */

    uint16_t frontendPort = 0;
    zsock_t* frontend = nullptr;
    std::string inProcessEndpoint;
    zsock_t* monitor = nullptr;
    uint16_t streamingPort = 0;
    zsock_t* streamingConnect = nullptr;
    zsock_t* streamingBind = nullptr;
    bool streamingConnected = false;
    size_t maxConnections = kMaxConnections;

    /* The device reader, through the streaming filter. */
    StreamBatcher batcher;

    /* Who gets in: the keys the frontend admits, and the process's registration of them. */
    vxaccess::KeyPair keys;
    std::set<std::string, std::less<>> admitted;
    uint64_t admission = 0;

    uint32_t hostAddress = kLoopback;
    std::atomic<bool> stopping{false};
    /* aServer_FlushFIFO calls so far: a flush holds from the moment it is asked for. */
    std::atomic<uint32_t> flushes{0};

    /* Published by the broker worker after every round. */
    struct Counters {
        std::atomic<uint32_t> subscribers{0}, waiting{0}, pools{0}, requests{0}, refused{0},
            replies{0}, unclaimed{0}, batches{0}, clients{0}, keys{0}, connections{0},
            refusedConnections{0}, throttled{0}, expired{0}, lateReplies{0}, slowSubscribers{0},
            outbox{0};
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

/* Sends one frame without waiting; more: another frame of the message follows. 0, or the
 * errno of the failure. */
int sSendBytes(zsock_t* socket, const void* data, size_t size, bool more) {
    const int flags = ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0);
    if (zmq_send(zsock_resolve(socket), data, size, flags) >= 0) return 0;
    return zmq_errno();
}

/* ---- broker worker ---------------------------------------------------------------------- */

struct Broker {
    aServer* server = nullptr;
    zsock_t* pipe = nullptr;
    BrokerCore core;
    LateReplies late;
    ReplyCollector collector;
    std::optional<Request> current; /* at the device */
    /* Replies that found their client's queue full, sent first when there is room. */
    std::unordered_map<Identity, std::deque<Wire>> outbox;
    size_t outboxFrames = 0;
    std::set<int> connections;
    int64_t nextExpiry = 0;
    int64_t nextProbe = 0;
    uint32_t flushesSeen = 0;
};

/* A flush asked for since the last look: every waiting client is forgotten, the one whose
 * request is at the device included. */
void sCatchUpFlush(Broker& b) {
    const uint32_t flushes = b.server->flushes.load();
    if (flushes == b.flushesSeen) return;
    b.flushesSeen = flushes;
    LINK_DEBUG(kDebugServer, "Flushing FIFO");
    b.core.flush();
}

/* One message to a client: its identity, then the frame; 0 or the errno. */
int sSendToClient(zsock_t* frontend, const Identity& who, const void* data, size_t size) {
    int err = sSendBytes(frontend, who.data(), who.size(), true);
    if (err != 0) {
        LINK_DEBUG(kDebugServer, "failed to send id");
        return err;
    }
    return sSendBytes(frontend, data, size, false);
}

/* A client that is gone, or that let its replies pile up: nothing more is kept for it. */
void sForget(Broker& b, const Identity& who) {
    b.core.forget(who);
    auto it = b.outbox.find(who);
    if (it == b.outbox.end()) return;
    b.outboxFrames -= it->second.size();
    b.outbox.erase(it);
}

/* Sends what waits for the client; false when something is still waiting. */
bool sFlushOutbox(Broker& b, const Identity& who, std::deque<Wire>& frames) {
    while (!frames.empty()) {
        const Wire& w = frames.front();
        const int err = sSendToClient(b.server->frontend, who, w.bytes, w.size);
        if (err == EAGAIN) return false;
        if (err == 0) ++b.server->counters.replies;
        frames.pop_front();
        --b.outboxFrames;
        if (err == EHOSTUNREACH) {
            b.outboxFrames -= frames.size();
            frames.clear();
            b.core.forget(who);
        }
    }
    return true;
}

void sRetryOutboxes(Broker& b) {
    for (auto it = b.outbox.begin(); it != b.outbox.end();) {
        if (sFlushOutbox(b, it->first, it->second))
            it = b.outbox.erase(it);
        else
            ++it;
    }
}

/* The reply frames to their client, in order; none is lost while the client reads. */
void sDeliver(Broker& b, const Identity& who, const std::vector<Wire>& replies) {
    auto waiting = b.outbox.find(who);
    size_t i = 0;
    if (waiting == b.outbox.end()) {
        for (; i < replies.size(); ++i) {
            const int err =
                sSendToClient(b.server->frontend, who, replies[i].bytes, replies[i].size);
            if (err == EAGAIN) break;
            if (err == EHOSTUNREACH) {
                sForget(b, who);
                return;
            }
            if (err == 0) ++b.server->counters.replies;
        }
        if (i == replies.size()) return;
        waiting = b.outbox.emplace(who, std::deque<Wire>{}).first;
    }
    if (b.outboxFrames + (replies.size() - i) > kOutboxFrames) {
        // A client that takes nothing must not hold the server's memory.
        sForget(b, who);
        return;
    }
    for (; i < replies.size(); ++i) {
        waiting->second.push_back(replies[i]);
        ++b.outboxFrames;
    }
}

uint8_t sDrainFilter(const aPacket* packet, void* ref) {
    auto* b = static_cast<Broker*>(ref);
    // Whatever the device sent since the last request answers nobody now.
    if (b->late.absorb(packet)) ++b->server->counters.lateReplies;
    return 1;
}

uint8_t sReplyFilter(const aPacket* packet, void* ref) {
    return static_cast<const ReplyCollector*>(ref)->wants(packet) ? 1 : 0;
}

/* The request at the device is over: its replies (perhaps none) to its client. */
void sFinish(Broker& b, bool whole) {
    const Request& r = *b.current;
    const std::vector<Wire>& replies = b.collector.packets();
    aPacket first{};
    if (!replies.empty()) {
        first.check = aPACKET_CHECK;
        first.address = replies[0].address();
        first.dataSize = replies[0].dataSize();
        std::memcpy(first.data, replies[0].data(), first.dataSize);
    }
    if (r.reply.kind != vxserver::ReplyKey::None && !whole) {
        // The device may still answer: not to the next request with the same key.
        b.late.owe(r.reply, r.deadline + vxserver::kLateReplyMs);
    }
    sCatchUpFlush(b);
    const std::optional<Identity> who = b.core.complete(r.id, replies.empty() ? nullptr : &first);
    if (replies.empty()) {
        LINK_DEBUG(kDebugServer, "dropping id: fifo size: %d\n",
                   static_cast<int>(b.core.waitingCount()));
    } else if (!who) {
        // Its client was forgotten or flushed meanwhile: the reply is nobody's.
        LINK_DEBUG(kDebugServer, "no id to pop");
        ++b.server->counters.unclaimed;
    } else {
        sDeliver(b, *who, replies);
    }
    b.current.reset();
}

/* Puts a request's packets on the device link; false when the link would not take them. */
bool sPutRequest(aServer* server, const Request& r) {
    const auto stall = Clock::now() + kSendStall;
    for (const Wire& w : r.packets) {
        while (r.packets.size() > 1 && aLink_PendingOutbound(server->deviceLinkId) >= kSendWindow) {
            if (server->stopping.load() || Clock::now() > stall ||
                aLink_GetStatus(server->deviceLinkId) != kLinkStatusRunning)
                return false;
            std::this_thread::sleep_for(milliseconds(1));
        }
        aPacket p{};
        p.check = aPACKET_CHECK;
        p.address = w.address();
        p.dataSize = w.dataSize();
        p.count = w.size;
        std::memcpy(p.data, w.data(), w.dataSize());
        const aErr err = aLink_PutPacket(server->deviceLinkId, &p);
        if (err != aErrNone) {
            LINK_DEBUG(kDebugServer, "Failed to PUT packet: err: %d\n", err);
            return false;
        }
    }
    return true;
}

/* The next client's request to the device, if the device is free. */
void sDispatch(Broker& b, int64_t now) {
    aServer* server = b.server;
    sCatchUpFlush(b);
    if (b.core.queuedCount() == 0) return;
    // Only when a request is to go: the device link's queue is left alone while nobody asks.
    aLink_DrainPackets(server->deviceLinkId, sDrainFilter, &b);
    b.late.expire(now);
    for (;;) {
        std::optional<Request> r =
            b.core.next(now, [&](const vxserver::ReplyKey& k) { return b.late.blocks(k, now); });
        if (!r) return;
        ++server->counters.requests;
        if (!sPutRequest(server, *r)) {
            b.core.complete(r->id, nullptr);
            continue;
        }
        if (r->reply.kind == vxserver::ReplyKey::None) {
            LINK_DEBUG(kDebugServer, "don't wait on this packet");
            b.core.complete(r->id, nullptr);
            continue;
        }
        b.collector.begin(r->reply);
        b.current = std::move(r);
        return;
    }
}

uint8_t sLateFilter(const aPacket* packet, void* ref) {
    return static_cast<const LateReplies*>(ref)->owes(packet) ? 1 : 0;
}

/* Requests wait for a reply the device still owes: a slice of waiting for it, so that they go
 * the moment it has come. */
void sAwaitLate(Broker& b, int64_t now) {
    aServer* server = b.server;
    const int64_t left = b.late.nextExpiry() - now;
    if (left <= 0 || aLink_GetStatus(server->deviceLinkId) != kLinkStatusRunning) return;
    const uint64_t slice = std::min<uint64_t>(static_cast<uint64_t>(left), kDeviceSliceMs);
    aPacket* packet = aLink_AwaitFirst(server->deviceLinkId, sLateFilter, &b.late, slice);
    if (packet == nullptr) return;
    if (b.late.absorb(packet)) ++server->counters.lateReplies;
    aPacket_Destroy(&packet);
}

/* Waits a slice for the current request's reply, reading the device link itself. */
void sAwaitDevice(Broker& b) {
    aServer* server = b.server;
    const int64_t left = b.current->deadline - sNowMs();
    if (left <= 0 || server->stopping.load() ||
        aLink_GetStatus(server->deviceLinkId) != kLinkStatusRunning) {
        if (left <= 0) LINK_DEBUG(kDebugServer, "Failed to AWAIT packet");
        sFinish(b, false);
        return;
    }
    const uint64_t slice = std::min<uint64_t>(static_cast<uint64_t>(left), kDeviceSliceMs);
    aPacket* packet = aLink_AwaitFirst(server->deviceLinkId, sReplyFilter, &b.collector, slice);
    if (packet == nullptr) return;
    const ReplyCollector::Step step = b.collector.take(packet);
    aPacket_Destroy(&packet);
    if (step == ReplyCollector::Step::Done) sFinish(b, true);
    if (step == ReplyCollector::Step::Broken) sFinish(b, false);
}

/* The client's frame, when the server admits it. */
void sFrontendFrame(Broker& b, zmq_msg_t* identity, zmq_msg_t* content, int64_t now) {
    aServer* server = b.server;
    // In process: the server's own process. Over TCP the handshake was CURVE: the key it
    // proved must be one this server admits.
    const char* peer = zmq_msg_gets(content, "Peer-Address");
    bool remote = false;
    if (peer != nullptr) {
        const char* key = zmq_msg_gets(content, "User-Id");
        if (key == nullptr ||
            server->admitted.find(std::string_view(key)) == server->admitted.end()) {
            ++server->counters.refused;
            return;
        }
        in_addr address{};
        remote = ::inet_pton(AF_INET, peer, &address) != 1 || !sIsLoopback(address.s_addr);
    }
    const Identity who(static_cast<const char*>(zmq_msg_data(identity)), zmq_msg_size(identity));
    const Refusal refusal =
        b.core.clientFrame(who, static_cast<const uint8_t*>(zmq_msg_data(content)),
                           zmq_msg_size(content), remote, now);
    if (refusal == Refusal::Throttled) ++server->counters.throttled;
    if (refusal != Refusal::None && refusal != Refusal::Pooled) ++server->counters.refused;
}

/* Each handler takes what its socket holds, up to a burst: true when it is all taken. */
bool _serverWorker_broker_frontend(Broker& b, int64_t now) {
    void* frontend = zsock_resolve(b.server->frontend);
    for (int n = 0; n < kFrontendBurst; ++n) {
        zmq_msg_t identity, content;
        zmq_msg_init(&identity);
        if (zmq_msg_recv(&identity, frontend, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&identity);
            return true;
        }
        zmq_msg_init(&content);
        bool whole = zmq_msg_more(&identity) && zmq_msg_recv(&content, frontend, 0) >= 0;
        // A client message is one frame: anything more is not this protocol.
        while (whole && zmq_msg_more(&content)) {
            whole = false;
            zmq_msg_t extra;
            zmq_msg_init(&extra);
            while (zmq_msg_recv(&extra, frontend, 0) >= 0 && zmq_msg_more(&extra)) {
            }
            zmq_msg_close(&extra);
        }
        if (whole)
            sFrontendFrame(b, &identity, &content, now);
        else
            LINK_DEBUG(kDebugServer, "your content has no content!");
        zmq_msg_close(&content);
        zmq_msg_close(&identity);
    }
    return false;
}

bool _serverWorker_broker_streaming(Broker& b) {
    for (int n = 0; n < kStreamingBurst; ++n) {
        zframe_t* batch = zframe_recv_nowait(b.server->streamingBind);
        if (batch == nullptr) return true;
        const std::vector<Identity> subscribers = b.core.subscribers();
        for (const Identity& who : subscribers) {
            // Replies that wait for room go first: a batch now would only push them back.
            int err = b.outbox.count(who) ? EAGAIN : 0;
            if (err == 0)
                err =
                    sSendToClient(b.server->frontend, who, zframe_data(batch), zframe_size(batch));
            if (err == EHOSTUNREACH) {
                sForget(b, who);
                continue;
            }
            if (err == 0) ++b.server->counters.batches;
            // One that does not read loses its batches, then its subscription.
            if (!b.core.batchDelivered(who, err == 0)) ++b.server->counters.slowSubscribers;
        }
        zframe_destroy(&batch);
    }
    return false;
}

/* Connections the frontend holds. Beyond the limit a new one is shut, before a flood of them
 * could take every descriptor of the process. */
bool _serverWorker_broker_monitor(Broker& b) {
    aServer* server = b.server;
    for (;;) {
        zmsg_t* event = zmsg_recv_nowait(server->monitor);
        if (event == nullptr) return true;
        zframe_t* head = zmsg_first(event);
        if (head != nullptr && zframe_size(head) == 6) {
            uint16_t kind = 0;
            uint32_t value = 0;
            std::memcpy(&kind, zframe_data(head), sizeof kind);
            std::memcpy(&value, zframe_data(head) + 2, sizeof value);
            const int fd = static_cast<int>(value);
            if (kind == ZMQ_EVENT_ACCEPTED) {
                b.connections.insert(fd);
                if (b.connections.size() > server->maxConnections) {
                    // Only a connection of this frontend: the descriptor may have been
                    // closed and taken again since the event was sent.
                    sockaddr_in local{};
                    socklen_t size = sizeof local;
                    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
                        local.sin_family == AF_INET &&
                        ntohs(local.sin_port) == server->frontendPort)
                        ::shutdown(fd, SHUT_RDWR);
                    ++server->counters.refusedConnections;
                }
            } else if (kind == ZMQ_EVENT_DISCONNECTED || kind == ZMQ_EVENT_CLOSED) {
                b.connections.erase(fd);
            } else if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH ||
                       kind == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL ||
                       kind == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) {
                ++server->counters.refusedConnections;
            }
        }
        zmsg_destroy(&event);
    }
}

bool _serverWorker_broker_beacon(Broker& b) {
    zactor_t* beacon = b.server->discovery;
    for (int n = 0; n < kStreamingBurst; ++n) {
        zmsg_t* message = zmsg_recv_nowait(beacon);
        if (message == nullptr) return true;
        linkSpec spec;
        _createNetworkSpec(b.server, &spec);
        zframe_t* payload = zmsg_size(message) == 2 ? zmsg_last(message) : nullptr;
        if (spec.model == 0) {
            LINK_DEBUG(kDebugServer, "Discovery not allowed (beacon), model not set.");
        } else if (payload != nullptr &&
                   aDiscovery_IsDiscoveryBeacon(zframe_data(payload), zframe_size(payload)) &&
                   !b.server->beaconPublishing) {
            zsock_send(beacon, "sbi", "PUBLISH", &spec, sizeof spec, aDISCOVERY_BEACON_INTERVAL_MS);
            b.server->beaconPublishTime = sNowMs();
            b.server->beaconPublishing = true;
        }
        zmsg_destroy(&message);
    }
    return false;
}

/* Flush signals, and the end: *running turns false when the worker is to end. */
bool sBrokerPipe(Broker& b, bool* running) {
    for (;;) {
        zmsg_t* message = zmsg_recv_nowait(b.pipe);
        if (message == nullptr) return true;
        LINK_DEBUG(kDebugServer, "PIPE! - Task");
        zframe_t* first = zmsg_first(message);
        const bool flush = zmsg_size(message) == 1 && first != nullptr && zframe_size(first) == 8 &&
                           zframe_data(first)[0] == kSignalFlush;
        zmsg_destroy(&message);
        if (flush) {
            sCatchUpFlush(b);
        } else {
            LINK_DEBUG(kDebugServer, "pre exit 1");
            *running = false;
            return true;
        }
    }
}

void sPublish(Broker& b) {
    aServer::Counters& c = b.server->counters;
    c.subscribers = static_cast<uint32_t>(b.core.subscriberCount());
    c.waiting = static_cast<uint32_t>(b.core.waitingCount());
    c.pools = static_cast<uint32_t>(b.core.poolCount());
    c.clients = static_cast<uint32_t>(b.core.clientCount());
    c.keys = static_cast<uint32_t>(b.core.keyCount());
    c.connections = static_cast<uint32_t>(b.connections.size());
    c.expired = static_cast<uint32_t>(b.core.expiredCount());
    c.outbox = static_cast<uint32_t>(b.outboxFrames);
}

void _serverWorker_broker(zsock_t* pipe, void* args) {
    // On the heap: the reply collector and the bookkeeping are too big for an actor's stack.
    auto* b = new Broker{};
    b->server = static_cast<aServer*>(args);
    b->pipe = pipe;
    aServer* server = b->server;
    b->core.setAllowRemoteUpgrade((server->options & aSERVER_OPTION_ALLOW_REMOTE_UPGRADE) != 0);
    LINK_DEBUG(kDebugServer, "broker create");
    // The sockets are waited on by their notification descriptors alone: one system call a
    // round, where asking each socket for its state costs one each. A descriptor tells of a
    // change only (an edge), so a socket is marked to be read whenever it may hold something:
    // after its descriptor fired, after a burst that did not empty it, after a send on it.
    enum { kPipe, kFrontend, kStreaming, kMonitor, kBeacon, kSockets };
    zsock_t* sockets[kSockets] = {pipe, server->frontend, server->streamingBind, server->monitor,
                                  server->discoveryIsBeacon ? zactor_sock(server->discovery)
                                                            : nullptr};
    const int count = server->discoveryIsBeacon ? kSockets : kBeacon;
    pollfd fds[kSockets] = {};
    bool pending[kSockets] = {};
    for (int i = 0; i < count; ++i) {
        fds[i] = {zsock_fd(sockets[i]), POLLIN, 0};
        pending[i] = true;
    }
    zsock_signal(pipe, 0);
    bool running = true;
    while (running) {
        int64_t now = sNowMs();
        if (!b->current) sDispatch(*b, now);
        bool busy = b->current.has_value();
        if (b->current) {
            sAwaitDevice(*b);
            // A reply or a batch sent on the frontend may have taken its descriptor's edge.
            pending[kFrontend] = true;
        } else if (b->core.queuedCount() > 0 && b->late.size() > 0) {
            sAwaitLate(*b, now);
            busy = true;
        }
        bool any = false;
        for (int i = 0; i < count; ++i)
            any = any || pending[i];
        int timeout = 0;
        if (!busy && !any) {
            now = sNowMs();
            const int64_t due =
                std::min({b->core.nextExpiry(), b->late.nextExpiry(),
                          b->core.subscriberCount() > 0 ? b->nextProbe : INT64_MAX,
                          server->beaconPublishing ? server->beaconPublishTime + kBeaconPublishMs
                                                   : INT64_MAX});
            timeout = static_cast<int>(std::clamp<int64_t>(due - now, 0, kPollMs));
            if (!b->outbox.empty()) timeout = std::min(timeout, kOutboxRetryMs);
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (ready < 0 && errno != EINTR) {
            LINK_DEBUG(kDebugServer, "pre exit 2");
            break;
        }
        for (int i = 0; i < count && ready > 0; ++i)
            if (fds[i].revents & POLLIN) pending[i] = true;
        now = sNowMs();
        // Every socket that may hold something is served in each round.
        if (pending[kPipe]) pending[kPipe] = !sBrokerPipe(*b, &running);
        if (pending[kFrontend]) pending[kFrontend] = !_serverWorker_broker_frontend(*b, now);
        if (pending[kStreaming]) {
            pending[kStreaming] = !_serverWorker_broker_streaming(*b);
            pending[kFrontend] = true;
        }
        if (pending[kMonitor]) pending[kMonitor] = !_serverWorker_broker_monitor(*b);
        if (count > kBeacon && pending[kBeacon]) {
            // A PUBLISH sent to the beacon may have taken its edge: look once more.
            const bool publishing = server->beaconPublishing;
            pending[kBeacon] =
                !_serverWorker_broker_beacon(*b) || publishing != server->beaconPublishing;
        }
        if (!b->outbox.empty()) {
            sRetryOutboxes(*b);
            pending[kFrontend] = true;
        }
        if (now >= b->nextExpiry) {
            b->core.expire(now);
            b->late.expire(now);
            b->nextExpiry = now + 100;
        }
        if (now >= b->nextProbe && b->core.subscriberCount() > 0) {
            const std::vector<Identity> subscribers = b->core.subscribers();
            for (const Identity& who : subscribers)
                if (sSendToClient(server->frontend, who, nullptr, 0) == EHOSTUNREACH)
                    sForget(*b, who);
            b->nextProbe = now + kProbeMs;
            pending[kFrontend] = true;
        }
        if (server->beaconPublishing && now - server->beaconPublishTime > kBeaconPublishMs) {
            zstr_sendx(server->discovery, "SILENCE", nullptr);
            server->beaconPublishing = false;
            pending[kBeacon] = true;
            LINK_DEBUG(kDebugServer, "Beacon silenced");
        }
        sPublish(*b);
    }
    if (b->current) sFinish(*b, false);
    delete b;
    LINK_DEBUG(kDebugServer, "broker task exit");
}

/* ---- streaming filter (device reader) --------------------------------------------------- */

uint8_t _streamingPacketFilter(const aPacket* packet, void* ref) {
    auto* server = static_cast<aServer*>(ref);
    const bool consumed = server->batcher.take(packet);
    if (server->batcher.due(packet)) {
        sSendBytes(server->streamingConnect, server->batcher.data(), server->batcher.size(), false);
        server->batcher.clear();
    }
    return consumed ? 1 : 0;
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
        if (!aDiscovery_IsLocalRequest(request, n < 0 ? 0 : static_cast<size_t>(n))) {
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

/* Descriptors for connections: well below what the process may open. */
size_t sConnectionLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxConnections;
    return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 16, kMaxConnections);
}

/* The frontend: CURVE with the user's keys over TCP, bounded messages and queues, silent peers
 * given up; the clients it admits. */
bool sConfigureFrontend(aServer* server) {
    zsock_t* f = server->frontend;
    // Sends to a client that has gone fail at once instead of vanishing.
    zsock_set_router_mandatory(f, 1);
    zsock_set_maxmsgsize(f, kMaxClientMessage);
    zsock_set_sndhwm(f, kClientQueue);
    zsock_set_rcvhwm(f, kClientQueue);
    zsock_set_sndbuf(f, kClientSocketBuffer);
    zsock_set_handshake_ivl(f, kHandshakeMs);
    zsock_set_heartbeat_ivl(f, kHeartbeatMs);
    zsock_set_heartbeat_timeout(f, kHeartbeatTimeoutMs);
    if (!vxaccess::applyServerKeys(f, &server->keys)) {
        LINK_DEBUG(kDebugServer, "No keys for the server\n");
        return false;
    }
    server->admitted.insert(server->keys.publicKey);
    if (!server->localOnly && !server->certificateFolder.empty()) {
        for (const std::string& key : vxaccess::folderKeys(server->certificateFolder))
            server->admitted.insert(key);
    }
    server->admission = vxaccess::admit({server->admitted.begin(), server->admitted.end()});
    return true;
}

void _deinitServer(aServer* server) {
    server->stopping = true;
    aLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, nullptr);
    if (!server->inProcessEndpoint.empty()) {
        InProcessServers& s = sInProcess();
        std::lock_guard<std::mutex> lock(s.lock);
        s.endpoints.erase({server->interfaceAddress, server->frontendPort});
    }
    {
        std::lock_guard<std::mutex> lock(server->controlLock);
        zactor_destroy(&server->broker);
    }
    zactor_destroy(&server->discovery);
    if (server->frontend != nullptr && server->monitor != nullptr)
        zmq_socket_monitor(zsock_resolve(server->frontend), nullptr, 0);
    zsock_destroy(&server->monitor);
    zsock_destroy(&server->streamingConnect);
    zsock_destroy(&server->streamingBind);
    zsock_destroy(&server->frontend);
    if (server->admission != 0) vxaccess::withdraw(server->admission);
    server->admission = 0;
    server->started = false;
}

aErr _initServer(aServer* server) {
    LINK_DEBUG(kDebugServer, "_initServer:");
    aZmq_Init();
    server->stopping = false;
    server->frontend = sNewSocket(ZMQ_ROUTER);
    server->streamingConnect = sNewSocket(ZMQ_PAIR);
    server->streamingBind = sNewSocket(ZMQ_PAIR);
    server->monitor = sNewSocket(ZMQ_PAIR);
    if (server->frontend == nullptr || server->streamingConnect == nullptr ||
        server->streamingBind == nullptr || server->monitor == nullptr) {
        _deinitServer(server);
        return aErrResource;
    }
    if (!sConfigureFrontend(server)) {
        _deinitServer(server);
        return aErrPermission;
    }
    server->maxConnections = sConnectionLimit();
    static std::atomic<unsigned> monitors{0};
    const unsigned number = ++monitors;
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "inproc://vorlixane-monitor-%u", number);
    const bool monitored =
        zmq_socket_monitor(zsock_resolve(server->frontend), endpoint,
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) == 0 &&
        zsock_connect(server->monitor, "%s", endpoint) == 0;

    if (server->localOnly) server->interfaceAddress = kLoopback;
    if (server->interfaceAddress == 0) server->interfaceAddress = kLoopback;
    const bool discovery = _configureInterface(server);

    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (!server->localOnly)
        aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text);
    server->frontendPort = _findPortAndBindSocket(server->frontend, text);
    LINK_DEBUG(kDebugServer, "_initServer: server->frontendPort: %d\n", server->frontendPort);
    std::snprintf(endpoint, sizeof endpoint, "inproc://vorlixane-server-%u", number);
    const bool inProcess = zsock_bind(server->frontend, "%s", endpoint) == 0;
    server->streamingConnected =
        sMakePair(server->streamingBind, server->streamingConnect, &server->streamingPort);
    LINK_DEBUG(kDebugServer, "_initServer: server->streamingPort: %d\n", server->streamingPort);

    if (discovery && monitored && inProcess && server->frontendPort != 0 &&
        server->streamingConnected)
        server->broker = zactor_new(_serverWorker_broker, server);
    if (server->broker == nullptr || server->discovery == nullptr) {
        LINK_DEBUG(kDebugServer, "Could not find open port");
        _deinitServer(server);
        return aErrResource;
    }
    {
        InProcessServers& s = sInProcess();
        std::lock_guard<std::mutex> lock(s.lock);
        server->inProcessEndpoint = endpoint;
        s.endpoints[{server->interfaceAddress, server->frontendPort}] = endpoint;
    }
    aLink_InstallUserPacketFilter(server->deviceLinkId, _streamingPacketFilter, server);
    server->started = true;
    return aErrNone;
}

} // namespace

std::string vxserver::inProcessEndpoint(uint32_t ipAddress, uint16_t port) {
    InProcessServers& s = sInProcess();
    std::lock_guard<std::mutex> lock(s.lock);
    auto it = s.endpoints.find({ipAddress, port});
    return it != s.endpoints.end() ? it->second : std::string();
}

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

aErr aServer_SetCertificateFolder(aServer* server, const char* folder) {
    if (server == nullptr) return aErrParam;
    if (server->started) return aErrBusy;
    server->certificateFolder = folder != nullptr ? folder : "";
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
    ++server->flushes;
    // The broker acts on it whenever it next looks; the signal only wakes it.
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
    statistics->clients = c.clients;
    statistics->keys = c.keys;
    statistics->connections = c.connections;
    statistics->refusedConnections = c.refusedConnections;
    statistics->throttled = c.throttled;
    statistics->expired = c.expired;
    statistics->lateReplies = c.lateReplies;
    statistics->slowSubscribers = c.slowSubscribers;
    statistics->outbox = c.outbox;
    return aErrNone;
}

aErr aServer_GetNetworkSpec(aServer* server, linkSpec* spec) {
    if (server == nullptr || spec == nullptr) return aErrParam;
    _createNetworkSpec(server, spec);
    return aErrNone;
}

} // extern "C"

/*
 * The client stream: a byte stream over a DEALER connection to a local packet server, on which
 * an ordinary link runs.
 *
 * The link's writer and its reader use the one socket in turn, under a lock; neither waits while
 * holding it. A reader that finds nothing waits on the socket's notification descriptor, which
 * libzmq signals on the edge of a change, together with a wake-up descriptor: a writer whose
 * call may have taken that edge (any call on the socket can) wakes the reader when a frame
 * waits. So a request and its reply pass through no thread of the stream's own.
 *
 * Over TCP the connection is CURVE with the user's keys (aServerAccessPrivate.h); a server of
 * this very process is reached in process.
 */
#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "aClientFramesPrivate.h"
#include "aDebugPrivate.h"
#include "aLink.h"
#include "aLinkPrivate.h"
#include "aServerAccessPrivate.h"
#include "aServerBrokerPrivate.h"
#include "aZmqPrivate.h"

namespace {

constexpr uint32_t kDebugClient = aDEBUG_CLIENT;
constexpr uint16_t kClientCheck = 0x5A51;
constexpr int kSendRetries = 100;
constexpr auto kSendRetryPause = std::chrono::milliseconds(1);
/* Frames from a server are one packet or one streaming batch: anything far longer is refused
 * before it is read. */
constexpr int64_t kMaxServerMessage = 8192;
constexpr int kHeartbeatMs = 2000;
constexpr int kHeartbeatTimeoutMs = 6000;

struct ClientState {
    uint16_t check = kClientCheck;
    zsock_t* socket = nullptr;
    void* handle = nullptr;   /* the socket's libzmq handle */
    int notify = -1;          /* libzmq's notification descriptor of the socket */
    int wake = -1;            /* eventfd: a writer saw a frame waiting */
    std::mutex lock;          /* every call on the socket */
    vxclient::FrameOut frame; /* being handed out (the reader's) */
};

bool sValid(const ClientState* s) {
    return s != nullptr && s->check == kClientCheck;
}

/* After any call on the socket, with the lock held: whether a frame waits. */
bool sReadable(ClientState* s) {
    int events = 0;
    size_t size = sizeof events;
    return zmq_getsockopt(s->handle, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN);
}

void sWake(ClientState* s) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s->wake, &one, sizeof one);
}

/* Someone let czmq catch the interrupt: it must still end the program. */
void sPassInterrupt() {
    if (!zsys_interrupted) return;
    zsys_handler_reset();
    const int rc = std::raise(SIGINT);
    LINK_DEBUG(kDebugClient, "Ctrl+C signal for pid: %d Success: %d\n",
               static_cast<int>(::getpid()), rc == 0);
}

/* The next frame into s->frame, waiting up to the stream's read wait: aErrNone, aErrNotReady
 * (nothing, or an empty frame), aErrIO. */
aErr sNextFrame(ClientState* s) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(aSTREAM_INPUT_WAIT_MS);
    for (;;) {
        bool waiting = false;
        {
            std::lock_guard<std::mutex> guard(s->lock);
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, s->handle, ZMQ_DONTWAIT) >= 0) {
                s->frame.set(static_cast<const uint8_t*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
                zmq_msg_close(&msg);
                return s->frame.empty() ? aErrNotReady : aErrNone;
            }
            zmq_msg_close(&msg);
            if (zmq_errno() != EAGAIN) return aErrIO;
            waiting = sReadable(s);
        }
        if (waiting) continue;
        sPassInterrupt();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return aErrNotReady;
        pollfd fds[2] = {{s->notify, POLLIN, 0}, {s->wake, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(s->wake, &count, sizeof count);
        }
    }
}

aErr _sZeroMQStreamRead(uint8_t* buffer, size_t size, size_t* got, void* ref) {
    auto* s = static_cast<ClientState*>(ref);
    *got = 0;
    if (!sValid(s)) return aErrIO;
    if (s->frame.empty()) {
        const aErr err = sNextFrame(s);
        if (err != aErrNone) return err;
    }
    *got = s->frame.take(buffer, size);
    return aErrNone;
}

aErr _sZeroMQStreamGet(uint8_t* byte, void* ref) {
    size_t got = 0;
    return _sZeroMQStreamRead(byte, 1, &got, ref);
}

aErr _sZeroMQStreamPut(const uint8_t*, void*) {
    return aErrUnimplemented; // whole frames only
}

/* One frame, without waiting while holding the lock; retried while the socket cannot take it. */
int sSendFrame(ClientState* s, const uint8_t* data, size_t size) {
    int rc = -1;
    for (int attempt = 0; attempt < kSendRetries; ++attempt) {
        bool readable = false;
        {
            std::lock_guard<std::mutex> guard(s->lock);
            rc = zmq_send(s->handle, data, size, ZMQ_DONTWAIT);
            readable = sReadable(s);
        }
        // The call may have taken the edge that would have woken a waiting reader.
        if (readable) sWake(s);
        if (rc >= 0) return 0;
        if (zmq_errno() != EAGAIN) return rc;
        std::this_thread::sleep_for(kSendRetryPause);
    }
    return rc;
}

/* A block is sent as one frame per packet: the server takes exactly one packet per frame, so
 * a pooled write of several packets arrives packet by packet. */
aErr _sZeroMQStreamWrite(const uint8_t* data, size_t length, void* ref) {
    auto* s = static_cast<ClientState*>(ref);
    if (!sValid(s) || (data == nullptr && length > 0)) return aErrParam;
    size_t at = 0;
    while (at < length) {
        const size_t frame = vxclient::nextFrameLength(data + at, length - at);
        const int rc = sSendFrame(s, data + at, frame);
        if (rc != 0) LINK_DEBUG(kDebugClient, "--Client send error outgoing->frontend: %d\n", rc);
        at += frame;
    }
    return aErrNone;
}

void sDeleteState(ClientState* s) {
    zsock_destroy(&s->socket);
    if (s->wake >= 0) ::close(s->wake);
    s->check = 0;
    delete s;
}

aErr _sZeroMQStreamDelete(void* ref) {
    auto* s = static_cast<ClientState*>(ref);
    if (!sValid(s)) return aErrIO;
    LINK_DEBUG(kDebugClient, "Client delete: start");
    sDeleteState(s);
    LINK_DEBUG(kDebugClient, "Client delete: end");
    return aErrNone;
}

} // namespace

extern "C" aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** streamAddress) {
    if (streamAddress == nullptr) return aErrParam;
    *streamAddress = nullptr;
    aZmq_Init();
    auto* s = new (std::nothrow) ClientState;
    if (s == nullptr) return aErrMemory;
    s->socket = zsock_new(ZMQ_DEALER);
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->socket == nullptr || s->wake < 0) {
        sDeleteState(s);
        return aErrResource;
    }
    s->handle = zsock_resolve(s->socket);
    s->notify = zsock_fd(s->socket);
    zsock_set_linger(s->socket, aZMQ_LINGER_MS);
    zsock_set_maxmsgsize(s->socket, kMaxServerMessage);
    zsock_set_heartbeat_ivl(s->socket, kHeartbeatMs);
    zsock_set_heartbeat_timeout(s->socket, kHeartbeatTimeoutMs);

    char address[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ipAddress;
    ::inet_ntop(AF_INET, &a, address, sizeof address);
    LINK_DEBUG(kDebugClient, "aStream_CreateClient address: %s\n", address);
    int rc = 0;
    const std::string inProcess = vxserver::inProcessEndpoint(ipAddress, port);
    if (!inProcess.empty()) {
        rc = zsock_connect(s->socket, "%s", inProcess.c_str());
    } else {
        if (!vxaccess::applyClientKeys(s->socket, address)) {
            LINK_DEBUG(kDebugClient, "No keys for the client\n");
            sDeleteState(s);
            return aErrPermission;
        }
        // Connects in the background: an absent server shows only as a stream that stays
        // silent.
        rc = zsock_connect(s->socket, "tcp://%s:%d", address, port);
    }
    if (rc != 0) {
        LINK_DEBUG(kDebugClient, "Error connecting to socket: %d(rc)\n", rc);
        sDeleteState(s);
        return aErrConnection;
    }
    LINK_DEBUG(kDebugClient, "Client connected to port: %d - rc: %d\n", port, rc);

    aStream* stream =
        aStream_CreateWithRead(_sZeroMQStreamGet, _sZeroMQStreamRead, _sZeroMQStreamPut,
                               _sZeroMQStreamWrite, _sZeroMQStreamDelete, s);
    if (stream == nullptr) {
        sDeleteState(s);
        return aErrResource;
    }
    *streamAddress = stream;
    return aErrNone;
}

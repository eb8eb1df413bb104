/*
 * The client stream: a byte stream over a DEALER connection to a local packet server, on which
 * an ordinary link runs.
 *
 * The client link's two threads never touch the server connection: its output thread writes
 * frames to the outgoing pair, its input thread reads frames from the incoming pair, and the
 * relay worker moves frames between those pairs and the server.
 */
#include <arpa/inet.h>
#include <czmq.h>

#include <csignal>
#include <cstring>
#include <new>
#include <thread>
#include <unistd.h>

#include "aDebugPrivate.h"
#include "aLink.h"
#include "aZmqPrivate.h"

namespace {

constexpr uint32_t kDebugClient = aDEBUG_CLIENT;
constexpr uint16_t kClientCheck = 0x5A51;
constexpr int kRelayPollMs = 1000;
constexpr int kSendRetries = 100;
constexpr auto kSendRetryPause = std::chrono::milliseconds(1);

struct ClientState {
    uint16_t check = kClientCheck;
    zsock_t* client = nullptr; /* relay worker: DEALER to the server */
    uint16_t outgoingPort = 0;
    zsock_t* outgoingWriter = nullptr; /* client link's output thread */
    zsock_t* outgoingReader = nullptr; /* relay worker */
    uint16_t incomingPort = 0;
    zsock_t* incomingReader = nullptr; /* client link's input thread */
    zsock_t* incomingWriter = nullptr; /* relay worker */
    zactor_t* relay = nullptr;
    zpoller_t* poller = nullptr; /* on the incoming reader */
    zframe_t* frame = nullptr;   /* being handed out */
    size_t position = 0;
    size_t size = 0;
};

bool sValid(const ClientState* s) {
    return s != nullptr && s->check == kClientCheck;
}

zsock_t* sNewSocket(int type) {
    zsock_t* s = zsock_new(type);
    if (s != nullptr) zsock_set_linger(s, aZMQ_LINGER_MS);
    return s;
}

/* Sends a frame without waiting, retrying while the socket cannot take it. */
int sSendRetrying(zsock_t* socket, const void* data, size_t size) {
    int rc = -1;
    for (int attempt = 0; attempt < kSendRetries; ++attempt) {
        zframe_t* frame = zframe_new(data, size);
        if (frame == nullptr) return -1;
        rc = zframe_send(&frame, socket, ZFRAME_DONTWAIT);
        if (rc == 0) return 0;
        zframe_destroy(&frame);
        if (zmq_errno() != EAGAIN) return rc;
        std::this_thread::sleep_for(kSendRetryPause);
    }
    return rc;
}

void _broker_task(zsock_t* pipe, void* args) {
    auto* s = static_cast<ClientState*>(args);
    zpoller_t* poller = zpoller_new(pipe, s->client, s->outgoingReader, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kRelayPollMs);
        if (which == pipe) break;
        if (which == s->client) {
            zframe_t* frame = zframe_recv(s->client);
            if (frame == nullptr) continue;
            const int rc = sSendRetrying(s->incomingWriter, zframe_data(frame), zframe_size(frame));
            if (rc != 0)
                LINK_DEBUG(kDebugClient, "Client send error Frontend->incomming: %d\n", rc);
            zframe_destroy(&frame);
        } else if (which == s->outgoingReader) {
            zframe_t* frame = zframe_recv(s->outgoingReader);
            if (frame == nullptr) continue;
            const int rc = zframe_send(&frame, s->client, ZFRAME_DONTWAIT);
            if (rc != 0) {
                LINK_DEBUG(kDebugClient, "Client send error Frontend->client: %d\n", rc);
                zframe_destroy(&frame);
            }
        } else if (zsys_interrupted) {
            // Someone let czmq catch the interrupt: it must still end the program.
            zsys_handler_reset();
            const int rc = std::raise(SIGINT);
            LINK_DEBUG(kDebugClient, "Ctrl+C signal for pid: %d Success: %d\n",
                       static_cast<int>(::getpid()), rc == 0);
            break;
        } else if (zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
    LINK_DEBUG(kDebugClient, "Client task exit");
}

void sDeleteState(ClientState* s) {
    zactor_destroy(&s->relay);
    zpoller_destroy(&s->poller);
    zsock_destroy(&s->client);
    zsock_destroy(&s->outgoingWriter);
    zsock_destroy(&s->outgoingReader);
    zsock_destroy(&s->incomingReader);
    zsock_destroy(&s->incomingWriter);
    zframe_destroy(&s->frame);
    s->check = 0;
    delete s;
}

aErr _sZeroMQStreamGet(uint8_t* byte, void* ref) {
    auto* s = static_cast<ClientState*>(ref);
    if (!sValid(s)) return aErrIO;
    if (s->frame == nullptr) {
        // Waits like the other transports, so that a stop is noticed soon and an idle link
        // sleeps.
        if (zpoller_wait(s->poller, aSTREAM_INPUT_WAIT_MS) == nullptr) return aErrNotReady;
        s->frame = zframe_recv(s->incomingReader);
        if (s->frame == nullptr) return aErrIO;
        s->size = zframe_size(s->frame);
        s->position = 0;
        if (s->size == 0) {
            zframe_destroy(&s->frame);
            return aErrNotReady;
        }
    }
    *byte = zframe_data(s->frame)[s->position++];
    if (s->position >= s->size) zframe_destroy(&s->frame);
    return aErrNone;
}

aErr _sZeroMQStreamPut(const uint8_t*, void*) {
    return aErrUnimplemented; // whole frames only
}

/* A block is sent as one frame per packet: the server takes exactly one packet per frame, so
 * a pooled write of several packets arrives packet by packet. */
aErr _sZeroMQStreamWrite(const uint8_t* data, size_t length, void* ref) {
    auto* s = static_cast<ClientState*>(ref);
    if (!sValid(s) || (data == nullptr && length > 0)) return aErrParam;
    size_t at = 0;
    while (at < length) {
        size_t frame = length - at;
        if (frame >= 2 && data[at + 1] + 2u <= frame) frame = data[at + 1] + 2u;
        const int rc = sSendRetrying(s->outgoingWriter, data + at, frame);
        if (rc != 0) LINK_DEBUG(kDebugClient, "--Client send error outgoing->frontend: %d\n", rc);
        at += frame;
    }
    return aErrNone;
}

aErr _sZeroMQStreamDelete(void* ref) {
    auto* s = static_cast<ClientState*>(ref);
    if (!sValid(s)) return aErrIO;
    LINK_DEBUG(kDebugClient, "Client delete: start");
    sDeleteState(s);
    LINK_DEBUG(kDebugClient, "Client delete: end");
    return aErrNone;
}

/* The pairs between the link's threads and the relay stay inside the process (the pair's
 * number stands for its port). */
bool sPair(zsock_t* bound, zsock_t* connecting, uint16_t* port) {
    const unsigned number = aZmq_PrivatePair(bound, connecting);
    *port = static_cast<uint16_t>(number);
    return number != 0;
}

} // namespace

extern "C" aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** streamAddress) {
    if (streamAddress == nullptr) return aErrParam;
    *streamAddress = nullptr;
    aZmq_Init();
    auto* s = new (std::nothrow) ClientState;
    if (s == nullptr) return aErrMemory;

    s->client = sNewSocket(ZMQ_DEALER);
    s->outgoingWriter = sNewSocket(ZMQ_DEALER);
    s->outgoingReader = sNewSocket(ZMQ_DEALER);
    s->incomingReader = sNewSocket(ZMQ_DEALER);
    s->incomingWriter = sNewSocket(ZMQ_DEALER);
    if (s->client == nullptr || s->outgoingWriter == nullptr || s->outgoingReader == nullptr ||
        s->incomingReader == nullptr || s->incomingWriter == nullptr) {
        sDeleteState(s);
        return aErrResource;
    }
    if (!sPair(s->outgoingWriter, s->outgoingReader, &s->outgoingPort)) {
        LINK_DEBUG(kDebugClient, "client: outgoing connecting fail");
        sDeleteState(s);
        return aErrConnection;
    }
    LINK_DEBUG(kDebugClient, "outgoing connected to port: %d\n", s->outgoingPort);
    if (!sPair(s->incomingReader, s->incomingWriter, &s->incomingPort)) {
        LINK_DEBUG(kDebugClient, "client: incoming connecting fail");
        sDeleteState(s);
        return aErrConnection;
    }
    LINK_DEBUG(kDebugClient, "incoming connected to port: %d\n", s->incomingPort);

    char address[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ipAddress;
    ::inet_ntop(AF_INET, &a, address, sizeof address);
    LINK_DEBUG(kDebugClient, "aStream_CreateClient address: %s\n", address);
    // Connects in the background: an absent server shows only as a stream that stays silent.
    const int rc = zsock_connect(s->client, "tcp://%s:%d", address, port);
    if (rc != 0) {
        LINK_DEBUG(kDebugClient, "Error connecting to socket: %d(rc)\n", rc);
        sDeleteState(s);
        return aErrConnection;
    }
    LINK_DEBUG(kDebugClient, "Client connected to port: %d - rc: %d\n", port, rc);

    s->poller = zpoller_new(s->incomingReader, nullptr);
    if (s->poller != nullptr) s->relay = zactor_new(_broker_task, s);
    aStream* stream = s->poller != nullptr && s->relay != nullptr
                          ? aStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut,
                                           _sZeroMQStreamWrite, _sZeroMQStreamDelete, s)
                          : nullptr;
    if (stream == nullptr) {
        sDeleteState(s);
        return aErrResource;
    }
    *streamAddress = stream;
    return aErrNone;
}

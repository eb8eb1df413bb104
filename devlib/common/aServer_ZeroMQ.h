/*
 * The local packet server: shares one device link (USB, TCP/IP or serial) with other link users
 * through a ZeroMQ broker.
 *
 * Clients connect to the server's frontend with a client stream (aStream_CreateClient, declared
 * in aLink.h) and run an ordinary link over it; a client proves a CURVE key the server admits. Each
 * message between them is one packet in wire form (address, length n, n data bytes); streaming
 * packets come back in batches of packets laid back to back. The server passes one request at a
 * time to the device and routes the replies to the client that asked, fans streaming batches out to
 * the clients that enabled streaming, keeps a client's multi-packet byte transfer together, refuses
 * route commands, and answers discovery (loopback multicast slot, or UDP beacons on a network
 * interface) once its model is set.
 */
#ifndef VORLIXANE_ASERVER_ZEROMQ_H
#define VORLIXANE_ASERVER_ZEROMQ_H

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"
#include "aLinkSpec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aServer aServer;

/* Options, set before aServer_Start. */
enum {
    /* A server that is not local-only takes the upgrade command (cmdUPGRADE, 95) from clients
     * on other machines only with this option; without it such packets are dropped. */
    aSERVER_OPTION_ALLOW_REMOTE_UPGRADE = 0x1,
};

/* How long the server waits for a device's reply, counted from the moment the request reached
 * it, and the acknowledgement of a byte transfer of more than 1000 bytes. A client link through
 * a server waits as long, and a moment more for the way back (aSERVER_CLIENT_MARGIN_MS), so
 * that every reply a client gets is one it still awaits: a request whose time is up is dropped,
 * never passed on late. */
#define aSERVER_REPLY_WAIT_MS 2000
#define aSERVER_LONG_REPLY_WAIT_MS 4000
#define aSERVER_CLIENT_MARGIN_MS 250

/* A server for the device link; interfaceAddress is IPv4 in network byte order (0 means
 * 127.0.0.1). Null when the id is not registered or its link is not USB, TCP/IP or serial. */
aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, bool localOnly);
/* aErrParam for null, aErrResource when a socket, port or worker cannot be set up. */
aErr aServer_Start(aServer* server);
/* Stops and frees the server and clears the handle; aErrParam for null. */
aErr aServer_Destroy(aServer** serverAddress);

/* aSERVER_OPTION_* bits; aErrParam for null, aErrBusy once started. */
aErr aServer_SetOptions(aServer* server, uint32_t options);

/* Who may connect: a client proves a CURVE key. A server admits the key of the user who started
 * it (kept in the user's runtime folder, where the same user's clients find it); a server that
 * is not local-only also admits the certificates (czmq certificate files) in this folder, read
 * when it starts. aErrParam for null, aErrBusy once started; aServer_Start answers
 * aErrPermission when the user's keys cannot be read or made. */
aErr aServer_SetCertificateFolder(aServer* server, const char* folder);

/* The frontend's TCP port, and the interface it serves on (network byte order). */
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress);

/* What discovery advertises; discovery stays silent while the model is 0. */
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);

/* Forgets every client that is owed a reply. */
aErr aServer_FlushFIFO(aServer* server);

/* What the broker holds and has done, for diagnostics. */
typedef struct aServerStatistics {
    uint32_t subscribers;        /* clients receiving streaming batches */
    uint32_t waiting;            /* clients owed a reply */
    uint32_t pools;              /* byte transfers being collected */
    uint32_t requests;           /* requests passed on to the device */
    uint32_t refused;            /* client frames that went no further (bad, route, upgrade) */
    uint32_t replies;            /* reply frames delivered to clients */
    uint32_t unclaimed;          /* answers whose client was no longer waiting */
    uint32_t batches;            /* streaming batches sent to subscribers */
    uint32_t clients;            /* clients the broker keeps a record of */
    uint32_t keys;               /* streams enabled by subscribers, all together */
    uint32_t connections;        /* connections to the frontend */
    uint32_t refusedConnections; /* connections refused: handshake failed, or one too many */
    uint32_t throttled;          /* requests refused: their client had too many outstanding */
    uint32_t expired;            /* requests dropped: their time ran out before their turn */
    uint32_t lateReplies;        /* replies that came after their request's time: nobody's */
    uint32_t slowSubscribers;    /* subscribers dropped for not taking their batches */
    uint32_t outbox;             /* reply frames waiting for room at their client */
} aServerStatistics;
aErr aServer_GetStatistics(aServer* server, aServerStatistics* statistics);

/* The specifier the server advertises (valid once started). */
aErr aServer_GetNetworkSpec(aServer* server, linkSpec* spec);

#ifdef __cplusplus
}
#endif

#endif

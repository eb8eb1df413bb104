/*
 * Inside the link engine and the link registry: the link record, the registry entry and the
 * registry's lookups. Private to the library (the local packet server attaches itself here).
 */
#ifndef VORLIXANE_ALINKPRIVATE_H
#define VORLIXANE_ALINKPRIVATE_H

#ifndef __cplusplus
#error "aLinkPrivate.h is C++ only"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "aDebugPrivate.h"
#include "aLink.h"
#include "aLinkSpec.h"
#include "aMutex.h"
#include "aThread.h"
#include "packetfifoPrivate.h"

/* The packet log ring: records of direction, length n and n bytes, wrapping at capacity. */
struct aPacketLog {
    uint8_t enabled;
    uint8_t* ring;
    uint32_t capacity;
    uint32_t readPos;
    uint32_t writePos;
};

/* A link record lives until the last call that reached it has returned: the registry holds one
 * reference and every call in progress another (see aLinkPin), so a destroy in one thread never
 * frees what a call in another still uses. Its locks and FIFOs live as long as the record. */
struct aLink {
    uint16_t check;
    uint32_t id;
    /* Single words shared between the link's threads and its callers. */
    std::atomic<uint8_t> running;
    std::atomic<uint32_t> status;
    aPacketFifo
        inbound;      /* the FIFOs' handles, destroyed (waking every waiter) by the last destroy */
    aPacket* current; /* the reader role's while running */
    aPacketFifo outbound;
    aThreadHandle inThread;
    aThreadHandle outThread;
    aThreadProc inProc;
    aThreadProc outProc;
    std::atomic<uint8_t> inStarted;
    std::atomic<uint8_t> outStarted;
    aStream* stream;    /* replaced only with both threads stopped, under writeLock */
    uint32_t syncState; /* the reader role's */
    uint8_t syncAddress;
    std::atomic<aPacketLog*> log; /* read without the lock only to see that there is none */
    std::atomic<uint32_t> logSize;
    aMutexHandle logLock;
    aLinkPacketFilter userFilter; /* under userFilterLock */
    void* userFilterRef;
    aMutexHandle userFilterLock;
    std::atomic<uint8_t> hasUserFilter; /* userFilter is set; changed under userFilterLock */
    std::atomic<uint8_t> pooled;
    /* Set at the beginning of a stop: nothing more is queued by the link itself, and the output
     * thread stops waiting long for packets, so the stop returns quickly. */
    std::atomic<uint8_t> stopping;
    /* The reader role's: when a byte last arrived or synchronisation last began. */
    std::chrono::steady_clock::time_point lastInput;

    /* ---- lifetime -------------------------------------------------------------------------- */
    std::atomic<int32_t> references; /* the registry's, plus one per call in progress */
    /* Start, stop, sync, reset and the last destroy, one at a time. */
    std::mutex control;
    bool retired;                  /* under control: the last destroy has run */
    std::atomic<uint8_t> retiring; /* the last destroy has begun: long polls give up */
    std::atomic<uint32_t> epoch;   /* advanced by a stop or reset: the waits in progress end */
    /* Whoever waits for the link to reach a state (its status, both threads up) sleeps here;
     * every change of status, of the started flags and of retiring wakes it. */
    std::mutex stateLock;
    std::condition_variable stateChanged;

    /* ---- the packet path ------------------------------------------------------------------- */
    aPacketFifoRef in; /* the FIFOs themselves: no dictionary look-up per packet */
    aPacketFifoRef out;
    /* Held by whoever writes the stream. The output thread takes queued packets only while it
     * holds it, so a caller that holds it and finds nothing queued may write at once. */
    std::mutex writeLock;
    uint32_t droppedFrames; /* the reader role's: damaged frames a framing stream cut out */

    /* The input thread naps between reads of a stream that cannot wait for input; a frame
     * written (whose reply is coming) or a stop ends the nap. */
    std::mutex napLock;
    std::condition_variable nap;
    std::atomic<uint32_t> written;
    std::atomic<uint8_t> napping; /* how many readers nap */

    /* ---- the reader role ------------------------------------------------------------------- */
    /* Whoever reads the stream holds the role: the input thread, or a caller awaiting a packet
     * that reads for itself, so that its reply costs one wake-up instead of two. The parse state
     * (current, syncState, syncAddress, lastInput, droppedFrames) belongs to the holder. */
    std::mutex roleLock;
    std::condition_variable roleChanged; /* the input thread waits here for the role */
    uint8_t roleHolder;                  /* under roleLock */
    bool roleClosed;                     /* under roleLock: stopped, nobody reads */
    uint32_t roleWanting;                /* under roleLock: callers waiting for the role */
    std::chrono::steady_clock::time_point roleReleased; /* under roleLock */
    std::atomic<uint32_t> roleFreed;  /* advanced when the role is let go while callers want it */
    std::atomic<uint8_t> roleWanted;  /* a caller found the input thread reading */
    std::atomic<uint8_t> errorPause;  /* a caller met a read error: the input thread pauses first */
    std::atomic<uint8_t> callersRead; /* the stream's reads end soon enough for a caller to read */
    /* Callers may take the reader role at all: cleared at creation by VORLIXANE_LINK_READER=input,
     * which leaves the stream to the input thread alone (for bisecting and measuring). */
    bool readerRole;
};

/* One reference to a link, for the length of a call. */
class aLinkPin {
public:
    explicit aLinkPin(uint32_t id);
    ~aLinkPin();
    aLinkPin(const aLinkPin&) = delete;
    aLinkPin& operator=(const aLinkPin&) = delete;
    aLink* get() const { return link_; }
    aLink* operator->() const { return link_; }
    explicit operator bool() const { return link_ != nullptr; }

private:
    aLink* link_;
};

/* Destroys a local server attached to a device link. */
typedef void (*aLinkServerDestroyProc)(void* server);

struct aLinkEntry {
    uint32_t id;
    uint32_t linkedId; /* device link held by a server pairing's client link, else 0 */
    void* server;      /* local packet server sharing this device link, or null */
    aLinkServerDestroyProc serverDestroy;
    uint32_t ident0;
    uint32_t ident1;
    uint32_t ident2;
    linkType type;
    int16_t useCount;
    aLink* link;
    aLinkEntry* next;
};

/* Registry functions; each takes the registry lock around its own work only. */
aLinkEntry* sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type);
aLinkEntry* sCreate(uint32_t ident0, uint32_t ident1, linkType type);
aLinkEntry* sLookupEntryByID(uint32_t id);
aLinkEntry* sLookupEntryByIdentifier(uint32_t ident0, linkType type);
aLinkEntry* sLookupEntryByTrident(uint32_t ident0, uint32_t ident1, uint32_t ident2);
aLinkEntry* sExtractEntry(uint32_t id);
int16_t sChangeUseCount(aLinkEntry* entry, int delta);
aLink* sGetLink(uint32_t id);
/* The initialised link of an id with one more reference, or null; the registry lock orders
 * this against the last destroy. */
aLink* sPinLink(uint32_t id);
/* Publishes an initialised link to sPinLink. */
void sPublishLink(aLink* link);
/* Drops one reference; the last frees the record. */
void sReleaseLink(aLink* link);
/* The last destroy has begun: long waits on the link give up. */
void aLink_MarkRetiring(aLink* link);

/* Engine control for the registry and the local server. */
extern "C" {
/* Initialises the registry's link record for linkId around the stream (which may be null and
 * then belongs to the link); returns linkId, or 0 when the registry has no such link. */
uint32_t aLink_Init(uint32_t linkId, aStream* stream);
/* Starts both threads and queues the route-on frame; aErrNone when already running,
 * aErrResource when a thread cannot be made, aErrIndexRange when the link does not come up. */
aErr aLink_Start(uint32_t linkId);
/* Queues the route-off frame after everything queued, stops and joins both threads. */
aErr aLink_Stop(aLink* link);
}

/* The last destroy's part of the engine: stops the link, ends every wait on it and closes its
 * stream; the result is that of destroying the outbound FIFO. */
aErr aLink_Retire(aLink* link);
/* A reset's part: stops the link, ends the waits in progress, closes the stream and has
 * `recreate` make a new one; with one, the link starts afresh (FIFOs drained, no user filter,
 * no packet log, pooled writing off). aErrParam once the link is retired. */
typedef aErr (*aLinkStreamMaker)(const void* ref, aStream** stream);
aErr aLink_Restart(aLink* link, aLinkStreamMaker recreate, const void* ref);
/* Frees the record and what it holds (not the stream). */
void aLink_Free(aLink* link);

#endif

/*
 * Inside the packet FIFO: the FIFO object itself, for the link engine, which holds its two
 * FIFOs for its whole life and so needs no dictionary look-up per packet. The public functions
 * are these same operations behind a handle look-up.
 */
#ifndef VORLIXANE_PACKETFIFOPRIVATE_H
#define VORLIXANE_PACKETFIFOPRIVATE_H

#ifndef __cplusplus
#error "packetfifoPrivate.h is C++ only"
#endif

#include <atomic>
#include <chrono>
#include <memory>

#include "packetfifo.h"

struct packetFifo;
using aPacketFifoRef = std::shared_ptr<packetFifo>;
using aPacketFifoClock = std::chrono::steady_clock;

/* How a wait may end early, besides a packet or the FIFO's destruction. */
struct aPacketFifoWait {
    /* Spin this long, watching for a new packet without sleeping, before the first sleep: a
     * reply that comes within it costs no wake-up. */
    std::chrono::nanoseconds spin{0};
    /* When given, the wait ends (null) as soon as *epoch differs from epochSeen; whoever
     * advances it calls sFifoWake. */
    const std::atomic<uint32_t>* epoch = nullptr;
    uint32_t epochSeen = 0;
    /* The same for a second word, for a waiter that has more than one reason to look again. */
    const std::atomic<uint32_t>* also = nullptr;
    uint32_t alsoSeen = 0;
};

/* The FIFO behind a handle, or none. */
aPacketFifoRef sFifoLookup(aPacketFifo handle);
/* now + timeoutMs, clamped so that "forever" (UINT64_MAX) cannot wrap into the past. */
aPacketFifoClock::time_point sFifoDeadline(uint64_t timeoutMs);

aErr sFifoPut(packetFifo& fifo, const aPacket* packet);
aPacket* sFifoGet(packetFifo& fifo);
aPacket* sFifoGetFirst(packetFifo& fifo, aPacketFifoFilter filter, void* ref);
size_t sFifoLength(packetFifo& fifo);
/* True when nothing is held, without the lock: what another thread puts or takes meanwhile may
 * or may not be seen. */
bool sFifoEmpty(const packetFifo& fifo);
size_t sFifoDrain(packetFifo& fifo, aPacketFifoFilter filter, void* ref);
aPacket* sFifoAwait(packetFifo& fifo, aPacketFifoClock::time_point deadline,
                    const aPacketFifoWait& how = {});
/* With `offered`, the packets the filter has seen in earlier calls (those up to *offered,
 * which starts at -1) are not offered again, and *offered is kept up to date. */
aPacket* sFifoAwaitFirst(packetFifo& fifo, aPacketFifoFilter filter, void* ref,
                         aPacketFifoClock::time_point deadline, const aPacketFifoWait& how = {},
                         int64_t* offered = nullptr);
/* The first packet the filter accepts among those it has not been offered (as for
 * sFifoAwaitFirst with `offered`), without waiting. */
aPacket* sFifoTakeFirstNew(packetFifo& fifo, aPacketFifoFilter filter, void* ref, int64_t* offered);
/* Waits until a packet is held, without taking it; false on time-out or destruction. */
bool sFifoWaitNotEmpty(packetFifo& fifo, aPacketFifoClock::time_point deadline,
                       const aPacketFifoWait& how = {});
/* Wakes every waiter to test its condition again. */
void sFifoWake(packetFifo& fifo);

#endif

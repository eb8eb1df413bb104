/*
 * Who reads a link's stream: the reader role. Private to the link engine.
 *
 * The input thread reads the stream and delivers the frames into the inbound FIFO. A caller
 * awaiting a packet may instead read the stream itself, through the same framing, so that its
 * reply costs one wake-up instead of a hand-over from the input thread to it. Whoever reads
 * holds the reader role (roleHolder: none, the input thread or a caller) and with it the parse
 * state: current, syncState, syncAddress, lastInput, droppedFrames.
 *
 * Invariants:
 * - At most one thread reads the stream at a time: only the role's holder calls sReadInput,
 *   and the role changes hands only under roleLock.
 * - Callers read only from a stream whose reads end within kCallerReadWaitMs (callersRead), so
 *   that a caller notices a stop or its deadline within one read, and only while the link is in
 *   its running state with time left before the deadline; synchronisation and read errors are
 *   the input thread's (a caller's read error sets errorPause for it and lets the role go).
 *   A link made with VORLIXANE_LINK_READER=input (readerRole false) never lets callers read.
 * - How the role passes: a caller that finds the input thread holding it counts itself in
 *   roleWanting and sets roleWanted; the input thread lets the role go at its next turn. A
 *   holder that lets the role go while callers want it advances roleFreed and wakes the inbound
 *   FIFO's waiters, who wait with roleFreed as an interruption word and try again. The input
 *   thread takes the role back once nobody wants it and kRoleHysteresis has passed since a
 *   caller let it go (back-to-back round trips keep reading for themselves), and at once when
 *   the link leaves its running state or a caller met a read error. It also lets the role go
 *   while it naps between reads of a stream that cannot wait, so a caller may read meanwhile.
 * - What wakes whom: roleChanged wakes the input thread waiting for the role (a release to it,
 *   the role's closing); the inbound FIFO's signal wakes callers (every delivered packet, and
 *   roleFreed); the nap ends on a frame written (its reply is coming) or a stop.
 * - Every wait ends on a stop or a destruction: a stop clears running, advances the epoch
 *   (which every caller's wait watches), closes the role (roleClosed: nobody takes it again,
 *   the input thread stops waiting for it), wakes both FIFOs and the nap, interrupts the
 *   stream's read, joins the input thread and then waits (sAwaitRoleFree) until a caller that
 *   was reading has let the role go, which it does within one read; only then are the stream
 *   and the parse state touched again. A link's last destroy stops it this way before it
 *   destroys the FIFOs, which wakes every remaining waiter.
 */
#ifndef VORLIXANE_ALINKREADERPRIVATE_H
#define VORLIXANE_ALINKREADERPRIVATE_H

#ifndef __cplusplus
#error "aLinkReaderPrivate.h is C++ only"
#endif

#include <cstddef>
#include <cstdint>

#include "aLinkPrivate.h"

namespace vxlink {

/* ---- the engine's, for the reader --------------------------------------------------------- */

/* Sets the status and wakes whoever waits for a state. */
void sSetStatus(aLink* link, uint32_t status);
/* Starts synchronisation: status syncing, the sync requests queued. */
void sStartSync(aLink* link);
/* The bytes of one read through the framing and synchronisation rules. */
void sInputBytes(aLink* link, const uint8_t* bytes, size_t n);

/* ---- the reader's, for the engine --------------------------------------------------------- */

/* A new link's role: nobody holds it, and whether callers may ever read (from the environment). */
void sInitRole(aLink* link);
/* At a start, before the threads run: the input thread holds the role. */
void sOpenRole(aLink* link);
/* Nobody takes the reader role from here on; the input thread stops waiting for it. */
void sCloseRole(aLink* link);
/* Until a caller that reads for itself has let the reader role go; the input thread has been
 * joined. */
void sAwaitRoleFree(aLink* link);
/* Ends a nap of a reader (a stop). */
void sEndNap(aLink* link);
/* The input thread. */
void* sInPipeProcess(void* arg);
/* A caller's wait for the first packet the filter accepts, which it may read for itself. */
aPacket* sAwait(aLink* link, aLinkPacketFilter filter, void* ref,
                aPacketFifoClock::time_point deadline, const aPacketFifoWait& how);

} // namespace vxlink

#endif

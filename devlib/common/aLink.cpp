/*
 * The link engine: framing, synchronisation, heartbeats, pooled writing and the packet log.
 *
 * Each running link has an input thread that reads what its stream has received, a block at a
 * time, and assembles the frames into the inbound FIFO, and an output thread that writes the
 * frames queued on the outbound FIFO. A caller whose frame has nothing queued before it writes
 * the frame itself, under the link's write lock, and a caller awaiting a reply may read the
 * stream itself while it holds the reader role (aLinkReader.cpp): a request and its reply then
 * cost no hand-over between threads. The few words shared between threads are atomics.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "aLinkReaderPrivate.h"

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using namespace vxlink;

/* Weak so that a library-wide definition, when one exists, takes their place. */
extern "C" {
__attribute__((weak)) int aVorlixaneDebuggingEnable = 0;
__attribute__((weak)) uint32_t aVorlixaneDebuggingLevel = 0;
}

void aLink_DebugPrintf(uint32_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

namespace {

constexpr uint32_t kDebugLink = aDEBUG_LINK;
constexpr uint32_t kDebugPackets = aDEBUG_PACKETS;

/* Start and on-demand synchronisation wait this long for the link to come up. */
constexpr milliseconds kComeUpTime{2000};
/* After synchronisation the replies to the surplus sync requests are awaited this long at most
 * before the inbound FIFO is cleared of them. */
constexpr milliseconds kSyncSettle{100};
constexpr int kSyncSurplus = aLINK_SYNC_REQUESTS - 2;
/* The output thread's wait for a packet; short once a stop has begun. */
constexpr uint64_t kOutputWaitMs = 1000;
constexpr uint64_t kOutputStopWaitMs = 5;
/* A caller awaiting a packet watches for it this long before it sleeps. */
constexpr microseconds kReplySpin{50};
/* A reset makes its new stream in this many attempts, this far apart. */
constexpr int kRestartAttempts = 20;
constexpr milliseconds kRestartPause{100};
/* Room left in a pooled buffer so that the next frame always fits. */
constexpr size_t kPoolFill = aLINK_POOL_SIZE - aPACKET_MAX_SERIALIZED;

const char* const kSyncStateNames[] = {"kSyncStateSynced", "kSyncStateStart", "kSyncStateByte1",
                                       "kSyncStateByte2",  "kSyncStateByte3", "kSyncStateByte4"};

uint8_t sAcceptAll(const aPacket*, void*) {
    return 1;
}

uint8_t sIsSyncReply(const aPacket* packet, void*) {
    return packet->dataSize == 0;
}

inline aLink* sValid(aLink* link) {
    return link != nullptr && link->check == aLINK_CHECK ? link : nullptr;
}

/* Every change a state wait looks at is made through these, so that the waiter wakes. */
void sNoteState(aLink* link) {
    {
        // Taken so that a waiter between its test and its sleep cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(link->stateLock);
    }
    link->stateChanged.notify_all();
}

} // namespace

namespace vxlink {

void sSetStatus(aLink* link, uint32_t status) {
    link->status = status;
    sNoteState(link);
}

} // namespace vxlink

namespace {

size_t sFrameBytes(const aPacket* packet, uint8_t* out) {
    out[0] = packet->address;
    out[1] = packet->dataSize;
    std::memcpy(out + 2, packet->data, packet->dataSize);
    return packet->dataSize + 2u;
}

/* ---- packet log ------------------------------------------------------------------------- */

aPacketLog* sLogCreate(uint32_t capacity) {
    auto* log = static_cast<aPacketLog*>(std::calloc(1, sizeof(aPacketLog)));
    if (log == nullptr) return nullptr;
    log->ring = static_cast<uint8_t*>(std::malloc(capacity));
    if (log->ring == nullptr) {
        std::free(log);
        return nullptr;
    }
    log->capacity = capacity;
    return log;
}

void sLogDestroy(aPacketLog* log) {
    if (log == nullptr) return;
    std::free(log->ring);
    std::free(log);
}

inline uint32_t sLogUsed(const aPacketLog* log) {
    return (log->writePos + log->capacity - log->readPos) % log->capacity;
}

aErr sLogAdd(aPacketLog* log, uint8_t direction, uint8_t length, const uint8_t* bytes) {
    const uint32_t need = length + 2u;
    // Free space must stay above the record: the ring is never filled completely, so equal
    // positions always mean empty.
    while (log->capacity > need && log->capacity - sLogUsed(log) <= need) {
        const uint32_t oldest = log->ring[(log->readPos + 1) % log->capacity];
        log->readPos = (log->readPos + 2 + oldest) % log->capacity;
    }
    if (log->capacity - sLogUsed(log) <= need) return aErrOverrun;
    log->ring[log->writePos] = direction;
    log->writePos = (log->writePos + 1) % log->capacity;
    log->ring[log->writePos] = length;
    log->writePos = (log->writePos + 1) % log->capacity;
    for (uint32_t i = 0; i < length; ++i) {
        log->ring[log->writePos] = bytes[i];
        log->writePos = (log->writePos + 1) % log->capacity;
    }
    return aErrNone;
}

aErr sLogTake(aPacketLog* log, uint8_t* direction, uint32_t* size, uint8_t* buffer) {
    if (log->readPos == log->writePos) return aErrNotFound;
    const uint8_t length = log->ring[(log->readPos + 1) % log->capacity];
    if (direction != nullptr) *direction = log->ring[log->readPos];
    if (length > *size) {
        *size = length;
        return aErrOverrun;
    }
    *size = length;
    uint32_t pos = (log->readPos + 2) % log->capacity;
    for (uint32_t i = 0; i < length; ++i) {
        buffer[i] = log->ring[pos];
        pos = (pos + 1) % log->capacity;
    }
    log->readPos = pos;
    return aErrNone;
}

/* Frames are recorded while the log is enabled; a disabled log keeps what it holds. */
void sLogFrame(aLink* link, uint8_t direction, const uint8_t* frame, size_t length) {
    if (link->log.load(std::memory_order_relaxed) == nullptr) return;
    aMutex_Lock(link->logLock);
    aPacketLog* log = link->log.load(std::memory_order_relaxed);
    if (log != nullptr && log->enabled)
        sLogAdd(log, direction, static_cast<uint8_t>(length), frame);
    aMutex_Unlock(link->logLock);
}

/* Takes the log away, for a reset. */
void sLogDrop(aLink* link) {
    aMutex_Lock(link->logLock);
    aPacketLog* log = link->log.exchange(nullptr);
    aMutex_Unlock(link->logLock);
    sLogDestroy(log);
}

/* ---- sending ---------------------------------------------------------------------------- */

void sDebugFrame(const char* who, uint32_t id, const uint8_t* frame) {
    LINK_DEBUG(kDebugPackets, " %s(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", who, id,
               frame[0], frame[1], frame[2], frame[3], frame[4]);
}

/* A frame has left and the reply it asks for is on its way: a napping input thread reads. */
void sWroteFrames(aLink* link) {
    link->written.fetch_add(1);
    if (link->napping.load()) {
        std::lock_guard<std::mutex> lock(link->napLock);
        link->nap.notify_all();
    }
}

/* Writes one frame by itself; the write lock is held. */
void sWriteSingle(aLink* link, const aPacket* packet) {
    uint8_t frame[aPACKET_MAX_SERIALIZED + 3] = {};
    const size_t length = sFrameBytes(packet, frame);
    sDebugFrame("sOutPipeProcess", link->id, frame);
    // Logged first: the reply may be received, and logged, before the write returns.
    sLogFrame(link, kPacketLogHostToModule, frame, length);
    const aErr err = aStream_Write(link->stream, frame, length);
    if (err != aErrNone) LINK_DEBUG(kDebugLink, "sOutPipeProcess error writing: %d\n", err);
    sWroteFrames(link);
}

/* Fills one buffer with the packet and whatever else is queued, never splitting a frame; the
 * write lock is held. */
void sWritePooled(aLink* link, aPacket* first) {
    uint8_t buffer[aLINK_POOL_SIZE];
    size_t used = 0;
    aPacket* packet = first;
    while (packet != nullptr) {
        const size_t at = used;
        used += sFrameBytes(packet, buffer + at);
        sLogFrame(link, kPacketLogHostToModule, buffer + at, used - at);
        aPacket_Destroy(&packet);
        if (used > kPoolFill) break;
        packet = sFifoGet(*link->out);
    }
    const aErr err = aStream_Write(link->stream, buffer, used);
    if (err != aErrNone) LINK_DEBUG(kDebugLink, "sOutPipeProcess error writing pooled: %d\n", err);
    sWroteFrames(link);
}

/* Sends a frame: at once, on the caller's thread, when the link runs, nothing is queued before
 * it, pooled writing is off and nobody else is writing; otherwise it is queued for the output
 * thread. Order holds because the output thread takes queued frames only under the write lock.
 * A frame written at once answers aErrNone whatever the write gave, as a queued frame would. */
aErr sSend(aLink* link, const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    if (!link->pooled.load() && link->running.load() && link->writeLock.try_lock()) {
        std::lock_guard<std::mutex> lock(link->writeLock, std::adopt_lock);
        if (!link->pooled.load() && link->running.load() && link->stream != nullptr &&
            sFifoEmpty(*link->out)) {
            sWriteSingle(link, packet);
            return aErrNone;
        }
        return sFifoPut(*link->out, packet);
    }
    return sFifoPut(*link->out, packet);
}

aErr sSendFrame(aLink* link, uint8_t address, uint8_t length, const uint8_t* data) {
    aPacket packet{};
    packet.check = aPACKET_CHECK;
    packet.address = address;
    packet.dataSize = length;
    packet.count = static_cast<uint8_t>(length + 2);
    if (length > 0) std::memcpy(packet.data, data, length);
    return sSend(link, &packet);
}

aErr sForceRoute(aLink* link, uint8_t flag) {
    LINK_DEBUG(kDebugLink, " aLink_ForceRoute(%d)\n", link->id);
    return sSendFrame(link, aLINK_ROUTE_ADDRESS, 1, &flag);
}

void* sOutPipeProcess(void* arg) {
    aLink* link = static_cast<aLink*>(arg);
    link->outStarted = 1;
    sNoteState(link);
    for (;;) {
        // Seen before running is tested, so that a stop after the test ends the wait.
        aPacketFifoWait how;
        how.epoch = &link->epoch;
        how.epochSeen = link->epoch.load();
        if (!link->running.load()) break;
        const uint64_t wait = link->stopping.load() ? kOutputStopWaitMs : kOutputWaitMs;
        if (!sFifoWaitNotEmpty(*link->out, sFifoDeadline(wait), how)) continue;
        std::lock_guard<std::mutex> lock(link->writeLock);
        aPacket* packet = sFifoGet(*link->out);
        if (packet == nullptr) continue;
        if (link->pooled.load()) {
            sWritePooled(link, packet);
        } else {
            sWriteSingle(link, packet);
            aPacket_Destroy(&packet);
        }
    }
    // Whatever is still queued, the route-off frame of a stop among it, goes out in order.
    std::lock_guard<std::mutex> lock(link->writeLock);
    while (aPacket* packet = sFifoGet(*link->out)) {
        sWriteSingle(link, packet);
        aPacket_Destroy(&packet);
    }
    LINK_DEBUG(kDebugLink, " sOutPipeProcess(%d) terminating\n", link->id);
    return nullptr;
}

/* ---- receiving -------------------------------------------------------------------------- */

} // namespace

namespace vxlink {

void sStartSync(aLink* link) {
    LINK_DEBUG(kDebugLink, "syncStart");
    link->lastInput = Clock::now();
    aPacket_Reset(link->current);
    if (link->stopping.load()) return;
    sSetStatus(link, kLinkStatusSyncing);
    link->syncState = kSyncStateStart;
    aErr err = aErrNone;
    for (int i = 0; i < aLINK_SYNC_REQUESTS; ++i)
        err = sSendFrame(link, aLINK_SYNC_ADDRESS, 0, nullptr);
    if (err == aErrNone) link->syncState = kSyncStateByte1;
}

} // namespace vxlink

namespace {

void sSyncByte(aLink* link, uint8_t byte) {
    const uint32_t state = link->syncState;
    LINK_DEBUG(kDebugLink, "sByte %d\n", byte);
    if (state <= kSyncStateByte4) LINK_DEBUG(kDebugLink, "%s", kSyncStateNames[state]);
    switch (state) {
    case kSyncStateByte1:
        if (byte != 0 && (byte & 1) == 0) {
            link->syncAddress = byte;
            link->syncState = kSyncStateByte2;
            LINK_DEBUG(kDebugLink, "sync2");
        } else {
            sStartSync(link);
        }
        break;
    case kSyncStateByte2:
        link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        if (byte == 0) LINK_DEBUG(kDebugLink, "sync3");
        break;
    case kSyncStateByte3:
        link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        if (byte == link->syncAddress) LINK_DEBUG(kDebugLink, "sync4");
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            link->syncState = kSyncStateSynced;
            sSetStatus(link, kLinkStatusRunning);
            LINK_DEBUG(kDebugLink, "synced");
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default: // kSyncStateStart and kSyncStateSynced
        LINK_DEBUG(kDebugLink, "sync default");
        sStartSync(link);
        break;
    }
}

/* A heartbeat (two data bytes, the first 0) is answered with V + 2 and not delivered. */
bool sHandleHBBackChannel(aLink* link, const aPacket* packet) {
    if (packet->dataSize != 2 || packet->data[0] != 0) return false;
    const uint8_t v = packet->data[1];
    LINK_DEBUG(kDebugPackets,
               " sHandleHBBackChannel(%d) ==> received HB packet [data size = %d][%d,%d]\n",
               link->id, packet->dataSize, packet->data[0], v);
    if (v == 0)
        LINK_DEBUG(kDebugPackets, " sHandleHBBackChannel(%d) %s\n", link->id, "sending HB UP");
    if (v == 1)
        LINK_DEBUG(kDebugPackets, " sHandleHBBackChannel(%d) %s\n", link->id, "sending HB DOWN");
    if (!link->stopping.load()) {
        const uint8_t reply[2] = {0, static_cast<uint8_t>(v + 2)};
        sSendFrame(link, packet->address, 2, reply);
    }
    return true;
}

aErr sHandlePacket(aLink* link) {
    aPacket* packet = link->current;
    uint8_t frame[aPACKET_MAX_SERIALIZED + 3] = {};
    const size_t length = sFrameBytes(packet, frame);
    sDebugFrame("sHandlePacket", link->id, frame);
    sLogFrame(link, kPacketLogModuleToHost, frame, length);

    // The lock only when a filter is installed: one removed under it is never called after.
    bool consumed = false;
    if (link->hasUserFilter.load()) {
        aMutex_Lock(link->userFilterLock);
        if (link->userFilter != nullptr)
            consumed = link->userFilter(packet, link->userFilterRef) != 0;
        aMutex_Unlock(link->userFilterLock);
    }

    aErr err = aErrNone;
    if (!consumed && !sHandleHBBackChannel(link, packet)) err = sFifoPut(*link->in, packet);
    aPacket_Reset(packet);
    return err;
}

/* One received byte, by the framing and synchronisation rules. */
void sInputByte(aLink* link, uint8_t byte) {
    if (link->status.load() == kLinkStatusSyncing) {
        sSyncByte(link, byte);
        return;
    }
    if (aPacket_AddByte(link->current, byte) != aErrNone || (link->current->address & 1)) {
        LINK_DEBUG(kDebugLink, "Out of sync");
        sStartSync(link);
        return;
    }
    if (aPacket_IsComplete(link->current) && sHandlePacket(link) != aErrNone)
        sSetStatus(link, kLinkStatusError);
}

} // namespace

namespace vxlink {

/* The bytes of one read through the framing: a whole packet at the start of what is left, while
 * the link runs and no packet is half assembled, in one step; anything else byte by byte. An odd
 * address means lost sync, which only the byte-by-byte rules handle. */
void sInputBytes(aLink* link, const uint8_t* bytes, size_t n) {
    size_t i = 0;
    while (i < n) {
        if ((bytes[i] & 1) == 0 && link->status.load() == kLinkStatusRunning) {
            if (const size_t taken = aPacket_AddWhole(link->current, bytes + i, n - i)) {
                i += taken;
                if (sHandlePacket(link) != aErrNone) sSetStatus(link, kLinkStatusError);
                continue;
            }
        }
        sInputByte(link, bytes[i++]);
    }
}

} // namespace vxlink

namespace {

/* ---- control ---------------------------------------------------------------------------- */

/* Waits until the condition holds or the time has passed, woken by every change of state; a
 * last destroy that has begun ends the wait. */
template <class Condition>
bool sAwaitState(aLink* link, Clock::time_point until, Condition condition) {
    std::unique_lock<std::mutex> lock(link->stateLock);
    link->stateChanged.wait_until(lock, until,
                                  [&] { return condition() || link->retiring.load() != 0; });
    return condition();
}

/* How callers wait for packets: a short spin first, and a stop or reset ends the wait. Taken
 * before the link's state is tested, so that a stop after the test still ends the wait. */
aPacketFifoWait sCallerWait(const aLink* link) {
    aPacketFifoWait how;
    how.spin = kReplySpin;
    how.epoch = &link->epoch;
    how.epochSeen = link->epoch.load();
    return how;
}

void sSetUserFilter(aLink* link, aLinkPacketFilter filter, void* ref) {
    aMutex_Lock(link->userFilterLock);
    link->userFilter = filter;
    link->userFilterRef = filter != nullptr ? ref : nullptr;
    link->hasUserFilter = filter != nullptr ? 1 : 0;
    aMutex_Unlock(link->userFilterLock);
}

/* Both threads up and running, then the route-on frame; the control lock is held. */
aErr sStart(aLink* link) {
    if (link->running.load()) return aErrNone;
    link->stopping = 0;
    link->running = 1;
    sSetStatus(link, kLinkStatusStarting);
    link->inStarted = 0;
    link->outStarted = 0;
    sOpenRole(link);
    link->inThread = aThread_Create(link->inProc, link);
    if (link->inThread != nullptr) link->outThread = aThread_Create(link->outProc, link);
    if (link->inThread == nullptr || link->outThread == nullptr) {
        // Never leave half a link running: the lone thread would outlive the record.
        link->running = 0;
        sEndNap(link);
        sCloseRole(link);
        if (link->inThread != nullptr) aThread_Destroy(&link->inThread);
        sAwaitRoleFree(link);
        sSetStatus(link, kLinkStatusStopped);
        return aErrResource;
    }
    if (!sAwaitState(link, Clock::now() + kComeUpTime, [link] {
            return link->inStarted.load() && link->outStarted.load() &&
                   link->status.load() == kLinkStatusRunning;
        }))
        return aErrIndexRange;
    return sForceRoute(link, 1);
}

/* The route-off frame after everything queued, then both threads joined; the control lock is
 * held. */
aErr sStop(aLink* link) {
    const uint32_t status = link->status.load();
    if (status == kLinkStatusStopping || status == kLinkStatusStopped) return aErrNone;
    sSetStatus(link, kLinkStatusStopping);
    aErr err = aErrNone;
    if (link->inThread != nullptr && link->outThread != nullptr) {
        link->stopping = 1;
        err = sForceRoute(link, 0);
        link->running = 0;
        // Ends the output thread's wait for packets, and the waits of callers.
        link->epoch.fetch_add(1);
        sCloseRole(link);
        sFifoWake(*link->out);
        sFifoWake(*link->in);
        sEndNap(link);
        // A transport read waiting for input ends now, not at its time-out.
        aStream_Interrupt(link->stream);
        if (aThread_Destroy(&link->inThread) != 0) err = aErrUnknown;
        if (aThread_Destroy(&link->outThread) != 0) err = aErrUnknown;
        // A caller reading for itself notices the stop within one read.
        sAwaitRoleFree(link);
        link->inStarted = 0;
        link->outStarted = 0;
        aPacket_Reset(link->current);
        sSetStatus(link, kLinkStatusStopped);
    }
    return err;
}

/* Puts a new stream (or none) in place of the old one, which is closed; both threads are
 * stopped, but a caller that took the write lock before the stop may still be writing. */
void sSwapStream(aLink* link, aStream* stream) {
    aStream* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(link->writeLock);
        old = link->stream;
        link->stream = stream;
    }
    if (old != nullptr) aStream_Destroy(&old);
}

} // namespace

/* ---- the record's life ------------------------------------------------------------------ */

aLinkPin::aLinkPin(uint32_t id) : link_(sPinLink(id)) {}

aLinkPin::~aLinkPin() {
    if (link_ != nullptr) sReleaseLink(link_);
}

void aLink_MarkRetiring(aLink* link) {
    link->retiring = 1;
    sNoteState(link);
}

aErr aLink_Retire(aLink* link) {
    aLink_MarkRetiring(link);
    std::lock_guard<std::mutex> control(link->control);
    link->retired = true;
    sStop(link);
    sSetUserFilter(link, nullptr, nullptr);
    // Destroying the FIFOs wakes everybody waiting on them; the record stays for as long as
    // they still need it.
    aPacketFifo_Destroy(&link->inbound);
    const aErr err = aPacketFifo_Destroy(&link->outbound);
    LINK_DEBUG(kDebugLink, " Destroy stream");
    sSwapStream(link, nullptr);
    return err;
}

aErr aLink_Restart(aLink* link, aLinkStreamMaker recreate, const void* ref) {
    std::lock_guard<std::mutex> control(link->control);
    if (link->retired) return aErrParam;
    sStop(link);
    // The waits in progress expect replies to requests the old connection carried.
    link->epoch.fetch_add(1);
    sFifoWake(*link->in);
    sSwapStream(link, nullptr);

    aStream* stream = nullptr;
    aErr err = aErrNone;
    for (int attempt = 0; attempt < kRestartAttempts && !link->retiring.load(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kRestartPause);
        err = recreate(ref, &stream);
        if (err == aErrNone && stream != nullptr) break;
        aStream_Destroy(&stream);
    }
    // Afresh either way: nothing queued, no user filter, no packet log, pooled writing off.
    sFifoDrain(*link->in, sAcceptAll, nullptr);
    sFifoDrain(*link->out, sAcceptAll, nullptr);
    sSetUserFilter(link, nullptr, nullptr);
    sLogDrop(link);
    link->logSize = 0;
    link->pooled = 0;
    aPacket_Reset(link->current);
    link->syncState = kSyncStateSynced;
    sSwapStream(link, stream);
    if (stream == nullptr) {
        LINK_DEBUG(kDebugLink, " ERROR - could not recreate stream: %d\n", err);
        sSetStatus(link, kLinkStatusIOError);
        return aErrConnection;
    }
    sSetStatus(link, kLinkStatusStopped);
    return sStart(link);
}

void aLink_Free(aLink* link) {
    if (link == nullptr) return;
    if (link->inbound != 0) aPacketFifo_Destroy(&link->inbound);
    if (link->outbound != 0) aPacketFifo_Destroy(&link->outbound);
    link->in.reset();
    link->out.reset();
    if (link->current != nullptr) aPacket_Destroy(&link->current);
    sLogDestroy(link->log.exchange(nullptr));
    if (link->logLock != nullptr) aMutex_Destroy(&link->logLock);
    if (link->userFilterLock != nullptr) aMutex_Destroy(&link->userFilterLock);
    if (link->stream != nullptr) aStream_Destroy(&link->stream);
    link->check = 0;
    delete link;
}

/* ---- public functions ------------------------------------------------------------------- */

extern "C" {

uint32_t aLink_Init(uint32_t linkId, aStream* stream) {
    aLink* link = sGetLink(linkId);
    LINK_DEBUG(kDebugLink, "aLink_Init(%d, %p)\n", linkId, static_cast<void*>(stream));
    // A link is initialised once; a reset starts it afresh without this.
    if (link == nullptr || link->check == aLINK_CHECK) return 0;
    link->id = linkId;
    link->running = 0;
    link->status = stream != nullptr ? kLinkStatusStopped : kLinkStatusInvalidStream;
    link->inThread = nullptr;
    link->outThread = nullptr;
    link->inbound = aPacketFifo_Create();
    link->outbound = aPacketFifo_Create();
    link->in = sFifoLookup(link->inbound);
    link->out = sFifoLookup(link->outbound);
    link->inProc = sInPipeProcess;
    link->outProc = sOutPipeProcess;
    link->inStarted = 0;
    link->outStarted = 0;
    link->pooled = 0;
    link->stopping = 0;
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    link->hasUserFilter = 0;
    link->current = aPacket_Create();
    link->syncState = kSyncStateSynced;
    link->syncAddress = 0;
    link->log = nullptr;
    link->logSize = 0;
    sInitRole(link);
    char name[64];
    std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
    link->logLock = aMutex_Create(name);
    std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
    link->userFilterLock = aMutex_Create(name);
    if (!link->in || !link->out || link->current == nullptr || link->logLock == nullptr ||
        link->userFilterLock == nullptr)
        return 0; // the registry frees what was made; the stream stays the caller's
    link->stream = stream;
    sPublishLink(link);
    LINK_DEBUG(kDebugLink, " leaving aLink_Init(%d, %p)", linkId, static_cast<void*>(stream));
    return linkId;
}

uint32_t aLink_GetStatus(uint32_t linkId) {
    aLinkPin link(linkId);
    return link ? link->status.load() : static_cast<uint32_t>(kLinkStatusInvalidStream);
}

uint32_t aLink_AwaitStatus(uint32_t linkId, uint32_t status, uint64_t timeoutMs) {
    const auto deadline = sFifoDeadline(timeoutMs);
    aLinkPin link(linkId);
    if (!link) return kLinkStatusInvalidStream;
    aLink* l = link.get();
    sAwaitState(l, deadline, [l, status] { return l->status.load() == status; });
    return l->retiring.load() ? static_cast<uint32_t>(kLinkStatusInvalidStream) : l->status.load();
}

aPacket* aLink_GetPacket(uint32_t linkId) {
    aLinkPin link(linkId);
    return link ? sFifoGet(*link->in) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t linkId, uint64_t timeoutMs) {
    const auto deadline = sFifoDeadline(timeoutMs);
    aLinkPin link(linkId);
    if (!link) return nullptr;
    const aPacketFifoWait how = sCallerWait(link.get());
    return sAwait(link.get(), sAcceptAll, nullptr, deadline, how);
}

aPacket* aLink_GetFirst(uint32_t linkId, aLinkPacketFilter filter, void* ref) {
    aLinkPin link(linkId);
    return link ? sFifoGetFirst(*link->in, filter, ref) : nullptr;
}

aPacket* aLink_AwaitFirst(uint32_t linkId, aLinkPacketFilter filter, void* ref,
                          uint64_t timeoutMs) {
    const auto deadline = sFifoDeadline(timeoutMs);
    aLinkPin link(linkId);
    if (!link) return nullptr;
    const aPacketFifoWait how = sCallerWait(link.get());
    if (filter == nullptr || !link->running.load() || link->status.load() != kLinkStatusRunning)
        return nullptr;
    return sAwait(link.get(), filter, ref, deadline, how);
}

uint32_t aLink_DrainPackets(uint32_t linkId, aLinkPacketFilter filter, void* ref) {
    aLinkPin link(linkId);
    return link ? static_cast<uint32_t>(sFifoDrain(*link->in, filter, ref)) : 0;
}

aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet) {
    aLinkPin link(linkId);
    return link ? sSend(link.get(), packet) : aErr{aErrParam};
}

uint32_t aLink_PendingOutbound(uint32_t linkId) {
    aLinkPin link(linkId);
    return link ? static_cast<uint32_t>(sFifoLength(*link->out)) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t linkId, aLinkPacketFilter filter, void* ref) {
    aLinkPin link(linkId);
    if (!link) return aErrParam;
    sSetUserFilter(link.get(), filter, ref);
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t linkId, bool enable) {
    aLinkPin link(linkId);
    if (!link) return aErrParam;
    link->pooled = enable ? 1 : 0;
    return aErrNone;
}

aErr aLink_ForceRoute(uint32_t linkId, uint8_t flag) {
    if (sLookupEntryByID(linkId) == nullptr) return aErrNotFound;
    aLinkPin link(linkId);
    if (!link) return aErrParam;
    return sForceRoute(link.get(), flag);
}

aErr aLink_Start(uint32_t linkId) {
    LINK_DEBUG(kDebugLink, " aLink_Start(%d)\n", linkId);
    aLinkPin link(linkId);
    if (!link) return aErrParam;
    aErr err = aErrParam;
    {
        std::lock_guard<std::mutex> control(link->control);
        if (!link->retired) err = sStart(link.get());
    }
    LINK_DEBUG(kDebugLink, " leaving aLink_Start(%d)==> error: %d\n", linkId, err);
    return err;
}

aErr aLink_Stop(aLink* link) {
    if (sValid(link) == nullptr) return aErrParam;
    LINK_DEBUG(kDebugLink, " aLink_Stop(%d)\n", link->id);
    aErr err;
    {
        std::lock_guard<std::mutex> control(link->control);
        err = sStop(link);
    }
    LINK_DEBUG(kDebugLink, " leaving aLink_Stop(%d)==>%d\n", link->id, err);
    return err;
}

aErr aLink_Sync(uint32_t linkId) {
    aLinkPin link(linkId);
    if (!link) return aErrParam;
    LINK_DEBUG(kDebugLink, " aLink_Sync(%d)\n", linkId);
    std::lock_guard<std::mutex> control(link->control);
    if (link->retired) return aErrParam;
    aLink* l = link.get();
    sSetStatus(l, kLinkStatusSyncing);
    // The input thread starts synchronising at its next byte or read: a read waiting for
    // input ends now.
    aStream_Interrupt(l->stream);
    const bool synced = sAwaitState(l, Clock::now() + kComeUpTime,
                                    [l] { return l->status.load() == kLinkStatusRunning; });
    // The surplus sync requests and their replies are of no use to anyone: the replies that
    // synchronisation left over are awaited, then everything queued either way is dropped.
    sFifoDrain(*l->out, sAcceptAll, nullptr);
    if (synced) {
        aPacketFifoWait how;
        how.epoch = &l->epoch;
        how.epochSeen = l->epoch.load();
        const auto until = Clock::now() + kSyncSettle;
        int64_t offered = -1;
        for (int left = kSyncSurplus; left > 0 && !l->retiring.load(); --left) {
            aPacket* reply = sFifoAwaitFirst(*l->in, sIsSyncReply, nullptr, until, how, &offered);
            if (reply == nullptr) break;
            aPacket_Destroy(&reply);
        }
    }
    sFifoDrain(*l->in, sAcceptAll, nullptr);
    return synced ? aErrNone : aErrNotReady;
}

aErr aLink_PacketDebug_SetLogSize(uint32_t linkId, int64_t size) {
    aLinkPin link(linkId);
    if (!link || size > aLINK_LOG_MAX_SIZE) return aErrParam;
    aMutex_Lock(link->logLock);
    const bool made = link->log.load() != nullptr;
    if (!made) link->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    aMutex_Unlock(link->logLock);
    return made ? aErr{aErrBusy} : aErr{aErrNone};
}

aErr aLink_PacketDebug_Enable(uint32_t linkId) {
    aLinkPin link(linkId);
    if (!link) return aErrParam;
    aErr err = aErrNone;
    aMutex_Lock(link->logLock);
    if (link->logSize.load() == 0) link->logSize = aLINK_LOG_DEFAULT_SIZE;
    aPacketLog* log = link->log.load();
    if (log == nullptr) {
        log = sLogCreate(link->logSize.load());
        link->log = log;
    }
    if (log != nullptr)
        log->enabled = 1;
    else
        err = aErrResource;
    aMutex_Unlock(link->logLock);
    return err;
}

aErr aLink_PacketDebug_Disable(uint32_t linkId) {
    aLinkPin link(linkId);
    if (!link) return aErrParam;
    aMutex_Lock(link->logLock);
    aPacketLog* log = link->log.load();
    if (log != nullptr) log->enabled = 0;
    aMutex_Unlock(link->logLock);
    return log != nullptr ? aErr{aErrNone} : aErr{aErrNotReady};
}

aErr aLink_PacketDebug_Write(uint32_t linkId, uint8_t direction, uint32_t length,
                             const uint8_t* bytes) {
    aLinkPin link(linkId);
    if (!link) return aErrParam;
    aMutex_Lock(link->logLock);
    aPacketLog* log = link->log.load();
    aErr err = aErrNotReady;
    // The record's length is one byte.
    if (log != nullptr && (length > 255 || (length > 0 && bytes == nullptr)))
        err = aErrParam;
    else if (log != nullptr)
        err = sLogAdd(log, direction, static_cast<uint8_t>(length), bytes);
    aMutex_Unlock(link->logLock);
    return err;
}

aErr aLink_PacketDebug_Read(uint32_t linkId, uint8_t* directionOut, uint32_t* sizeInOut,
                            uint8_t* buffer) {
    aLinkPin link(linkId);
    if (!link || sizeInOut == nullptr || (buffer == nullptr && *sizeInOut > 0)) return aErrParam;
    aMutex_Lock(link->logLock);
    aPacketLog* log = link->log.load();
    const aErr err =
        log != nullptr ? sLogTake(log, directionOut, sizeInOut, buffer) : aErr{aErrNotReady};
    aMutex_Unlock(link->logLock);
    return err;
}

} // extern "C"

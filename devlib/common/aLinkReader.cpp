/*
 * Who reads a link's stream: the input thread, or a caller awaiting a packet that reads for
 * itself while it holds the reader role (aLinkReaderPrivate.h states the rules).
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "aLinkReaderPrivate.h"

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using namespace vxlink;

namespace {

constexpr uint32_t kDebugLink = aDEBUG_LINK;

/* A read error pauses the input thread this long. */
constexpr milliseconds kIOErrorPause{100};
/* Synchronising: the sync requests are sent again after this long without a received byte.
 * A read that reports "not ready" does not by itself mean the line was quiet: a framing stream
 * answers so when what it read completed no frame. */
constexpr milliseconds kSyncQuiet{100};
/* What the input thread reads at most at once. */
constexpr size_t kReadSize = 2048;
/* Reads that answer "not ready" without waiting, this many in a row, make the input thread nap
 * between reads, so that a stream that cannot wait does not spin a processor. The naps grow
 * from the first to the longest; a frame written, whose reply is on its way, or a stop ends
 * one. */
constexpr int kQuickReads = 64;
constexpr microseconds kQuickRead{500};
constexpr microseconds kFirstNap{50};
constexpr microseconds kLongestNap{aSTREAM_INPUT_WAIT_MS * 1000};
/* A caller reads the stream for itself only from a stream whose reads end this soon, so that
 * it notices a stop, or its deadline, in time. */
constexpr uint32_t kCallerReadWaitMs = aSTREAM_INPUT_WAIT_MS;
/* The input thread takes the reader role back once callers have left it alone this long, so
 * that back-to-back round trips keep reading for themselves; it looks this often while a
 * caller holds it. */
constexpr microseconds kRoleHysteresis{2000};

enum : uint8_t { kRoleNone, kRoleInput, kRoleCaller };

/* Whether callers of a new link may read the stream for themselves: yes, unless the environment
 * says that the input thread alone reads ("input"). */
bool sReaderRoleWanted() {
    const char* reader = std::getenv("VORLIXANE_LINK_READER");
    return reader == nullptr || std::strcmp(reader, "input") != 0;
}

/* Sleeps up to the pause, returning early when the link stops. */
void sPauseWhileRunning(aLink* link, milliseconds pause) {
    const auto until = Clock::now() + pause;
    while (link->running.load() && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
}

/* Naps between reads of a stream that answers at once; a frame written since `writtenSeen`
 * was read, or a stop, ends the nap. The input thread and a caller that reads may nap at once. */
void sNap(aLink* link, uint32_t writtenSeen, microseconds length) {
    std::unique_lock<std::mutex> lock(link->napLock);
    link->napping.fetch_add(1);
    link->nap.wait_for(
        lock, length, [&] { return link->written.load() != writtenSeen || !link->running.load(); });
    link->napping.fetch_sub(1);
}

/* One read by the holder of the reader role, every byte through the framing. A damaged frame
 * that a framing stream has cut out already is dropped and counted: nothing else is lost. */
aErr sReadInput(aLink* link, uint8_t* buffer, size_t size, size_t* got) {
    const aErr err = aStream_ReadAvailable(link->stream, buffer, size, got);
    if (*got > 0) {
        link->lastInput = Clock::now();
        sInputBytes(link, buffer, *got);
    }
    if (err != aErrPacket) return err;
    ++link->droppedFrames;
    LINK_DEBUG(kDebugLink, " sInPipeProcess(%d) dropped a damaged frame, %u so far\n", link->id,
               link->droppedFrames);
    aPacket_Reset(link->current);
    return aErrNone;
}

void sReadError(aLink* link, aErr err) {
    LINK_DEBUG(kDebugLink, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n", link->id, err);
    sSetStatus(link, kLinkStatusIOError);
}

/* The pace of reads of a stream that answers "not ready" without waiting: a yield between the
 * first quick ones, then naps that grow from the first to the longest. */
struct ReadPace {
    int quickReads = 0;
    microseconds nap = kFirstNap;

    void reset() {
        quickReads = 0;
        nap = kFirstNap;
    }
    /* After a read that ended "not ready": true when the reader is to nap. */
    bool napNow(Clock::time_point before, size_t got) {
        if (got > 0 || Clock::now() - before >= kQuickRead) {
            reset();
            return false;
        }
        if (++quickReads >= kQuickReads) return true;
        // Whoever is to answer may need this processor.
        std::this_thread::yield();
        return false;
    }
    void napFor(aLink* link, uint32_t writtenSeen) {
        sNap(link, writtenSeen, nap);
        nap = std::min(nap * 2, kLongestNap);
    }
};

/* How the reader role is let go: after a caller's read or for a caller that wants it (the input
 * thread keeps off for the hysteresis), for a nap of the input thread, or to the input thread at
 * once (the link has left its running state). */
enum class Release { Hysteresis, Quietly, ToInput };

/* Lets the reader role go; the callers that want it look again. */
void sReleaseRole(aLink* link, Release how) {
    bool wanted = false;
    {
        std::lock_guard<std::mutex> lock(link->roleLock);
        if (how == Release::Hysteresis) link->roleReleased = Clock::now();
        link->roleHolder = kRoleNone;
        link->roleWanted = 0;
        if (link->roleWanting > 0) {
            link->roleFreed.fetch_add(1);
            wanted = true;
        }
        if (how == Release::ToInput || link->roleClosed) link->roleChanged.notify_all();
    }
    if (wanted) sFifoWake(*link->in);
}

/* The input thread's wait for the reader role: it comes back once no caller wants it or has held
 * it for the hysteresis, or at once when the link is not in its running state (synchronisation
 * and error handling are the input thread's). False when the link stops. */
bool sInputTakeRole(aLink* link) {
    std::unique_lock<std::mutex> lock(link->roleLock);
    for (;;) {
        if (!link->running.load() || link->roleClosed) return false;
        if (link->roleHolder != kRoleNone) {
            link->roleChanged.wait_for(lock, kRoleHysteresis);
            continue;
        }
        const auto back = link->roleReleased + kRoleHysteresis;
        if (link->status.load() != kLinkStatusRunning || link->errorPause.load() ||
            (link->roleWanting == 0 && Clock::now() >= back)) {
            link->roleHolder = kRoleInput;
            link->roleWanted = 0;
            return true;
        }
        // A caller woken to take the role is on its way.
        link->roleChanged.wait_until(lock, std::max(back, Clock::now() + kRoleHysteresis / 4));
    }
}

/* ---- callers that read for themselves ----------------------------------------------------- */

bool sEnded(const aPacketFifoWait& how) {
    return how.epoch->load() != how.epochSeen;
}

enum class Role { Taken, Busy, NotForCallers };

/* A caller's attempt at the reader role. Busy: another holds it, and the caller is counted
 * among those that want it (*wanting) until it takes the role or stops wanting it; while any
 * caller wants it, the input thread does not take it back. *freedSeen is the hand-over count
 * the caller saw. */
Role sCallerTakeRole(aLink* link, const aPacketFifoWait& how, Clock::time_point deadline,
                     bool* wanting, uint32_t* freedSeen) {
    const bool mayRead = link->callersRead.load() && link->running.load() &&
                         link->status.load() == kLinkStatusRunning && !sEnded(how) &&
                         deadline - Clock::now() >= milliseconds(kCallerReadWaitMs);
    if (!mayRead && !*wanting) return Role::NotForCallers;
    std::lock_guard<std::mutex> lock(link->roleLock);
    Role role = Role::Busy;
    if (!mayRead || link->roleClosed) {
        role = Role::NotForCallers;
    } else if (link->roleHolder == kRoleNone) {
        link->roleHolder = kRoleCaller;
        role = Role::Taken;
    }
    if (role == Role::Busy) {
        if (link->roleHolder == kRoleInput) link->roleWanted = 1;
        if (!*wanting) ++link->roleWanting;
        *freedSeen = link->roleFreed.load();
    } else if (*wanting) {
        --link->roleWanting;
    }
    *wanting = role == Role::Busy;
    return role;
}

void sStopWanting(aLink* link) {
    std::lock_guard<std::mutex> lock(link->roleLock);
    --link->roleWanting;
}

/* Reads the stream for a caller that holds the reader role, every byte through the same
 * framing as the input thread's, until the filter accepts a packet that has been put. Ends
 * (null) when the link leaves its running state (the input thread synchronises and handles
 * errors), stops or is reset, or when the deadline leaves no time for another read. */
aPacket* sReadForCaller(aLink* link, aLinkPacketFilter filter, void* ref, int64_t* offered,
                        Clock::time_point deadline, const aPacketFifoWait& how) {
    uint8_t buffer[kReadSize];
    ReadPace pace;
    while (link->running.load() && link->status.load() == kLinkStatusRunning && !sEnded(how)) {
        // First what the last holder of the role put before it let the role go, then what
        // this caller's own read put.
        if (aPacket* packet = sFifoTakeFirstNew(*link->in, filter, ref, offered)) return packet;
        const auto before = Clock::now();
        if (deadline - before < milliseconds(kCallerReadWaitMs)) break;
        const uint32_t writtenSeen = link->written.load();
        size_t got = 0;
        const aErr err = sReadInput(link, buffer, sizeof buffer, &got);
        if (got > 0) pace.reset();
        if (err == aErrNone) continue;
        if (err == aErrNotReady) {
            if (pace.napNow(before, got)) pace.napFor(link, writtenSeen);
            continue;
        }
        // The input thread pauses, then synchronises, as after an error of its own.
        sReadError(link, err);
        link->errorPause = 1;
    }
    return nullptr;
}

} // namespace

namespace vxlink {

void sInitRole(aLink* link) {
    link->roleHolder = kRoleNone;
    link->roleClosed = true;
    link->readerRole = sReaderRoleWanted();
}

void sOpenRole(aLink* link) {
    link->callersRead =
        link->readerRole && aStream_ReadWait(link->stream) <= kCallerReadWaitMs ? 1 : 0;
    {
        // The input thread holds the reader role from its start.
        std::lock_guard<std::mutex> lock(link->roleLock);
        link->roleClosed = false;
        link->roleHolder = kRoleInput;
        link->roleWanted = 0;
        link->errorPause = 0;
    }
}

void sEndNap(aLink* link) {
    std::lock_guard<std::mutex> lock(link->napLock);
    link->nap.notify_all();
}

/* The input thread's reading: one block read at a time, each byte through the framing. */
void* sInPipeProcess(void* arg) {
    aLink* link = static_cast<aLink*>(arg);
    link->inStarted = 1;
    link->syncState = kSyncStateSynced;
    sSetStatus(link, kLinkStatusRunning);
    link->lastInput = Clock::now();
    uint8_t buffer[kReadSize];
    ReadPace pace;
    uint32_t writtenBefore = link->written.load();
    bool holding = true; // the start hands the role to this thread
    while (link->running.load()) {
        if (holding && link->roleWanted.load()) {
            // A caller waits to read for itself.
            sReleaseRole(link, Release::Hysteresis);
            holding = false;
        }
        if (!holding) {
            if (!sInputTakeRole(link)) continue;
            holding = true;
            // A caller met a read error: pause as after one of this thread's own.
            if (link->errorPause.exchange(0)) sPauseWhileRunning(link, kIOErrorPause);
        }
        // A frame written since the last read asks for a reply: read eagerly again.
        const uint32_t writtenSeen = link->written.load();
        if (writtenSeen != writtenBefore) {
            writtenBefore = writtenSeen;
            pace.reset();
        }
        const auto before = Clock::now();
        size_t got = 0;
        const aErr err = sReadInput(link, buffer, sizeof buffer, &got);
        if (got > 0) pace.reset();
        if (err == aErrNone) continue;
        if (err == aErrNotReady) {
            const auto now = Clock::now();
            const uint32_t status = link->status.load();
            if (status == kLinkStatusIOError ||
                (status == kLinkStatusSyncing &&
                 (link->syncState == kSyncStateSynced || link->syncState == kSyncStateStart ||
                  now - link->lastInput >= kSyncQuiet))) {
                LINK_DEBUG(kDebugLink, " sInPipeProcess(%d) -- syncing\n", link->id);
                sStartSync(link);
            }
            if (pace.napNow(before, got)) {
                // Nothing is read meanwhile: a caller may read for itself at once.
                sReleaseRole(link, Release::Quietly);
                holding = false;
                pace.napFor(link, writtenSeen);
            }
            continue;
        }
        sReadError(link, err);
        sPauseWhileRunning(link, kIOErrorPause);
    }
    if (holding) sReleaseRole(link, Release::Quietly);
    LINK_DEBUG(kDebugLink, " sInPipeProcess(%d) terminating\n", link->id);
    return nullptr;
}

/* A caller's wait for the first packet the filter accepts: it reads the stream itself while it
 * holds the reader role, and otherwise waits for what the holder puts, taking the role when it
 * is let go. Packets are offered to the filter once each, oldest first. */
aPacket* sAwait(aLink* link, aLinkPacketFilter filter, void* ref, Clock::time_point deadline,
                const aPacketFifoWait& how) {
    int64_t offered = -1;
    bool wanting = false;
    aPacket* packet = nullptr;
    for (;;) {
        packet = sFifoTakeFirstNew(*link->in, filter, ref, &offered);
        if (packet != nullptr) break;
        uint32_t freedSeen = 0;
        const Role role = sCallerTakeRole(link, how, deadline, &wanting, &freedSeen);
        if (role == Role::Taken) {
            packet = sReadForCaller(link, filter, ref, &offered, deadline, how);
            sReleaseRole(link, link->status.load() == kLinkStatusRunning ? Release::Hysteresis
                                                                         : Release::ToInput);
            if (packet != nullptr) break;
        }
        aPacketFifoWait wait = how;
        if (role == Role::Busy) {
            wait.also = &link->roleFreed;
            wait.alsoSeen = freedSeen;
        }
        packet = sFifoAwaitFirst(*link->in, filter, ref, deadline, wait, &offered);
        if (packet != nullptr || role != Role::Busy || sEnded(how) || Clock::now() >= deadline)
            break;
    }
    if (wanting) sStopWanting(link);
    return packet;
}

/* Nobody takes the reader role from here on; the input thread stops waiting for it. */
void sCloseRole(aLink* link) {
    std::lock_guard<std::mutex> lock(link->roleLock);
    link->roleClosed = true;
    link->roleChanged.notify_all();
}

/* Until a caller that reads for itself has let the reader role go; the input thread has been
 * joined, so a role it still holds was given to a thread that never ran. */
void sAwaitRoleFree(aLink* link) {
    std::unique_lock<std::mutex> lock(link->roleLock);
    if (link->roleHolder == kRoleInput) link->roleHolder = kRoleNone;
    link->roleChanged.wait(lock, [link] { return link->roleHolder == kRoleNone; });
}

} // namespace vxlink

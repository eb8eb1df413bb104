#include "packetfifo.h"

#include "packetfifoPrivate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct aPacketDeleter {
    void operator()(aPacket* packet) const noexcept { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

class SerialPacket {
public:
    SerialPacket(int64_t id, PacketPtr packet) : mId(id), mPacket(std::move(packet)) {}
    SerialPacket(SerialPacket&&) noexcept = default;
    SerialPacket& operator=(SerialPacket&&) noexcept = default;
    SerialPacket(const SerialPacket&) = delete;
    SerialPacket& operator=(const SerialPacket&) = delete;

    int64_t getId() const { return mId; }
    const aPacket* getPacket() const { return mPacket.get(); }
    aPacket* releasePacket() { return mPacket.release(); }

private:
    int64_t mId;
    PacketPtr mPacket;
};

} // namespace

struct packetFifo {
    using Entries = std::deque<SerialPacket>;

    Entries packets; // oldest first; ids strictly increase front to back
    std::condition_variable signal;
    std::mutex mutex;
    std::atomic<bool> active{true};
    // Ids held lie in [windowStart, nextId); both change only under mutex.
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};
    // Threads asleep on `signal` or about to be, counted under mutex: a put that nobody waits
    // for skips the notification.
    std::atomic<uint32_t> sleepers{0};

    void syncWindow() { windowStart = packets.empty() ? nextId.load() : packets.front().getId(); }

    void clearAndSyncWindow() {
        packets.clear();
        syncWindow();
    }

    void eraseAndSyncWindow(Entries::iterator first, Entries::iterator last) {
        packets.erase(first, last);
        syncWindow();
    }

    void eraseAndSyncWindow(Entries::iterator entry) { eraseAndSyncWindow(entry, entry + 1); }
};

namespace {

using FifoRef = std::shared_ptr<packetFifo>;

std::atomic<uint64_t> gpSequentialId{1};
std::mutex gpPacketFifoDictionaryMutex;

// Never destroyed: link threads may still reach it while the process exits.
std::map<aPacketFifo, FifoRef>& gpPacketFifoDictionary() {
    static auto* dictionary = new std::map<aPacketFifo, FifoRef>();
    return *dictionary;
}

FifoRef sGetFifo(aPacketFifo handle) {
    std::lock_guard lock(gpPacketFifoDictionaryMutex);
    auto& dictionary = gpPacketFifoDictionary();
    auto found = dictionary.find(handle);
    return found == dictionary.end() ? nullptr : found->second;
}

FifoRef sExtractFifo(aPacketFifo handle) {
    std::lock_guard lock(gpPacketFifoDictionaryMutex);
    auto& dictionary = gpPacketFifoDictionary();
    auto found = dictionary.find(handle);
    if (found == dictionary.end()) return nullptr;
    FifoRef fifo = std::move(found->second);
    dictionary.erase(found);
    return fifo;
}

// Hands the entry's packet to the caller and drops the entry. The record was
// copied in by the put, so nobody else holds it.
aPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::Entries::iterator entry) {
    aPacket* packet = entry->releasePacket();
    fifo.eraseAndSyncWindow(entry);
    return packet;
}

bool sInterrupted(const aPacketFifoWait& how) {
    return (how.epoch != nullptr && how.epoch->load(std::memory_order_acquire) != how.epochSeen) ||
           (how.also != nullptr && how.also->load(std::memory_order_acquire) != how.alsoSeen);
}

inline void sCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches, without the lock, for a packet newer than `seen`, the FIFO's destruction or the
// wait's interruption, for at most how.spin. Another thread runnable on this processor (the
// link's reader, say, that is about to deliver) is let run now and then.
void sSpin(const packetFifo& fifo, int64_t seen, const aPacketFifoWait& how) {
    if (how.spin <= std::chrono::nanoseconds::zero()) return;
    const auto until = Clock::now() + how.spin;
    for (unsigned turn = 1;; ++turn) {
        if (fifo.nextId.load(std::memory_order_acquire) != seen || !fifo.active.load() ||
            sInterrupted(how))
            return;
        if (turn % 16 == 0) {
            if (Clock::now() >= until) return;
            std::this_thread::yield();
        } else {
            sCpuRelax();
        }
    }
}

// Waits under the lock until the test holds, the deadline passes, the FIFO is destroyed or
// the wait is interrupted, after an optional spin; true when the test held.
template <class Test>
bool sWaitFor(packetFifo& fifo, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
              const aPacketFifoWait& how, Test test) {
    if (test()) return true;
    if (!fifo.active || sInterrupted(how)) return false;
    if (how.spin > std::chrono::nanoseconds::zero() && Clock::now() < deadline) {
        const int64_t seen = fifo.nextId;
        lock.unlock();
        sSpin(fifo, seen, how);
        lock.lock();
    }
    bool held = false;
    fifo.sleepers.fetch_add(1);
    fifo.signal.wait_until(lock, deadline, [&] {
        held = test();
        return held || !fifo.active || sInterrupted(how);
    });
    fifo.sleepers.fetch_sub(1);
    return held;
}

// Offers each entry newer than lastOffered to the filter, oldest first, until
// one is accepted. Entries already offered are passed over by a binary search
// on their ids, so a waiter woken by every put only looks at what is new, however
// many rejected packets are held.
bool sOfferNew(packetFifo& fifo, aPacketFifoFilter filter, void* ref, int64_t& lastOffered,
               packetFifo::Entries::iterator* accepted) {
    auto entry =
        std::partition_point(fifo.packets.begin(), fifo.packets.end(),
                             [&](const SerialPacket& p) { return p.getId() <= lastOffered; });
    for (; entry != fifo.packets.end(); ++entry) {
        lastOffered = entry->getId();
        if (filter(entry->getPacket(), ref)) {
            *accepted = entry;
            return true;
        }
    }
    return false;
}

} // namespace

/* ---- the FIFO object ------------------------------------------------------------------------ */

aPacketFifoRef sFifoLookup(aPacketFifo handle) {
    try {
        return sGetFifo(handle);
    } catch (...) {
        return nullptr;
    }
}

aPacketFifoClock::time_point sFifoDeadline(uint64_t timeoutMs) {
    // Far beyond any real wait.
    constexpr uint64_t kLongestWaitMs = 100ull * 365 * 24 * 3600 * 1000;
    return Clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kLongestWaitMs));
}

aErr sFifoPut(packetFifo& fifo, const aPacket* packet) {
    try {
        if (!aVALIDPACKET(packet)) return aErrParam;
        {
            std::lock_guard lock(fifo.mutex);
            // Destroyed: the handle is gone, as for an unknown one.
            if (!fifo.active) return aErrParam;
            const int64_t id = fifo.nextId;
            PacketPtr copy(aPacket_Copy(packet));
            fifo.nextId = id + 1;
            if (!copy) return aErrParam;
            try {
                fifo.packets.emplace_back(id, std::move(copy));
            } catch (...) {
                return aErrResource;
            }
            fifo.syncWindow();
            if (fifo.packets.size() > aPACKETFIFO_CAPACITY) {
                fifo.clearAndSyncWindow();
                return aErrNone;
            }
        }
        // A waiter counted itself under the lock before it tested for the packet.
        if (fifo.sleepers.load() != 0) fifo.signal.notify_all();
        return aErrNone;
    } catch (...) {
        return aErrResource;
    }
}

aPacket* sFifoGet(packetFifo& fifo) {
    try {
        std::lock_guard lock(fifo.mutex);
        if (fifo.packets.empty()) return nullptr;
        return _stealPacketFromFifo(fifo, fifo.packets.begin());
    } catch (...) {
        return nullptr;
    }
}

aPacket* sFifoGetFirst(packetFifo& fifo, aPacketFifoFilter filter, void* ref) {
    try {
        if (!filter) return nullptr;
        std::lock_guard lock(fifo.mutex);
        for (auto entry = fifo.packets.begin(); entry != fifo.packets.end(); ++entry)
            if (filter(entry->getPacket(), ref)) return _stealPacketFromFifo(fifo, entry);
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool sFifoEmpty(const packetFifo& fifo) {
    // The window [windowStart, nextId) is empty exactly when no packet is held.
    return fifo.windowStart.load() == fifo.nextId.load();
}

size_t sFifoLength(packetFifo& fifo) {
    try {
        std::lock_guard lock(fifo.mutex);
        return fifo.packets.size();
    } catch (...) {
        return 0;
    }
}

size_t sFifoDrain(packetFifo& fifo, aPacketFifoFilter filter, void* ref) {
    try {
        if (!filter) return 0;
        std::lock_guard lock(fifo.mutex);
        auto& packets = fifo.packets;
        // Ask the filter about every entry before moving any, so a filter that
        // throws leaves the FIFO as it was.
        std::vector<bool> drop(packets.size());
        for (size_t i = 0; i < packets.size(); ++i)
            drop[i] = filter(packets[i].getPacket(), ref);
        size_t kept = 0;
        for (size_t i = 0; i < packets.size(); ++i)
            if (!drop[i]) {
                if (kept != i) packets[kept] = std::move(packets[i]);
                ++kept;
            }
        const size_t removed = packets.size() - kept;
        fifo.eraseAndSyncWindow(packets.begin() + static_cast<ptrdiff_t>(kept), packets.end());
        return removed;
    } catch (...) {
        return 0;
    }
}

aPacket* sFifoAwait(packetFifo& fifo, aPacketFifoClock::time_point deadline,
                    const aPacketFifoWait& how) {
    try {
        std::unique_lock lock(fifo.mutex);
        if (!sWaitFor(fifo, lock, deadline, how, [&] { return !fifo.packets.empty(); }))
            return nullptr;
        return _stealPacketFromFifo(fifo, fifo.packets.begin());
    } catch (...) {
        return nullptr;
    }
}

aPacket* sFifoAwaitFirst(packetFifo& fifo, aPacketFifoFilter filter, void* ref,
                         aPacketFifoClock::time_point deadline, const aPacketFifoWait& how,
                         int64_t* offered) {
    try {
        if (!filter) return nullptr;
        std::unique_lock lock(fifo.mutex);
        int64_t lastOffered = std::max<int64_t>(fifo.windowStart - 1, offered ? *offered : -1);
        packetFifo::Entries::iterator accepted;
        const bool found = sWaitFor(fifo, lock, deadline, how, [&] {
            return sOfferNew(fifo, filter, ref, lastOffered, &accepted);
        });
        if (offered != nullptr) *offered = lastOffered;
        if (!found) return nullptr;
        return _stealPacketFromFifo(fifo, accepted);
    } catch (...) {
        return nullptr;
    }
}

aPacket* sFifoTakeFirstNew(packetFifo& fifo, aPacketFifoFilter filter, void* ref,
                           int64_t* offered) {
    try {
        if (!filter || offered == nullptr) return nullptr;
        // Nothing put since the filter last looked: no lock needed to know that.
        if (fifo.nextId.load(std::memory_order_acquire) - 1 <= *offered) return nullptr;
        std::lock_guard lock(fifo.mutex);
        int64_t lastOffered = std::max<int64_t>(fifo.windowStart - 1, *offered);
        packetFifo::Entries::iterator accepted;
        const bool found = sOfferNew(fifo, filter, ref, lastOffered, &accepted);
        *offered = lastOffered;
        return found ? _stealPacketFromFifo(fifo, accepted) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool sFifoWaitNotEmpty(packetFifo& fifo, aPacketFifoClock::time_point deadline,
                       const aPacketFifoWait& how) {
    try {
        std::unique_lock lock(fifo.mutex);
        return sWaitFor(fifo, lock, deadline, how, [&] { return !fifo.packets.empty(); });
    } catch (...) {
        return false;
    }
}

void sFifoWake(packetFifo& fifo) {
    {
        // Taken so that a waiter between its test and its sleep cannot miss the wake-up.
        std::lock_guard lock(fifo.mutex);
    }
    fifo.signal.notify_all();
}

/* ---- handles -------------------------------------------------------------------------------- */

extern "C" {

aPacketFifo aPacketFifo_Create(void) {
    try {
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard lock(gpPacketFifoDictionaryMutex);
        auto& dictionary = gpPacketFifoDictionary();
        // 0 is never a handle, and after a wrap-around a handle still in use is passed over.
        for (;;) {
            const aPacketFifo handle = gpSequentialId++;
            if (handle != 0 && dictionary.try_emplace(handle, fifo).second) return handle;
        }
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifo* handle) {
    if (!handle) return aErrParam;
    try {
        FifoRef fifo = sExtractFifo(*handle);
        if (!fifo) return aErrNotFound;
        {
            std::lock_guard lock(fifo->mutex);
            fifo->clearAndSyncWindow();
            fifo->active = false;
        }
        fifo->signal.notify_all();
        *handle = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(aPacketFifo handle) {
    FifoRef fifo = sFifoLookup(handle);
    return fifo ? sFifoLength(*fifo) : 0;
}

aErr aPacketFifo_Put(aPacketFifo handle, const aPacket* packet) {
    FifoRef fifo = sFifoLookup(handle);
    return fifo ? sFifoPut(*fifo, packet) : aErr{aErrParam};
}

aPacket* aPacketFifo_Get(aPacketFifo handle) {
    FifoRef fifo = sFifoLookup(handle);
    return fifo ? sFifoGet(*fifo) : nullptr;
}

aPacket* aPacketFifo_Await(aPacketFifo handle, uint64_t timeoutMs) {
    const auto deadline = sFifoDeadline(timeoutMs);
    FifoRef fifo = sFifoLookup(handle);
    return fifo ? sFifoAwait(*fifo, deadline) : nullptr;
}

aPacket* aPacketFifo_GetFirst(aPacketFifo handle, aPacketFifoFilter filter, void* ref) {
    FifoRef fifo = sFifoLookup(handle);
    return fifo ? sFifoGetFirst(*fifo, filter, ref) : nullptr;
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifo handle, aPacketFifoFilter filter, void* ref,
                                uint64_t timeoutMs) {
    const auto deadline = sFifoDeadline(timeoutMs);
    FifoRef fifo = sFifoLookup(handle);
    return fifo ? sFifoAwaitFirst(*fifo, filter, ref, deadline) : nullptr;
}

size_t aPacketFifo_DrainPackets(aPacketFifo handle, aPacketFifoFilter filter, void* ref) {
    FifoRef fifo = sFifoLookup(handle);
    return fifo ? sFifoDrain(*fifo, filter, ref) : 0;
}

} // extern "C"

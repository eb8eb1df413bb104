/*
 * A bounded ring for exactly one producer thread and one consumer thread, without locks: the
 * link's reader hands stream callbacks to the callback worker through it, and must never wait.
 *
 *     LocklessQueue_SPSC<Job> ring(500);     // holds at most 499
 *     ring.push(std::move(job));             // producer: false when full (job is left alone)
 *     Job out;
 *     while (ring.pop(out)) run(out);        // consumer
 *
 * Each index is written by one side only: writeIndex (the slot last written) by the producer,
 * readIndex (the slot last read) by the consumer. The producer never writes the slot at
 * readIndex, so one slot always stays unused and the element being taken out cannot be
 * overwritten meanwhile.
 *
 * A consumer that has nothing to do blocks in a ConsumerWake rather than polling, and the
 * producer calls notify() after each push:
 *
 *     wake.wait([&] { return !ring.empty() || stopping; });   // consumer
 *     ring.push(std::move(job)); wake.notify();               // producer
 */
#ifndef VORLIXANE_CPP_LOCKLESSQUEUEPRIVATE_H
#define VORLIXANE_CPP_LOCKLESSQUEUEPRIVATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace Quenlo {

template <typename T> class LocklessQueue_SPSC {
public:
    /* capacity slots, at least 2; capacity - 1 elements fit. */
    explicit LocklessQueue_SPSC(uint16_t slots)
        : storage(std::make_unique<T[]>(slots < 2 ? 2 : slots)), capacity(slots < 2 ? 2 : slots) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    /* Producer only. Moves v in and publishes it; false (v untouched) when full. */
    bool push(T&& v) {
        const uint16_t w = writeIndex.load();
        const uint16_t n = _increment(w);
        if (n == readIndex.load()) return false;
        storage[n] = std::move(v);
        writeIndex.store(n);
        return true;
    }

    /* Consumer only. Moves the oldest element out; false when empty. The slot is left
     * moved-from, so nothing it held outlives its turn. */
    bool pop(T& out) {
        const uint16_t r = readIndex.load();
        if (r == writeIndex.load()) return false;
        const uint16_t n = _increment(r);
        readIndex.store(n);
        out = std::move(storage[n]);
        return true;
    }

    /* Either side; a snapshot that may be stale by the time it is read. */
    bool empty() const { return readIndex.load() == writeIndex.load(); }
    uint16_t slots() const { return capacity; }

private:
    uint16_t _increment(uint16_t i) const {
        return static_cast<uint16_t>(i + 1 < capacity ? i + 1 : 0);
    }

    std::unique_ptr<T[]> storage;
    uint16_t capacity;
    // Apart, so that the two sides do not share a cache line.
    alignas(64) std::atomic<uint16_t> writeIndex{0};
    alignas(64) std::atomic<uint16_t> readIndex{0};
};

/* Puts one consumer to sleep until there is work, without a lost wake-up, and keeps the
 * producer's side cheap: notify() is a single atomic load unless the consumer has announced
 * that it sleeps, so a producer feeding an awake consumer makes no system call.
 *
 * The consumer announces itself, then looks at the work once more before it blocks; the
 * producer publishes its work, then looks at the announcement. Both are sequentially
 * consistent, so at least one of them sees the other: either the consumer finds the work, or
 * the producer finds it asleep and wakes it. Anything that changes what `ready` looks at (a
 * request to stop, say) must call notify() after the change. */
class ConsumerWake {
public:
    ConsumerWake() = default;
    ConsumerWake(const ConsumerWake&) = delete;
    ConsumerWake& operator=(const ConsumerWake&) = delete;

    /* Consumer only. Returns once `ready()` holds or notify() has been called. A short spin
     * first catches work that follows closely (a reader handing over the packets of one read).
     * A consumer whose last turn found a backlog (`behind`: work comes faster than it is woken)
     * then naps a few short spells before it announces itself: a steady flow is taken in
     * batches, without a system call of the producer and a wake-up of the consumer for each
     * element. */
    template <typename Ready> void wait(Ready ready, bool behind = false) {
        for (int i = 0; i < kSpins; ++i) {
            if (ready()) return;
            _relax();
        }
        for (int i = 0; behind && i < kNaps; ++i) {
            std::this_thread::sleep_for(kNap);
            if (ready()) return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        sleeping.store(true);
        if (ready()) {
            sleeping.store(false);
            return;
        }
        woken.wait(lock, [this] { return !sleeping.load(); });
    }

    /* Any thread, after publishing what the consumer waits for. */
    void notify() {
        if (!sleeping.load() || !sleeping.exchange(false)) return;
        // The consumer holds the mutex from its announcement until it blocks: taking it here
        // makes sure the notification cannot fall between its last look and its wait.
        { std::lock_guard<std::mutex> lock(mutex); }
        woken.notify_one();
    }

private:
    static constexpr int kSpins = 64;
    static constexpr int kNaps = 10;
    static constexpr std::chrono::microseconds kNap{100};
    static void _relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<bool> sleeping{false};
    std::mutex mutex;
    std::condition_variable woken;
};

} // namespace Quenlo

#endif

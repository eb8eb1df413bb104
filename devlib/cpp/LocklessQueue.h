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
 */
#ifndef VORLIXANE_CPP_LOCKLESSQUEUE_H
#define VORLIXANE_CPP_LOCKLESSQUEUE_H

#include <atomic>
#include <cstdint>
#include <memory>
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

} // namespace Quenlo

#endif

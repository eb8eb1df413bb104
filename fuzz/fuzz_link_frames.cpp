// The link engine's receiving side fed a whole byte stream: frames, sync replies, heartbeats and
// garbage, in reads of varying length. The input thread's own procedure runs on the fuzzer's
// thread over an in-memory stream whose end stops the link, so every input is one deterministic
// pass through the real engine. What the engine delivers, sends (sync requests, heartbeat replies;
// written at once, as nothing else is queued), logs, and is left holding must agree exactly with a
// plain model of the framing rules written here.
//
// Below 10,000 executions a second (about 3,000 a processor second): most fuzzed bytes break the
// framing, and each such byte makes the engine send six sync requests, each through its whole
// send path (frame, packet log, stream write) and read back from the log record by record, about
// 2.5 us an input byte under the sanitizers; inputs are kept to 1024 bytes for that.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "aLinkPrivate.h"

namespace {

// Frames back to back, as on the wire: every frame says its own length, so a run of them
// compares as one string of bytes.
using Frames = std::vector<uint8_t>;

// The user filter consumes every frame from this module: logged, never answered nor delivered.
constexpr uint8_t kTakenAddress = 0x7E;
// Bytes between two drains of the link's FIFOs: even six sync requests a byte stay far below
// what a FIFO holds.
constexpr size_t kDrainEvery = 64;

void require(bool condition) {
    if (!condition) std::abort();
}

// The receiving rules: frames of address (even, not 0), length (0 to 28) and data; any
// violation resynchronises, which sends six sync requests and waits for A 0 A 0; a heartbeat
// (two data bytes, the first 0) is answered with V + 2 instead of being delivered.
class Model {
public:
    Frames delivered, sent, logged;

    void Byte(uint8_t b) {
        if (syncing_) {
            SyncByte(b);
            return;
        }
        frame_.push_back(b);
        if (frame_[0] == 0 || (frame_[0] & 1) != 0 ||
            (frame_.size() == 2 && frame_[1] > aPACKET_MAX_DATA)) {
            StartSync();
            return;
        }
        if (frame_.size() >= 2 && frame_.size() == frame_[1] + 2u) Complete();
    }

    bool Syncing() const { return syncing_; }
    uint32_t SyncState() const { return state_; }
    const Frames& Partial() const { return frame_; }

private:
    void StartSync() {
        syncing_ = true;
        frame_.clear();
        for (int i = 0; i < aLINK_SYNC_REQUESTS; ++i) {
            sent.push_back(aLINK_SYNC_ADDRESS);
            sent.push_back(0);
        }
        state_ = kSyncStateByte1;
    }

    void SyncByte(uint8_t b) {
        switch (state_) {
        case kSyncStateByte1:
            if (b != 0 && (b & 1) == 0) {
                address_ = b;
                state_ = kSyncStateByte2;
            } else {
                StartSync();
            }
            break;
        case kSyncStateByte2:
            state_ = b == 0 ? kSyncStateByte3 : kSyncStateStart;
            break;
        case kSyncStateByte3:
            state_ = b == address_ ? kSyncStateByte4 : kSyncStateStart;
            break;
        case kSyncStateByte4:
            state_ = b == 0 ? kSyncStateSynced : kSyncStateStart;
            syncing_ = b != 0;
            break;
        default:
            StartSync();
            break;
        }
    }

    void Complete() {
        logged.insert(logged.end(), frame_.begin(), frame_.end());
        if (frame_[0] == kTakenAddress) {
        } else if (frame_[1] == 2 && frame_[2] == 0) {
            sent.insert(sent.end(), {frame_[0], 2, 0, static_cast<uint8_t>(frame_[3] + 2)});
        } else {
            delivered.insert(delivered.end(), frame_.begin(), frame_.end());
        }
        frame_.clear();
    }

    bool syncing_ = false;
    uint32_t state_ = kSyncStateSynced;
    uint8_t address_ = 0;
    Frames frame_; // the frame being received
};

// The in-memory stream and what the link handed out while it ran.
struct Feed {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t reads = 0;
    aLink* link = nullptr;
    uint32_t statusAtEnd = 0;
    // What one input made the link hand out; each input brings its own, so that nothing
    // allocated during a run outlives it (libFuzzer would take that for a leak and check).
    Frames* delivered = nullptr;
    Frames* sent = nullptr;
};

uint8_t Record(const aPacket* packet, void* ref) {
    auto* frames = static_cast<Frames*>(ref);
    frames->push_back(packet->address);
    frames->push_back(packet->dataSize);
    frames->insert(frames->end(), packet->data, packet->data + packet->dataSize);
    return 1;
}

// Takes every packet out in order, in one pass under the FIFO's lock.
void Drain(aPacketFifo fifo, Frames& into) {
    aPacketFifo_DrainPackets(fifo, Record, &into);
}

// Reads of these lengths in turn, so that frames arrive whole, several to a read, and cut at
// every place (whole frames take a faster path through the engine than cut ones).
constexpr size_t kReadLengths[] = {1, 7, 2, 30, 3, 64, 5, 13, 4, 31};

// One block of the input a call, never across a drain point. The end of the input stops the
// link; the read error that ends the pass sets no state the checks look at (the status is taken
// just before it).
aErr FeedRead(uint8_t* buffer, size_t size, size_t* got, void* ref) {
    auto* feed = static_cast<Feed*>(ref);
    *got = 0;
    if (feed->pos % kDrainEvery == 0) {
        Drain(feed->link->inbound, *feed->delivered);
        Drain(feed->link->outbound, *feed->sent);
    }
    if (feed->pos == feed->size) {
        feed->statusAtEnd = feed->link->status.load();
        feed->link->running = 0;
        return aErrIO;
    }
    const size_t n = std::min({size, feed->size - feed->pos,
                               kReadLengths[feed->reads++ % std::size(kReadLengths)],
                               kDrainEvery - feed->pos % kDrainEvery});
    std::memcpy(buffer, feed->data + feed->pos, n);
    feed->pos += n;
    *got = n;
    return aErrNone;
}

aErr FeedGet(uint8_t* byte, void* ref) {
    size_t got = 0;
    return FeedRead(byte, 1, &got, ref);
}

// What the engine writes: whole frames, one a write.
aErr FeedWrite(const uint8_t* data, size_t length, void* ref) {
    auto* feed = static_cast<Feed*>(ref);
    feed->sent->insert(feed->sent->end(), data, data + length);
    return aErrNone;
}

aErr FeedPut(const uint8_t* byte, void* ref) {
    return FeedWrite(byte, 1, ref);
}

uint8_t TakeFilter(const aPacket* packet, void*) {
    return packet->address == kTakenAddress;
}

struct Engine {
    Feed feed;
    uint32_t id = 0;
    aLink* link = nullptr;

    Engine() {
        // A registry entry of its own; the link is never started, its input procedure is
        // called directly.
        aLinkEntry* entry = sCreate(0xFFFFFFFFu, 0, INVALID);
        require(entry != nullptr);
        aStream* stream =
            aStream_CreateWithRead(FeedGet, FeedRead, FeedPut, FeedWrite, nullptr, &feed);
        require(stream != nullptr && aLink_Init(entry->id, stream) == entry->id);
        id = entry->id;
        link = entry->link;
        feed.link = link;
        require(aLink_InstallUserPacketFilter(id, TakeFilter, nullptr) == aErrNone);
        // Room for every frame of the longest input, so the log never drops a record.
        require(aLink_PacketDebug_SetLogSize(id, 1 << 20) == aErrNone);
        require(aLink_PacketDebug_Enable(id) == aErrNone);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Engine engine;
    if (size > 65536) return 0; // the log's room
    Feed& feed = engine.feed;
    feed.data = data;
    feed.size = size;
    feed.pos = 0;
    feed.reads = 0;
    // Room for the most each can get (six sync requests a byte), so that none grows byte by byte.
    const size_t mostSent = 2 * aLINK_SYNC_REQUESTS * (size + 1);
    Frames delivered, sent;
    delivered.reserve(size);
    sent.reserve(mostSent);
    feed.delivered = &delivered;
    feed.sent = &sent;
    aLink* link = engine.link;
    aPacket_Reset(link->current);
    link->running = 1;
    link->inProc(link);
    require(feed.pos == size);
    Drain(link->inbound, delivered);
    Drain(link->outbound, sent);
    Frames logged, loggedSent;
    logged.reserve(size);
    loggedSent.reserve(mostSent);
    for (;;) {
        uint8_t direction = 0, bytes[aPACKET_MAX_SERIALIZED];
        uint32_t length = sizeof bytes;
        const aErr err = aLink_PacketDebug_Read(engine.id, &direction, &length, bytes);
        if (err == aErrNotFound) break;
        require(err == aErrNone &&
                (direction == kPacketLogModuleToHost || direction == kPacketLogHostToModule));
        Frames& into = direction == kPacketLogModuleToHost ? logged : loggedSent;
        into.insert(into.end(), bytes, bytes + length);
    }

    Model model;
    model.delivered.reserve(size);
    model.logged.reserve(size);
    model.sent.reserve(mostSent);
    for (size_t i = 0; i < size; ++i)
        model.Byte(data[i]);
    require(delivered == model.delivered);
    require(sent == model.sent);
    require(logged == model.logged);
    require(loggedSent == model.sent);
    require(feed.statusAtEnd == (model.Syncing() ? kLinkStatusSyncing : kLinkStatusRunning));
    require(link->syncState == model.SyncState());
    const Frames& partial = model.Partial();
    const aPacket* current = link->current;
    require(current->count == partial.size());
    if (!partial.empty()) require(current->address == partial[0]);
    if (partial.size() >= 2) {
        require(current->dataSize == partial[1]);
        for (size_t i = 2; i < partial.size(); ++i)
            require(current->data[i - 2] == partial[i]);
    }
    return 0;
}

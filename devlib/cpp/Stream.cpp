/*
 * Streams: subscriptions through the module's stream entity, the table of subscriptions and
 * streamed values, the link engine's filter that takes the samples off the inbound queue, and
 * the worker that runs their callbacks.
 *
 * The reader thread (the filter) only looks the sample up and moves a copy onto a lock-free
 * ring; the worker pops and calls. The reader therefore never waits for user code: when the
 * worker falls 499 behind, further callbacks are dropped and counted. An idle worker sleeps
 * until the reader wakes it, so a burst finds it running after its first sample rather than
 * filling the ring while it sleeps.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "LinkPrivate.h"
#include "aLink.h"

namespace Quenlo::Vorlixane {

namespace {

constexpr uint8_t kAny = 0xFF;
constexpr uint8_t kStreamEntity = 93;
constexpr uint8_t kStreamEnable = 1; // also the get of whether the module streams
constexpr uint8_t kStreamDisable = 2;
constexpr auto kAwaitPoll = std::chrono::milliseconds(1);

/* The worker this thread runs, if any: a callback that unsubscribes must not wait for its own
 * thread. */
thread_local const Link::impl* tWorkerOf = nullptr;

/* The mask of wildcard set n + 1: bit 0 the index, bit 1 the option, bit 2 the command, bit 3
 * the subindex. The module is never a wildcard. */
uint64_t _getGenericStreamKeyMask(unsigned n) {
    const unsigned set = n + 1;
    uint64_t mask = 0;
    if (set & 1) mask |= 0xFFull;
    if (set & 2) mask |= 0xFF00ull;
    if (set & 4) mask |= 0xFF0000ull;
    if (set & 8) mask |= 0xFF00000000ull;
    return mask;
}

/* The data size of a sample of each type. */
bool _checkStreamSampleLength(uint8_t dataSize, STREAM_PACKET type) {
    switch (type) {
    case STREAM_PACKET_U8:
        return dataSize == 14;
    case STREAM_PACKET_U16:
    case STREAM_PACKET_SUBINDEX_U8:
        return dataSize == 15;
    case STREAM_PACKET_SUBINDEX_U16:
        return dataSize == 16;
    case STREAM_PACKET_U32:
        return dataSize == 17;
    case STREAM_PACKET_SUBINDEX_U32:
        return dataSize == 18;
    default:
        return false;
    }
}

int sShift(int element) {
    switch (element) {
    case STREAM_KEY_MODULE:
        return 24;
    case STREAM_KEY_CMD:
        return 16;
    case STREAM_KEY_OPTION:
        return 8;
    case STREAM_KEY_INDEX:
        return 0;
    case STREAM_KEY_SUBINDEX:
        return 32;
    default:
        return -1;
    }
}

/* A key with 255 in some element is a pattern: it can never hold a value. */
bool sIsPattern(uint64_t key) {
    for (int e = STREAM_KEY_MODULE; e <= STREAM_KEY_SUBINDEX; ++e)
        if (Link::getStreamKeyElement(key, e) == kAny) return true;
    return false;
}

bool sMatches(uint64_t key, const uint8_t pattern[5]) {
    for (int e = STREAM_KEY_MODULE; e <= STREAM_KEY_SUBINDEX; ++e)
        if (pattern[e] != kAny && Link::getStreamKeyElement(key, e) != pattern[e]) return false;
    return true;
}

std::vector<uint64_t> sKeysMatching(const std::map<uint64_t, StreamEntry>& table,
                                    const uint8_t pattern[5]) {
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : table)
        if (sMatches(key, pattern)) keys.push_back(key);
    return keys;
}

uint8_t sStreamFilter(const aPacket* packet, void* ref) {
    return static_cast<Link::impl*>(ref)->streamFilter(packet);
}

uint8_t sIsStreamPacket(const aPacket* packet, void*) {
    return Link::getStreamPacketType(packet, nullptr);
}

void sQueueCallback(void* link, const StreamEntry& entry, const aPacket* packet) {
    static_cast<Link::impl*>(link)->queueAsyncCallback(entry, packet);
}

} // namespace

// ---- keys and samples ----------------------------------------------------------------------

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 |
           uint64_t(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, int element) {
    const int shift = sShift(element);
    return shift < 0 ? 0 : static_cast<uint8_t>(key >> shift);
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
    STREAM_PACKET t = STREAM_PACKET_INVALID;
    if (isStreamPacket(packet)) {
        const uint8_t last = packet->data[packet->dataSize - 1];
        if (last != 0)
            t = STREAM_PACKET_BYTES; // a sequence number or the continue bit
        else if (packet->data[3] >= STREAM_PACKET_U8 &&
                 packet->data[3] <= STREAM_PACKET_SUBINDEX_U32)
            t = static_cast<STREAM_PACKET>(packet->data[3]);
    }
    if (type != nullptr) *type = t;
    return t != STREAM_PACKET_INVALID;
}

bool Link::isSubindexType(STREAM_PACKET type) {
    return type >= STREAM_PACKET_SUBINDEX_U8 && type <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const aPacket* packet) {
    STREAM_PACKET type = STREAM_PACKET_INVALID;
    return getStreamPacketType(packet, &type) && _checkStreamSampleLength(packet->dataSize, type);
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
    STREAM_PACKET type = STREAM_PACKET_INVALID;
    if (!getStreamPacketType(packet, &type)) return aErrPacket;
    if (type == STREAM_PACKET_BYTES) return aErrSize;
    if (!_checkStreamSampleLength(packet->dataSize, type)) return aErrPacket;
    const uint8_t* d = packet->data;
    // The subindex, when there is one, comes before the timestamp and shifts the rest by one.
    const bool indexed = isSubindexType(type);
    const uint8_t* at = d + (indexed ? 5 : 4);
    const uint64_t ts = uint64_t(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
    uint32_t v = 0;
    switch (type) {
    case STREAM_PACKET_U8:
    case STREAM_PACKET_SUBINDEX_U8:
        v = at[8];
        break;
    case STREAM_PACKET_U16:
    case STREAM_PACKET_SUBINDEX_U16:
        v = static_cast<uint16_t>(aUEI_RetrieveShort(at + 8));
        break;
    default:
        v = aUEI_RetrieveInt(at + 8);
        break;
    }
    if (timestamp != nullptr) *timestamp = ts;
    if (value != nullptr) *value = v;
    if (subindex != nullptr) *subindex = indexed ? d[4] : 0;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* upper, uint32_t* lower) {
    if (upper != nullptr) *upper = static_cast<uint32_t>(timestamp >> 32);
    if (lower != nullptr) *lower = static_cast<uint32_t>(timestamp);
}

// ---- the table -----------------------------------------------------------------------------

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    const uint8_t pattern[5] = {module, command, option, index, subindex};
    if (!lock) return sKeysMatching(mImpl->streams, pattern);
    std::lock_guard<std::mutex> guard(mImpl->streamMutex);
    return sKeysMatching(mImpl->streams, pattern);
}

bool Link::impl::eraseStreamEntries(uint8_t module, uint8_t command, uint8_t option,
                                    uint8_t index) {
    const uint8_t pattern[5] = {module, command, option, index, kAny};
    bool hadCallback = false;
    for (uint64_t key : sKeysMatching(streams, pattern)) {
        auto it = streams.find(key);
        if (it == streams.end()) continue;
        hadCallback |= it->second.callback != nullptr;
        if (!sIsPattern(key)) {
            auto owner = streams.find(it->second.registration);
            if (owner != streams.end() && owner->second.holders > 0) --owner->second.holders;
        }
        streams.erase(it);
    }
    return hadCallback;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    if (value == nullptr) return aErrParam;
    // 255 is the wildcard of registrations, which hold no value.
    if (command == kAny || option == kAny || index == kAny || subindex == kAny) return aErrNotFound;
    std::lock_guard<std::mutex> lock(mImpl->streamMutex);
    auto it = mImpl->streams.find(createStreamKey(module, command, option, index, subindex));
    if (it == mImpl->streams.end()) return aErrNotFound;
    *value = it->second.value;
    if (!it->second.fresh) return aErrStreamStale;
    it->second.fresh = false;
    return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, uint64_t capacity,
                           uint64_t* count) {
    if (!isConnected()) return aErrConnection;
    if (entries == nullptr || count == nullptr || capacity == 0) return aErrParam;
    const uint8_t pattern[5] = {module, command, option, index, subindex};
    std::lock_guard<std::mutex> lock(mImpl->streamMutex);
    *count = 0;
    for (uint64_t key : sKeysMatching(mImpl->streams, pattern)) {
        if (sIsPattern(key)) continue; // a registration, not a value
        if (*count == capacity) return aErrSize;
        entries[(*count)++] = StreamStatusEntry{key, mImpl->streams.find(key)->second.value};
    }
    return aErrNone;
}

uint64_t Link::getDroppedStreamCallbacks() const {
    return mImpl->callbacksDropped.load();
}

// ---- the filter ----------------------------------------------------------------------------

bool Link::linkStreamFilter(const aPacket* packet, void* link) {
    return link != nullptr && static_cast<Link*>(link)->mImpl->streamFilter(packet);
}

bool applyStreamPacket(std::map<uint64_t, StreamEntry>& table, const aPacket* p,
                       void (*matched)(void* ctx, const StreamEntry& entry, const aPacket* packet),
                       void* ctx) {
    STREAM_PACKET type = STREAM_PACKET_INVALID;
    if (!Link::getStreamPacketType(p, &type)) return false;
    const uint8_t subindex = Link::isSubindexType(type) ? p->data[4] : 0;
    const uint64_t key = Link::createStreamKey(p->address, p->data[0], p->data[1] & ueiOPTION_MASK,
                                               p->data[2] & ueiSPECIFIER_INDEX_MASK, subindex);
    uint32_t value = 0;
    const bool decodes = Link::getStreamSample(p, nullptr, &value, nullptr) == aErrNone;
    // A sample whose own key has a 255 in it (a subindex of 255, say) looks like a pattern:
    // it can hold no value, and two of the lookups below may name the same entry.
    const bool concrete = !sIsPattern(key);
    uint64_t looked[16];
    unsigned nLooked = 0;

    bool holder = false, registered = false;
    uint64_t first = 0; // the first registration matched
    auto it = table.find(key);
    if (it != table.end()) {
        matched(ctx, it->second, p);
        if (concrete) {
            holder = true;
            if (decodes) {
                it->second.value = value;
                it->second.fresh = true;
            }
        } else {
            registered = true;
            first = key;
        }
    }
    looked[nLooked++] = key;
    for (unsigned n = 0; n < 15; ++n) {
        const uint64_t pattern = key | _getGenericStreamKeyMask(n);
        if (!concrete) {
            bool seen = false;
            for (unsigned i = 0; i < nLooked && !seen; ++i)
                seen = looked[i] == pattern;
            if (seen) continue;
            looked[nLooked++] = pattern;
        }
        it = table.find(pattern);
        if (it == table.end()) continue;
        matched(ctx, it->second, p);
        if (!registered) first = pattern;
        registered = true;
    }
    if (!holder && registered && decodes && concrete) {
        // A module that streams ever new keys under a pattern must not grow the table without
        // end: the subscription holds so many values, and its callbacks go on.
        StreamEntry& owner = table.find(first)->second;
        if (owner.holders < Link::kStreamValuesPerSubscription) {
            ++owner.holders;
            table.emplace(key, StreamEntry{key, true, nullptr, nullptr, value, 0, first});
        }
    }
    return true;
}

bool Link::impl::streamFilter(const aPacket* p) {
    if (!getStreamPacketType(p, nullptr)) return false;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        applyStreamPacket(streams, p, sQueueCallback, this);
    }
    workerWake.notify();
    // While the filter is installed no stream packet reaches the inbound queue, matched or
    // not: a module that streams more than was asked would otherwise fill it.
    return true;
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback) return;
    asyncPacket job;
    job.callback = entry.callback;
    job.reference = entry.reference;
    job.packet = *packet;
    if (asyncQueue.push(std::move(job)))
        callbacksQueued.fetch_add(1);
    else
        callbacksDropped.fetch_add(1);
}

// ---- the worker ----------------------------------------------------------------------------

bool Link::impl::onWorkerThread() const {
    return tWorkerOf == this;
}

void Link::impl::asyncWork() {
    tWorkerOf = this;
    asyncPacket job;
    for (;;) {
        unsigned ran = 0;
        while (asyncQueue.pop(job)) {
            try {
                (*job.callback)(&job.packet, job.reference);
            } catch (...) {
                // A callback's failure is its own; the worker serves the others.
            }
            job.callback.reset();
            callbacksRun.fetch_add(1);
            ++ran;
            if (orphaned.load()) {
                finishOrphaned();
                return; // this record is gone
            }
        }
        if (workerStop.load()) {
            std::lock_guard<std::mutex> lock(streamControl);
            // A callback run above may have subscribed again.
            if (!workerStop.load()) continue;
            workerState = Worker::None;
            workerChanged.notify_all();
            return;
        }
        workerWake.wait([this] { return !asyncQueue.empty() || workerStop.load(); }, ran > 1);
    }
}

void Link::impl::finishOrphaned() {
    {
        std::lock_guard<std::mutex> control(streamControl);
        // Nobody is to wait for this thread: it is the one that ends the link.
        workerStop = true;
        workerState = Worker::None;
        workerChanged.notify_all();
    }
    if (worker.joinable()) worker.detach();
    tWorkerOf = nullptr;
    delete this; // releases the link: the filter goes first, then the link's use
}

void Link::impl::startWorkerLocked(std::unique_lock<std::mutex>& control) {
    if (workerState == Worker::Stopping) {
        if (onWorkerThread()) {
            // Unsubscribed and subscribed again from a callback: the worker goes on.
            workerStop = false;
            workerState = Worker::Running;
            workerChanged.notify_all();
            return;
        }
        workerChanged.wait(control, [this] { return workerState != Worker::Stopping; });
    }
    if (workerState == Worker::Running) return;
    if (worker.joinable()) worker.join(); // it has ended
    workerStop = false;
    worker = std::thread(&impl::asyncWork, this);
    workerState = Worker::Running;
}

void Link::impl::stopWorkerLocked(std::unique_lock<std::mutex>& control) {
    if (workerState == Worker::Running) {
        workerStop = true;
        workerState = Worker::Stopping;
        workerWake.notify();
    }
    // From a callback the worker ends once the callback returns; whoever starts the next one,
    // or the link's end, joins it.
    if (onWorkerThread()) return;
    workerChanged.wait(control, [this] { return workerState != Worker::Stopping; });
    if (workerState == Worker::None && worker.joinable()) worker.join();
}

void Link::impl::awaitQueuedCallbacks() {
    if (onWorkerThread()) return;
    const uint64_t queued = callbacksQueued.load();
    while (callbacksRun.load() < queued) {
        {
            std::lock_guard<std::mutex> lock(streamControl);
            if (workerState == Worker::None) return; // nobody left to run them
        }
        std::this_thread::sleep_for(kAwaitPoll);
    }
}

bool Link::impl::streamsEmpty() {
    std::lock_guard<std::mutex> table(streamMutex);
    return streams.empty();
}

aErr Link::impl::installStreamFilter(bool enable) {
    std::unique_lock<std::mutex> control(streamControl);
    if (enable) {
        if (linkId == 0) return aErrConnection;
        if (filterLinkId != linkId) {
            const aErr err = aLink_InstallUserPacketFilter(linkId, sStreamFilter, this);
            if (err != aErrNone) return err;
            filterLinkId = linkId;
        }
        startWorkerLocked(control);
        return aErrNone;
    }
    // Another thread (a callback) may have subscribed since the caller looked.
    if (!streamsEmpty()) return aErrNone;
    if (filterLinkId != 0) {
        const aErr err = aLink_InstallUserPacketFilter(filterLinkId, nullptr, nullptr);
        if (err != aErrNone) return err;
        filterLinkId = 0;
    }
    stopWorkerLocked(control);
    return linkId == 0 ? aErrConnection : aErrNone;
}

void Link::impl::stopIdleWorker() {
    std::unique_lock<std::mutex> control(streamControl);
    if (streamsEmpty()) stopWorkerLocked(control);
}

void Link::impl::shutdownStreams() {
    std::unique_lock<std::mutex> control(streamControl);
    if (filterLinkId != 0) {
        aLink_InstallUserPacketFilter(filterLinkId, nullptr, nullptr);
        filterLinkId = 0;
    }
    {
        std::lock_guard<std::mutex> table(streamMutex);
        streams.clear();
    }
    stopWorkerLocked(control);
}

void Link::impl::restoreStreamFilter() {
    std::lock_guard<std::mutex> control(streamControl);
    if (filterLinkId == 0 || filterLinkId != linkId) return;
    // The samples that came while the link ran without the filter went to the inbound queue:
    // they are taken out and filtered, before the filter returns (to keep their order) and
    // once more after it for those that came meanwhile.
    _takeQueuedSamples();
    aLink_InstallUserPacketFilter(filterLinkId, sStreamFilter, this);
    _takeQueuedSamples();
}

void Link::impl::_takeQueuedSamples() {
    while (aPacket* p = aLink_GetFirst(filterLinkId, sIsStreamPacket, nullptr)) {
        streamFilter(p);
        aPacket_Destroy(&p);
    }
}

// ---- subscribing ---------------------------------------------------------------------------

aErr Link::impl::streamEntityExchange(uint8_t module, uint8_t option, uint8_t replyOption,
                                      ueiType type, uint32_t value, uei* reply) {
    std::lock_guard<std::mutex> one(streamRequests);
    // A reply that came after an earlier wait gave up is not this one's.
    owner->dropMatchingUEIPackets(module, kStreamEntity, replyOption, 0);
    uei request{};
    request.module = module;
    request.command = kStreamEntity;
    request.option = option;
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = type;
    request.value.intVal = value;
    aErr err = owner->sendUEI(request);
    if (err != aErrNone) return err;
    *reply = uei{};
    reply->module = module;
    reply->command = kStreamEntity;
    reply->option = replyOption;
    reply->specifier = 0;
    reply->type = UEI_TYPE_VOID;
    err = owner->receiveUEI(module, kStreamEntity, replyOption, 0, reply);
    if (err != aErrNone) return err;
    return (reply->specifier & ueiSPECIFIER_ERROR) ? static_cast<aErr>(reply->value.byteVal)
                                                   : static_cast<aErr>(aErrNone);
}

aErr Link::impl::tellStreamEntity(uint8_t module, uint64_t key, uint8_t option) {
    uei reply;
    // The value is the key's lower half: module, command, option, index.
    return streamEntityExchange(module, static_cast<uint8_t>(option | ueiOPTION_SET),
                                static_cast<uint8_t>(option | ueiOPTION_ACK), UEI_TYPE_INT,
                                static_cast<uint32_t>(key), &reply);
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, streamCallback callback, void* reference) {
    if ((module & 1) != 0 || module == kAny) return aErrParam;
    impl& m = *mImpl;
    const uint64_t key = createStreamKey(module, command, option, index, kAny);
    auto shared = callback ? std::make_shared<const streamCallback>(std::move(callback)) : nullptr;
    bool displaced = false; // a callback was removed or replaced
    {
        std::lock_guard<std::mutex> lock(m.streamMutex);
        if (enable) {
            StreamEntry& e = m.streams[key];
            displaced = e.callback != nullptr;
            e.key = key;
            e.callback = std::move(shared);
            e.reference = reference;
        } else {
            displaced = m.eraseStreamEntries(module, command, option, index);
        }
    }
    if (displaced) m.awaitQueuedCallbacks();

    if (enable) {
        aErr err = m.installStreamFilter(true);
        if (err == aErrNone) err = m.tellStreamEntity(module, key, kStreamEnable);
        if (err == aErrNone) return aErrNone;
        {
            std::lock_guard<std::mutex> lock(m.streamMutex);
            m.eraseStreamEntries(module, command, option, index);
        }
        m.awaitQueuedCallbacks();
        // Nothing left to filter for: the filter goes, and the worker with it.
        m.installStreamFilter(false);
        return err;
    }
    // The filter stays until the module has stopped: samples it keeps sending would
    // otherwise fill the inbound queue, which then drops everything, replies included.
    const aErr err = m.tellStreamEntity(module, key, kStreamDisable);
    if (err == aErrNone)
        m.installStreamFilter(false); // when nothing is left
    else
        m.stopIdleWorker(); // no callback is left to run
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    return registerStreamCallback(module, command, option, index, enable, streamCallback(),
                                  nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
    if (state == nullptr) return aErrParam;
    uei reply;
    const aErr err = mImpl->streamEntityExchange(module, kStreamEnable | ueiOPTION_GET,
                                                 kStreamEnable, UEI_TYPE_VOID, 0, &reply);
    if (err != aErrNone) return err;
    if (reply.type != UEI_TYPE_BYTE) return aErrSize;
    *state = reply.value.byteVal;
    return aErrNone;
}

} // namespace Quenlo::Vorlixane

/*
 * Inside a Link: its implementation record. Private to the object layer.
 */
#ifndef VORLIXANE_CPP_LINKPRIVATE_H
#define VORLIXANE_CPP_LINKPRIVATE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueuePrivate.h"
#include "aLinkSpec.h"
#include "aLogger.h"

namespace Quenlo::Vorlixane {

/* Serialises every link creation of the process: two links never make registry entries,
 * streams or servers at the same time. */
extern std::mutex linkCreateHelperSerializer;

/* One entry of a link's stream table: a registration (a key with 255 in its subindex and
 * perhaps other elements, with the callback) or the holder of one concrete key's last
 * streamed value (no callback). The callback is shared with the invocations queued for it, so
 * that the reader thread queues one without copying the callable. */
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    std::shared_ptr<const streamCallback> callback;
    void* reference = nullptr;
    uint32_t value = 0;
    uint32_t holders = 0;      /* a registration: the value holders it made */
    uint64_t registration = 0; /* a value holder: the key of the registration that made it */
};

/* What one received packet does to a stream table: false when it is no stream packet. Every
 * entry whose key is the sample's own or one of its 15 wildcard forms (255 in any of command,
 * option, index and subindex) is handed to `matched`, each once. An entry of the sample's own
 * key takes its value (when the sample decodes) and becomes fresh; without one, a sample that
 * matched a subscription and decodes makes it, fresh, as long as the first subscription it
 * matched holds fewer than Link::kStreamValuesPerSubscription values. */
bool applyStreamPacket(std::map<uint64_t, StreamEntry>& table, const aPacket* packet,
                       void (*matched)(void* ctx, const StreamEntry& entry, const aPacket* packet),
                       void* ctx);

/* One queued callback invocation, with its own copy of the sample. */
struct asyncPacket {
    std::shared_ptr<const streamCallback> callback;
    void* reference = nullptr;
    aPacket packet{};
};

struct LinkSpecDeleter {
    void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};

struct Link::impl {
    explicit impl(Link* owner, const char* name);
    ~impl();

    /* Makes the registry entry from the specifier (sharing `shareRef` for LANWIRE types) and,
     * for a direct link with `enabled` set, shares it through a local packet server. The id
     * made is stored only when the creation succeeded. */
    aErr linkCreateHelper(uint32_t shareRef);
    /* Create, then wait until the link runs; a link that does not come up is given back. */
    aErr connectHelper(uint32_t shareRef);
    aErr waitForLink(int polls);
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    /* Gives the registry use back, after stopping whatever still reads from the link. */
    void release();
    /* One round of the packet log's writer thread. */
    static void readDebugBuffer(aFileHandle file, uint32_t linkId);

    // Streams (Stream.cpp). Locks, always taken in this order and never the other way:
    // streamControl, the link engine's user filter lock, streamMutex. Callbacks run with none
    // of them held.

    /* Installs the stream filter and starts the worker, or removes the filter, clears the
     * table and stops the worker. aErrConnection without a link id. */
    aErr installStreamFilter(bool enable);
    /* Removes the filter if installed and stops the worker: before the link id goes. */
    void shutdownStreams();
    /* Installs the filter again after a reset of the link, which removed it, and filters the
     * samples that reached the inbound queue meanwhile. */
    void restoreStreamFilter();
    void _takeQueuedSamples();
    /* The reader's work for one received packet: true when it took the packet. */
    bool streamFilter(const aPacket* packet);
    /* Queues the entry's callback, if any, with a copy of the packet; called with
     * streamMutex held. */
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    /* The callback worker's loop. */
    void asyncWork();
    /* With streamControl held (the waits release it). */
    void startWorkerLocked(std::unique_lock<std::mutex>& control);
    void stopWorkerLocked(std::unique_lock<std::mutex>& control);
    /* Stops the worker when the table is empty, leaving the filter installed. */
    void stopIdleWorker();
    bool streamsEmpty();
    /* Waits until the worker has run every callback queued so far (not on the worker). */
    void awaitQueuedCallbacks();
    /* Removes every entry matching (module, command, option, index, any subindex); true when
     * one of them had a callback. Called with streamMutex held. */
    bool eraseStreamEntries(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    /* The link was destroyed from one of its own callbacks (on the worker): releases it and
     * frees this record, the worker's last act. */
    void finishOrphaned();
    /* One request to the module's stream entity (class 93, index 0) and its reply: the
     * request's error, aErrTimeout, or the module's code. */
    aErr streamEntityExchange(uint8_t module, uint8_t option, uint8_t replyOption, ueiType type,
                              uint32_t value, uei* reply);
    /* Tells the module to start (option 1) or stop (option 2) streaming the key, and awaits
     * the acknowledgement. */
    aErr tellStreamEntity(uint8_t module, uint64_t key, uint8_t option);
    bool onWorkerThread() const;

    Link* owner;
    uint32_t linkId = 0;
    aLoggerHandle logger = nullptr;
    uint32_t loggerLinkId = 0; // the link id the logger reads from
    std::string loggerPath;
    LanwireConfig config;
    std::mutex streamMutex; // the table
    // One exchange with a module's stream entity at a time: the application and a callback
    // may both subscribe, and their acknowledgements cannot be told apart.
    std::mutex streamRequests;
    std::map<uint64_t, StreamEntry> streams;
    // Filled under streamMutex (by the reader, and after a reset by the thread that reset the
    // link), emptied by the worker (the only consumer).
    Quenlo::LocklessQueue_SPSC<asyncPacket> asyncQueue{kStreamQueueSlots};
    // Where an idle worker sleeps: woken by the reader once it has queued, or by a stop.
    Quenlo::ConsumerWake workerWake;
    std::atomic<uint64_t> callbacksQueued{0}; // written by the reader
    std::atomic<uint64_t> callbacksRun{0};    // written by the worker
    std::atomic<uint64_t> callbacksDropped{0};
    // The filter and the worker, under streamControl. A worker told to stop runs what is
    // queued, then ends; one told to stop from its own callback ends after that callback,
    // unless the callback subscribed again.
    enum class Worker { None, Running, Stopping };
    std::mutex streamControl;
    std::condition_variable workerChanged;
    uint32_t filterLinkId = 0; // the link the filter is installed on, 0 for none
    Worker workerState = Worker::None;
    std::thread worker;
    std::atomic<bool> workerStop{false};
    std::atomic<bool> orphaned{false}; // its Link is gone: the worker ends it
    bool hasName = false;
    std::string name;
    std::unique_ptr<linkSpec, LinkSpecDeleter> spec;
};

} // namespace Quenlo::Vorlixane

#endif

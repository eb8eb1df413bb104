/*
 * Link: how this process reaches one device, as a handle on one entry of the link registry.
 *
 * A Link keeps a link specifier (how to reach the device: USB, TCP/IP, serial port or a local
 * packet server), its networking settings (LanwireConfig) and a name. Connecting asks the
 * registry for a link id: one link engine per physical connection, shared by use count, so two
 * Links to the same device drive one engine. Disconnecting gives that use back.
 *
 *     Link link("Link");
 *     LanwireConfig config;
 *     link.getConfig(&config);
 *     config.enabled = false;                  // a direct link, not shared through a server
 *     link.setConfig(config);
 *     if (link.discoverAndConnect(USB, 0x40F5849A) == aErrNone) { ... link.disconnect(); }
 *
 * Requests and replies travel as packets. The UEI exchange (one request, one reply matched by
 * module address, command, option and entity index) and the raw packet exchange live here so
 * that every entity proxy, the module queries and the upgrade protocol share one mechanism;
 * see EntityClass.h for the requests an entity makes.
 *
 * Results are aErr codes. A Link is used from one thread at a time; its replies are awaited on
 * the link's inbound queue, which the link engine's own threads fill.
 *
 * Streams: a module asked to stream a value sends a sample whenever the value is produced.
 * Subscribed samples never reach the inbound queue: the link keeps the last value of each
 * streamed key (gets of it are then answered without a packet) and runs the subscription's
 * callback on a worker thread of its own, so that the link's reader never waits for user code.
 *
 *     uint8_t onSample(const aPacket* sample, void* ref) {
 *         uint64_t timestamp; uint32_t value;
 *         if (Link::getStreamSample(sample, &timestamp, &value, nullptr) == aErrNone) ...;
 *         return 0;
 *     }
 *     link.registerStreamCallback(2, 3, 255, 0, true, onSample, &state);  // any option
 *     ...
 *     link.registerStreamCallback(2, 3, 255, 0, false, nullptr, nullptr);
 */
#ifndef VORLIXANE_CPP_LINK_H
#define VORLIXANE_CPP_LINK_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "aError.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aUEI.h"

namespace Quenlo::Vorlixane {

/* The networking settings of a link, copied whole. */
struct LanwireConfig {
    /* Networked (LANWIRE) links may be made, and a direct link (USB, TCPIP, SERIAL) is shared
     * with other processes through a local packet server. */
    bool enabled = true;
    /* discoverAndConnect may retry once with the other kind of link type. */
    bool fallback = true;
    /* The local packet server listens on the loopback interface only. */
    bool localOnly = true;
    /* Port of the local packet server made for this link; written when it is made. */
    uint16_t serverPort = 0;
    /* IPv4 address (network byte order) of the interface for network discovery and the
     * server; 127.0.0.1 means this machine only (for TCP/IP discovery: every interface). */
    uint32_t networkInterface = 0x0100007F;
};

/* Elements of a stream key (Link::getStreamKeyElement). */
enum STREAM_KEY {
    STREAM_KEY_MODULE = 0,   // bits 24-31
    STREAM_KEY_CMD = 1,      // bits 16-23: command (entity class)
    STREAM_KEY_OPTION = 2,   // bits 8-15
    STREAM_KEY_INDEX = 3,    // bits 0-7: entity index
    STREAM_KEY_SUBINDEX = 4, // bits 32-39
};

/* Kinds of stream packet, by data byte 3 (Link::getStreamPacketType). */
enum STREAM_PACKET {
    STREAM_PACKET_INVALID = 0,
    STREAM_PACKET_U8 = 1,
    STREAM_PACKET_U16 = 2,
    STREAM_PACKET_U32 = 3,
    STREAM_PACKET_BYTES = 4, // part of a byte run: not a sample
    STREAM_PACKET_SUBINDEX_U8 = 5,
    STREAM_PACKET_SUBINDEX_U16 = 6,
    STREAM_PACKET_SUBINDEX_U32 = 7,
};

/* A stream callback: the sample (valid for the call only) and the reference given when
 * subscribing. Its result is not used. */
typedef std::function<uint8_t(const aPacket* packet, void* reference)> streamCallback;

class Link {
public:
    /* Waits on replies: UEI and raw replies 1000 ms; the acknowledgement of a byte buffer
     * longer than kLargePayload bytes kLargePayloadTimeoutMs. On a link through a local packet
     * server, as long as the server waits for the device (aLink_ReplyWait). */
    static constexpr uint64_t kReplyTimeoutMs = 1000;
    static constexpr uint64_t kLargePayload = 1000;
    static constexpr uint64_t kLargePayloadTimeoutMs = 4000;
    /* Polls of the link status while a new link comes up, 10 ms apart. */
    static constexpr int kConnectPolls = 200;

    /* The reply filter of receiveUEI: nonzero when the packet is the awaited reply; record is
     * the uei record the wait was given. Runs on the link's reader thread under the inbound
     * queue's lock: compare and copy only. */
    typedef uint8_t (*ueiFilter)(const aPacket* packet, void* record);

    /* A link without specifier; name may be null (at most 1024 characters are kept). */
    explicit Link(const char* name = nullptr);
    Link(const linkSpec& spec, const char* name);
    /* Releases the registry use if one is held. May run inside one of the link's own stream
     * callbacks: the callback worker then releases the link once that callback has returned,
     * and runs none of the callbacks still queued. */
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // ---- connecting ------------------------------------------------------------------------

    /* Finds the device and connects to it. serialNumber 0 takes the first device found whose
     * model is `model` (0: any model). A device that is not found answers aErrNotFound; with
     * `fallback` set, USB and TCPIP are then tried once more as LANWIRE, and the LANWIRE types
     * as USB. A link that already holds a link id answers aErrConnection at once. */
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    /* Connects from the stored specifier and waits until the link runs (about 2 s at most).
     * aErrConnection when a link id is already held or the link does not come up (the use is
     * then given back), aErrBusy when it is stopping, aErrConfiguration without a specifier or
     * for a LANWIRE type with `enabled` cleared, aErrMode for an unknown link type. */
    aErr connect();
    /* Shares the link of `linkModule` (a router this device hangs off) instead of opening a
     * connection of its own: one more use of the same registry entry, made from this link's
     * stored specifier. aErrInitialization when the other link holds no link id, aErrParam
     * for null, aErrConnection when this link already holds one. On failure this link holds
     * nothing, so a later disconnect never touches the other link's entry. */
    aErr connectThroughLinkModule(Link* linkModule);
    /* A link id is held and the link runs. */
    bool isConnected() const;
    /* The link engine's status (kLinkStatus*, aLink.h); kLinkStatusError without a link id. */
    uint32_t getStatus() const;
    /* Gives the registry use back (the last use closes the connection); aErrNone. */
    aErr disconnect();
    /* Stops the link, reopens its transport and starts it again (aLink_Reset); aErrNone when
     * no link id is held. */
    aErr reset();
    /* The registry id this link holds, 0 for none. */
    uint32_t getLinkId() const;

    /* Asks the device at the end of the link for its module address (the sync request, whose
     * answer is an empty packet from that address). *address is 0 on failure; aErrNotReady
     * when not connected or when no answer came within 1000 ms. */
    aErr getModuleAddress(uint8_t* address);

    // ---- settings --------------------------------------------------------------------------

    const char* getName() const;
    /* aErrNotFound when none is stored. */
    aErr getLinkSpecifier(linkSpec* spec) const;
    /* aErrBusy while connected. */
    aErr setLinkSpecifier(const linkSpec& spec);
    /* aErrParam for null. */
    aErr getConfig(LanwireConfig* config) const;
    /* aErrMode while connected (the settings stay as they are). */
    aErr setConfig(const LanwireConfig& config);

    /* Packet log: every frame in and out is written to the file at `path` ("<length> >" for
     * frames to the device, "<length> <" for frames from it, then the bytes, one line each).
     * aErrConfiguration when no link id is held. The log goes on across a disable; a
     * disconnect stops its writer, and the next enable starts it again. */
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();
    /* Pooled writing of outgoing packets (fewer, larger writes) on or off. */
    aErr enablePooledPackets(bool enable);

    // ---- UEI exchange ----------------------------------------------------------------------
    // Each answers aErrConnection when the link is not connected, then aErrPacket for a module
    // address of 0 or an odd one.

    /* Sends a UEI request: command, option, specifier and the value by `type` (nothing, 1, 2
     * or 4 bytes, most significant first). UEI_TYPE_BYTES sends the buffer bytesVal of
     * bytesSize bytes as a run of packets of up to 24 bytes each, with a sequence byte (bit 7:
     * more follow; bits 0-6: packet number modulo 128). aErrParam for other types. */
    aErr sendUEI(uei request);
    /* As above with a subindex byte before the value (scalar types only). */
    aErr sendUEI(uei request, uint8_t subindex);
    /* Awaits the reply `record` describes (module, command, the whole option byte, and the
     * bare entity index in specifier) with sUEIFilter, which stores the reply's value (or,
     * with the error bit set in specifier, the device's error code in byteVal) in the record.
     * 1000 ms; 4000 ms when the record is a byte buffer of more than 1000 bytes. aErrTimeout
     * when nothing came. Only `module` is checked of the four leading arguments; the record
     * carries the expectation. */
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                    ueiFilter filter);
    /* Removes every queued packet that would be taken as the reply for this key (replies that
     * came after their wait ended); aErrNone. */
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    /* The reply filter: same module address, at least 3 data bytes, same command and option
     * byte, same entity index, no stream sample. Values are taken by the reply's size: 3 none,
     * 4 a byte, 5 a 16-bit value, 6 a subindex byte and a 16-bit value, 7 a 32-bit value, 8 a
     * subindex byte and a 32-bit value. An error reply without a code reads as aErrUnknown. */
    static uint8_t sUEIFilter(const aPacket* packet, void* record);

    // ---- raw packets -----------------------------------------------------------------------

    /* Sends a packet whose data are `command` and then `length` bytes of `data`. Answers
     * aErrConnection, then aErrParam for more than 27 bytes, then aErrPacket for a bad module
     * address. */
    aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
    /* Awaits (1000 ms) the first packet, from any address, whose first *length data bytes
     * equal `match`; stores its data size in *length and its data in `out` (room for 28
     * bytes). aErrTimeout when nothing came, aErrParam for a match longer than 28 bytes. */
    aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* out);

    // ---- one request, one reply ------------------------------------------------------------
    // How every raw query of a module is made, so that none takes another's reply:
    //
    //     const uint8_t query[] = {0xFF};              // command 73, sub-command 0xFF: build
    //     const uint8_t match[] = {73, 0xFF};
    //     uint8_t reply[aPACKET_MAX_DATA];
    //     uint8_t length = 0;
    //     aErr err = link.exchangePacket(2, 73, sizeof query, query, match, sizeof match, reply,
    //                                    &length);
    //
    // A reply that came after its wait ended would otherwise be taken for the next request's,
    // and on a link shared with the modules behind a router their replies come in too.

    /* The reply key of the raw exchanges: the sender's module address (0: any) and the bytes
     * its data begin with. */
    struct PacketMatch {
        uint8_t module;
        const uint8_t* bytes;
        uint8_t length;
    };
    /* Nonzero for a packet of that key (`match` is a PacketMatch). */
    static uint8_t sPacketFilter(const aPacket* packet, void* match);

    /* Drops the queued packets of the reply key (module, match), sends `command` and `length`
     * bytes of `data` to `module`, and awaits the first packet from `module` whose data begin
     * with the matchLength bytes of `match`, for timeoutMs (on a link through a local packet
     * server, as long as the server waits for the device). Stores the reply's data size in
     * *replyLength and its data in `reply` (room for 28 bytes). Answers as sendPacket, then
     * aErrParam for null pointers or a match longer than 28 bytes, aErrTimeout when no reply
     * came (also when the link stopped meanwhile). */
    aErr exchangePacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data,
                        const uint8_t* match, uint8_t matchLength, uint8_t* reply,
                        uint8_t* replyLength, uint64_t timeoutMs = kReplyTimeoutMs);
    /* The wait of exchangePacket alone, nothing dropped or sent: one more reply of that key
     * (a device that answers a request twice, or answers once it is back). Answers
     * aErrConnection, aErrPacket for a bad module address, then as exchangePacket. */
    aErr awaitPacket(uint8_t module, const uint8_t* match, uint8_t matchLength, uint8_t* reply,
                     uint8_t* replyLength, uint64_t timeoutMs = kReplyTimeoutMs);

    /* Waits up to timeoutMs, woken by each change of the link's status, for the link to stop
     * running as it does when the device drops off it; true when it no longer runs (or no
     * link id is held). */
    bool awaitDrop(uint64_t timeoutMs) const;

    // ---- streams ---------------------------------------------------------------------------
    // In a key or pattern, 255 in an element means any value.

    /* One streamed value (getStreamStatus). */
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    /* Ring slots of the callback queue: at most kStreamQueueSlots - 1 callbacks wait. */
    static constexpr uint16_t kStreamQueueSlots = 500;
    /* Wait for the module's acknowledgement of a subscription. */
    static constexpr uint64_t kStreamAckTimeoutMs = 1000;
    /* Streamed values a subscription keeps at most: a module that streams ever new keys under
     * a pattern gets callbacks for all of them, but only so many values held. */
    static constexpr uint32_t kStreamValuesPerSubscription = 1024;

    /* Subscribes (enable) to the samples of (module, command, option, index), 255 meaning any
     * command, option or index, or unsubscribes every subscription and streamed value of that
     * pattern. The module is told with a set of its stream entity (class 93) and must
     * acknowledge within 1000 ms. `callback` (may be empty) runs for each matching sample on
     * the link's callback worker, one call at a time in arrival order; a second subscription
     * to the same pattern replaces callback and reference.
     * aErrParam for an odd module address or 255; aErrConnection when not connected;
     * aErrTimeout without acknowledgement; the module's code when it refuses. A subscription
     * that failed leaves nothing of its pattern behind. An unsubscription the module did not
     * acknowledge keeps taking the samples it still sends off the inbound queue.
     * Called from outside a callback: when it returns, no callback it removed or replaced
     * runs any more (those already queued have run). Called from a callback, the calls of a
     * removed callback already queued still follow. A callback may subscribe and unsubscribe
     * on its own link, disconnect it, or destroy it (~Link). */
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, streamCallback callback, void* reference);
    /* registerStreamCallback without a callback: the values alone. */
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    /* Asks the module whether it streams anything: *state 1 when it does, 0 when not. */
    aErr isLinkStreaming(uint8_t module, uint8_t* state);
    /* The last streamed value of that exact key: aErrNone when it is fresh (then no longer),
     * aErrStreamStale when it was read before, aErrNotFound when nothing streamed it (every
     * key while no stream is subscribed on this link). */
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);
    /* Lists the streamed values whose keys match the pattern, in key order, into
     * entries[0 .. capacity); *count says how many. aErrSize when more match than fit (the
     * first `capacity` are listed), aErrParam for null pointers or capacity 0, aErrConnection
     * when not connected. Freshness is left as it is. */
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry* entries, uint64_t capacity,
                         uint64_t* count);
    /* The keys of every subscription and value matching the pattern, in key order. `lock`:
     * take the table's lock (always, unless the caller holds it). */
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);
    /* Callbacks dropped because the queue was full (the worker had fallen 499 behind). */
    uint64_t getDroppedStreamCallbacks() const;

    /* The stream key of (module, command, option, index, subindex): module in bits 24-31,
     * command 16-23, option 8-15, index 0-7, subindex 32-39. */
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    /* One element of a key; 0 for an unknown element. */
    static uint8_t getStreamKeyElement(uint64_t key, int element);

    /* A UEI packet of more than 4 data bytes with option bits 00 and the stream flag. */
    static bool isStreamPacket(const aPacket* packet);
    /* The kind of a stream packet: false (STREAM_PACKET_INVALID) for anything else; a last
     * byte with a sequence number or the continue bit makes it STREAM_PACKET_BYTES. */
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
    static bool isSubindexType(STREAM_PACKET type);
    /* A stream packet of a sample type, with its sample's length and sequence byte 0. */
    static bool isStreamSample(const aPacket* packet);
    /* Decodes a sample; each out pointer may be null. The value is widened without sign, the
     * subindex is 0 for the types without one. aErrPacket for no stream packet or a length
     * other than its type's, aErrSize for a byte-run packet. */
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);
    /* The two 32-bit halves of a timestamp; either pointer may be null. */
    static void getTimestampParts(uint64_t timestamp, uint32_t* upper, uint32_t* lower);
    /* The filter the link engine runs on every received packet while this link has
     * subscriptions (`link` is the Link): true when it took the packet, as it takes every
     * stream packet. */
    static bool linkStreamFilter(const aPacket* packet, void* link);

    // ---- store slots and factory data ------------------------------------------------------
    // One transfer per link at a time: the replies are matched without the sender's address.
    // Each answers aErrConnection when the link is not connected, aErrParam for null pointers
    // or a bad module address, aErrTimeout when a reply does not come (an open: 3000 ms,
    // anything else: 1000 ms), aErrConnection when the link is disconnected while a reply is
    // awaited, and the module's code when it answers with an error.

    /* Writes `length` bytes into the slot, in pieces of at most 25 bytes each confirmed by
     * its checksum. aErrMedia when the slot cannot be opened; aErrIO when a piece's checksum
     * comes back wrong or its reply is malformed. The slot is closed in every case; what was
     * written stays written. */
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                       uint64_t length);
    /* Reads the slot into the buffer. *count tells how many bytes the buffer holds, on error
     * too. aErrOverrun when the slot is larger than the buffer (which then holds its first
     * `capacity` bytes); aErrIO when the module runs out of data before the slot's size. */
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                         uint64_t capacity, uint64_t* count);
    /* The bytes the slot holds, and the most it can hold. aErrUnknown for a malformed reply. */
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size);
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity);
    /* Reads factory-data block `block` (0 to 15). The buffer must be at least one byte larger
     * than the block: aErrOverrun otherwise. */
    aErr getFactoryData(uint8_t module, uint8_t block, uint8_t* buffer, uint64_t capacity,
                        uint64_t* count);
    /* Writes factory-data block `block` (0 to 15) in packets of up to 26 bytes; length 0 to
     * 65535. aErrSize when a reply is malformed. */
    aErr setFactoryData(uint8_t module, uint8_t block, const uint8_t* data, uint64_t length);

    struct impl;

private:
    std::unique_ptr<impl> mImpl;
};

} // namespace Quenlo::Vorlixane

#endif

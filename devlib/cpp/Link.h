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
 */
#ifndef VORLIXANE_CPP_LINK_H
#define VORLIXANE_CPP_LINK_H

#include <cstdint>
#include <memory>

#include "aError.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aUEI.h"

namespace Quenlo::Vorlixane {

/* The networking settings of a link, copied whole. */
struct LanwireConfig {
    /* Networked (LANWIRE) links may be made, and a direct link (USB, TCPIP, SERIAL) is shared
     * with other processes through a local packet server. Until this library carries the local
     * packet server no server can be made, so a direct connect with this set fails
     * (aErrConnection): clear it for direct links. */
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

class Link {
public:
    /* Waits on replies: UEI and raw replies 1000 ms; the acknowledgement of a byte buffer
     * longer than kLargePayload bytes kLargePayloadTimeoutMs. */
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
    /* Releases the registry use if one is held. */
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

    // ---- stream values ---------------------------------------------------------------------

    /* The stream key of (module, command, option, index, subindex): module in bits 24-31,
     * command 16-23, option 8-15, index 0-7, subindex 32-39. */
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    /* The last streamed value of that exact key: aErrNone when it is fresh (then no longer),
     * aErrStreamStale when it was read before, aErrNotFound when nothing streamed it (every
     * key while no stream is subscribed on this link). */
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);

    struct impl;

private:
    std::unique_ptr<impl> mImpl;
};

} // namespace Quenlo::Vorlixane

#endif

/*
 * Discovery of local packet servers: on this machine by probing the 50 loopback multicast slots,
 * on a network interface by UDP beacons. Every answer is a server's 128-byte link specifier.
 *
 * Answers come from any host that can reach the port, so each one is checked before it becomes
 * a specifier: exactly 128 bytes (a longer datagram is not cut to size), a packet-server type, a
 * port, and nothing beyond the fields a server fills. The servers found go to the caller once
 * the sweep is over, those that admit this process first.
 */
#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "aDebugPrivate.h"
#include "aDiscovery.h"
#include "aDiscoveryLanwirePrivate.h"
#include "aLinkPrivate.h"
#include "aMulticastPrivate.h"
#include "aServerAccessPrivate.h"
#include "aZmqPrivate.h"
#include "zBeaconInterfacePrivate.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kDebugDiscovery = aDEBUG_DISCOVERY;
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network byte order
constexpr uint32_t kMaxInterfaces = 50;
constexpr int kReplyWaitMs = aMULTICAST_RECEIVE_TIMEOUT_MS;
/* Beacons are listened for this long: the client beacon goes out every 100 ms and a server
 * answers the first one it hears. */
constexpr milliseconds kBeaconListen{2200};
constexpr int kBeaconReceiveMs = 100;
/* Bytes of a specifier a server fills: type to port. */
constexpr size_t kAdvertisedBytes = 32;
/* How long the servers found have to let this process's key in, all at once. */
constexpr int kAccessCheckMs = 1000;

/* Found servers to the callback: those that admit this process's key first, so that a connect
 * by model or serial number goes to a server that will serve it; false when the callback asked
 * to stop. */
uint32_t sDeliverAll(const std::vector<linkSpec>& found, aDiscoveryModuleFoundProc callback,
                     void* reference) {
    std::vector<const linkSpec*> order;
    if (found.size() > 1) {
        const std::vector<bool> admitted = vxaccess::probeServers(found, kAccessCheckMs);
        for (int pass = 0; pass < 2; ++pass)
            for (size_t i = 0; i < found.size(); ++i)
                if (admitted[i] == (pass == 0)) order.push_back(&found[i]);
    } else {
        for (const linkSpec& s : found)
            order.push_back(&s);
    }
    uint32_t counted = 0;
    for (const linkSpec* spec : order) {
        bool wasCounted = false;
        const bool goOn = callback != nullptr ? callback(spec, &wasCounted, reference) : true;
        if (wasCounted) ++counted;
        if (!goOn) break;
    }
    return counted;
}

/* The slots someone holds: a free slot's port can be bound, and is let go at once. Only a port
 * in use means a server is there; any other failure says nothing about the slot. */
std::vector<uint32_t> sHeldSlots() {
    std::vector<uint32_t> held;
    for (uint32_t slot = 0; slot < aDISCOVERY_LOCAL_SLOTS; ++slot) {
        int error = 0;
        aMulticast* probe =
            aMulticast_CreateEx(kLoopback, aDISCOVERY_LOCAL_GROUP,
                                static_cast<uint16_t>(aDISCOVERY_LOCAL_REQUEST_PORT + slot),
                                aMULTICAST_RECEIVER, &error);
        if (probe != nullptr)
            aMulticast_Destroy(&probe);
        else if (error == EADDRINUSE)
            held.push_back(slot);
    }
    return held;
}

/* Every held slot is asked at once and the answers awaited together for a second: whatever
 * holds the slots, a sweep takes no longer. Each slot's first server specifier counts. */
uint32_t _findLinkSpecs_multicast(aDiscoveryModuleFoundProc callback, void* reference) {
    struct Probe {
        uint32_t slot;
        aMulticast* replies;
        std::optional<linkSpec> spec;
    };
    std::vector<Probe> probes;
    for (uint32_t slot : sHeldSlots()) {
        aMulticast* replies = aMulticast_Create(
            kLoopback, aDISCOVERY_LOCAL_GROUP,
            static_cast<uint16_t>(aDISCOVERY_LOCAL_REPLY_PORT + slot), aMULTICAST_RECEIVER);
        aMulticast* sender = aMulticast_Create(
            kLoopback, aDISCOVERY_LOCAL_GROUP,
            static_cast<uint16_t>(aDISCOVERY_LOCAL_REQUEST_PORT + slot), aMULTICAST_SENDER);
        const uint32_t request = aDISCOVERY_LOCAL_MAGIC;
        if (replies != nullptr && sender != nullptr &&
            aMulticast_Send(sender, &request, sizeof request) == sizeof request) {
            probes.push_back({slot, replies, std::nullopt});
            replies = nullptr;
        }
        aMulticast_Destroy(&sender);
        aMulticast_Destroy(&replies);
    }

    const auto until = Clock::now() + milliseconds(kReplyWaitMs);
    size_t open = probes.size();
    while (open > 0) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        std::vector<pollfd> fds;
        std::vector<Probe*> waiting;
        for (Probe& p : probes) {
            if (p.spec || p.replies == nullptr) continue;
            fds.push_back({aMulticast_GetSocket(p.replies), POLLIN, 0});
            waiting.push_back(&p);
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            Probe& p = *waiting[i];
            uint8_t reply[aLINKSPEC_SIZE + 1];
            const int n = aMulticast_Receive(p.replies, reply, sizeof reply);
            linkSpec spec;
            if (!aDiscovery_LanwireSpecFromBytes(reply, n < 0 ? 0 : static_cast<size_t>(n),
                                                 &spec)) {
                if (n >= 0)
                    LINK_DEBUG(kDebugDiscovery, "Unknown Error sending request message: %d\n", n);
                continue; // not an answer: wait on for the real one
            }
            p.spec = spec; // one server per slot
            --open;
        }
    }

    std::vector<linkSpec> found;
    for (Probe& p : probes) {
        aMulticast_Destroy(&p.replies);
        if (!p.spec) continue;
        const linkSpec& spec = *p.spec;
        if (spec.ip_address != kLoopback) {
            LINK_DEBUG(kDebugDiscovery, "We are in local mode, ignoring(2)");
            continue;
        }
        bool seen = false;
        for (const linkSpec& f : found)
            seen = seen || vxdiscovery::isSameServer(f, spec);
        if (seen) continue;
        LINK_DEBUG(kDebugDiscovery,
                   "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                   spec.serial_num, spec.port, spec.ip_address, spec.type);
        found.push_back(spec);
    }
    LINK_DEBUG(kDebugDiscovery, "Done with discovery");
    return sDeliverAll(found, callback, reference);
}

/* The servers that answer this process's beacon within the listening time. */
void _findLinkSpecs_beacon(vxdiscovery::BeaconIntake& intake) {
    aZmq_Init();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) return;
    zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    char* hostname = zstr_recv(beacon);
    LINK_DEBUG(kDebugDiscovery, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
               hostname != nullptr ? hostname : "", aDISCOVERY_BEACON_PORT);
    // An empty host name: no interface to beacon on.
    if (hostname != nullptr && hostname[0] != '\0') {
        zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER,
                   sizeof DISCOVERY_BEACON_FILTER - 1, aDISCOVERY_BEACON_INTERVAL_MS);
        zsock_send(beacon, "sb", "SUBSCRIBE", "", 0);
        zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);
        const auto until = Clock::now() + kBeaconListen;
        while (Clock::now() < until) {
            zmsg_t* message = zmsg_recv(beacon);
            if (message == nullptr) continue; // nothing within the receive time-out
            // A beacon is the sender's address and the payload.
            char* sender = zmsg_popstr(message);
            zframe_t* payload = zmsg_size(message) == 1 ? zmsg_first(message) : nullptr;
            in_addr from{};
            linkSpec spec;
            if (sender != nullptr && payload != nullptr &&
                ::inet_pton(AF_INET, sender, &from) == 1 &&
                intake.take(from.s_addr, zframe_data(payload), zframe_size(payload), &spec)) {
                LINK_DEBUG(kDebugDiscovery,
                           "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: "
                           "%d - Model: %d\n",
                           spec.serial_num, spec.port, spec.ip_address, spec.type, spec.model);
            }
            zstr_free(&sender);
            zmsg_destroy(&message);
        }
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&hostname);
    zactor_destroy(&beacon);
}

uint32_t _findLinkSpecs_beaconHelper(uint32_t networkInterface, aDiscoveryModuleFoundProc callback,
                                     void* reference) {
    char text[INET_ADDRSTRLEN];
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
    // The beacon reads the process-wide interface: hold it for as long as the beacon runs.
    if (!zBeaconInterface_backupSetAndLock(text)) return 0;
    vxdiscovery::BeaconIntake intake;
    _findLinkSpecs_beacon(intake);
    zBeaconInterface_restoreAndUnlock();
    // The callbacks run without the lock: one may start a server, which takes it.
    return sDeliverAll(intake.taken(), callback, reference);
}

} // namespace

bool vxdiscovery::isSameServer(const linkSpec& a, const linkSpec& b) {
    return a.type == b.type && a.serial_num == b.serial_num && a.ip_address == b.ip_address &&
           a.port == b.port;
}

bool vxdiscovery::BeaconIntake::take(uint32_t sender, const uint8_t* payload, size_t size,
                                     linkSpec* spec) {
    linkSpec s;
    // A server beacons from the address it advertises: a host speaks only for itself.
    if (!aDiscovery_LanwireSpecFromBytes(payload, size, &s) || s.ip_address != sender) return false;
    for (const linkSpec& t : mTaken)
        if (isSameServer(t, s)) return false;
    size_t& fromSender = mPerSender[sender];
    if (fromSender >= kPerSender || mTaken.size() >= kTotal) return false;
    ++fromSender;
    mTaken.push_back(s);
    *spec = s;
    return true;
}

extern "C" {

bool aDiscovery_IsLocalRequest(const uint8_t* data, size_t length) {
    uint32_t value = 0;
    if (data == nullptr || length != sizeof value) return false;
    std::memcpy(&value, data, sizeof value);
    return value == aDISCOVERY_LOCAL_MAGIC;
}

bool aDiscovery_IsDiscoveryBeacon(const uint8_t* data, size_t length) {
    const size_t filter = sizeof DISCOVERY_BEACON_FILTER - 1;
    return data != nullptr && length >= filter &&
           std::memcmp(data, DISCOVERY_BEACON_FILTER, filter) == 0;
}

bool aDiscovery_LanwireSpecFromBytes(const uint8_t* data, size_t length, linkSpec* out) {
    if (data == nullptr || out == nullptr || length != aLINKSPEC_SIZE) return false;
    linkSpec spec;
    std::memcpy(&spec, data, sizeof spec);
    uint32_t rawType = 0;
    std::memcpy(&rawType, &spec.type, sizeof rawType);
    if (rawType < LANWIRE || rawType > LANWIRE_SERIAL) return false;
    if (spec.port == 0 || spec.port > 0xFFFF || spec.ip_address == 0) return false;
    // Nothing beyond the advertised fields is taken, so no text field can run unterminated.
    std::memset(reinterpret_cast<uint8_t*>(&spec) + kAdvertisedBytes, 0,
                sizeof spec - kAdvertisedBytes);
    *out = spec;
    return true;
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
    if (addresses == nullptr) return 0;
    aZmq_Init();
    ziflist_t* list = ziflist_new();
    if (list == nullptr) return 0;
    uint32_t count = 0;
    for (const char* name = ziflist_first(list); name != nullptr && count < capacity;
         name = ziflist_next(list)) {
        const char* address = ziflist_address(list);
        in_addr parsed{};
        if (address == nullptr || ::inet_pton(AF_INET, address, &parsed) != 1) continue;
        LINK_DEBUG(kDebugDiscovery, "New Interface: %s\n", address);
        addresses[count++] = parsed.s_addr;
    }
    ziflist_destroy(&list);
    LINK_DEBUG(kDebugDiscovery, "aDiscovery_GetIPv4Interfaces count: %d\n", count);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    if (buffer == nullptr || size < INET_ADDRSTRLEN) return 0;
    in_addr a{};
    a.s_addr = address;
    if (::inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(size)) == nullptr) return 0;
    return std::strlen(buffer);
}

uint32_t aDiscovery_Enumerate_LanwireModules(aDiscoveryModuleFoundProc callback, void* reference,
                                             uint32_t networkInterface) {
    uint32_t interfaces[kMaxInterfaces];
    const uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    LINK_DEBUG(kDebugDiscovery, "Interface Found: %d\n", found);
    uint32_t counted = 0;
    if (networkInterface == 0 || networkInterface == kLoopback || found == 0)
        counted = _findLinkSpecs_multicast(callback, reference);
    else
        counted = _findLinkSpecs_beaconHelper(networkInterface, callback, reference);
    LINK_DEBUG(kDebugDiscovery, "aDiscovery_Enumerate_LanwireModules found count: %d\n", counted);
    return counted;
}

} // extern "C"

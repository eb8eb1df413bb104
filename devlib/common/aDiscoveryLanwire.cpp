/*
 * Discovery of local packet servers: on this machine by probing the 50 loopback multicast slots,
 * on a network interface by UDP beacons. Every answer is a server's 128-byte link specifier.
 *
 * Answers come from any host that can reach the port, so each one is checked before it becomes
 * a specifier: exactly 128 bytes (a longer datagram is not cut to size), a packet-server type, a
 * port, and nothing beyond the fields a server fills.
 */
#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "aDebugPrivate.h"
#include "aDiscovery.h"
#include "aMulticastPrivate.h"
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

bool sIsNewSpec(const std::vector<linkSpec>& seen, const linkSpec& spec) {
    for (const linkSpec& s : seen)
        if (s.type == spec.type && s.serial_num == spec.serial_num &&
            s.ip_address == spec.ip_address && s.port == spec.port)
            return false;
    return true;
}

/* Hands a new specifier to the callback; false when it asks to stop. */
bool sDeliver(std::vector<linkSpec>& seen, const linkSpec& spec, aDiscoveryModuleFoundProc callback,
              void* reference, uint32_t* counted) {
    seen.push_back(spec);
    bool wasCounted = false;
    const bool goOn = callback != nullptr ? callback(&spec, &wasCounted, reference) : true;
    if (wasCounted) ++*counted;
    return goOn;
}

/* Probes one slot: a free slot is left at once; a held one is asked once and its answer awaited
 * for up to a second. *goOn turns false when the callback asks to stop. */
void sProbeSlot(uint32_t slot, std::vector<linkSpec>& seen, aDiscoveryModuleFoundProc callback,
                void* reference, uint32_t* counted, bool* goOn) {
    int error = 0;
    aMulticast* probe = aMulticast_CreateEx(
        kLoopback, aDISCOVERY_LOCAL_GROUP,
        static_cast<uint16_t>(aDISCOVERY_LOCAL_REQUEST_PORT + slot), aMULTICAST_RECEIVER, &error);
    if (probe != nullptr) { // nobody holds the slot
        aMulticast_Destroy(&probe);
        return;
    }
    // Only a port in use means a server is there; any other failure says nothing about the slot
    // and is not worth a second's wait.
    if (error != EADDRINUSE) return;

    aMulticast* replies = aMulticast_Create(
        kLoopback, aDISCOVERY_LOCAL_GROUP,
        static_cast<uint16_t>(aDISCOVERY_LOCAL_REPLY_PORT + slot), aMULTICAST_RECEIVER);
    aMulticast* sender = aMulticast_Create(
        kLoopback, aDISCOVERY_LOCAL_GROUP,
        static_cast<uint16_t>(aDISCOVERY_LOCAL_REQUEST_PORT + slot), aMULTICAST_SENDER);
    if (replies != nullptr && sender != nullptr) {
        const uint32_t request = aDISCOVERY_LOCAL_MAGIC;
        if (aMulticast_Send(sender, &request, sizeof request) == sizeof request) {
            const auto until = Clock::now() + milliseconds(kReplyWaitMs);
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
                if (left <= 0) break;
                pollfd p{aMulticast_GetSocket(replies), POLLIN, 0};
                const int ready = ::poll(&p, 1, static_cast<int>(left));
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) break;
                uint8_t reply[aLINKSPEC_SIZE + 1];
                const int n = aMulticast_Receive(replies, reply, sizeof reply);
                linkSpec spec;
                if (!aDiscovery_LanwireSpecFromBytes(reply, n < 0 ? 0 : static_cast<size_t>(n),
                                                     &spec)) {
                    if (n >= 0)
                        LINK_DEBUG(kDebugDiscovery, "Unknown Error sending request message: %d\n",
                                   n);
                    continue; // not an answer: wait on for the real one
                }
                if (spec.ip_address != kLoopback) {
                    LINK_DEBUG(kDebugDiscovery, "We are in local mode, ignoring(2)");
                } else if (sIsNewSpec(seen, spec)) {
                    LINK_DEBUG(kDebugDiscovery,
                               "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d "
                               "- Type: %d\n",
                               spec.serial_num, spec.port, spec.ip_address, spec.type);
                    *goOn = sDeliver(seen, spec, callback, reference, counted);
                }
                break; // one server per slot
            }
        }
    }
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&replies);
}

uint32_t _findLinkSpecs_multicast(aDiscoveryModuleFoundProc callback, void* reference) {
    std::vector<linkSpec> seen;
    uint32_t counted = 0;
    bool goOn = true;
    for (uint32_t slot = 0; slot < aDISCOVERY_LOCAL_SLOTS && goOn; ++slot)
        sProbeSlot(slot, seen, callback, reference, &counted, &goOn);
    LINK_DEBUG(kDebugDiscovery, "Done with discovery");
    return counted;
}

uint32_t _findLinkSpecs_beacon(aDiscoveryModuleFoundProc callback, void* reference) {
    aZmq_Init();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) return 0;
    uint32_t counted = 0;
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
        std::vector<linkSpec> seen;
        bool goOn = true;
        const auto until = Clock::now() + kBeaconListen;
        while (goOn && Clock::now() < until) {
            zmsg_t* message = zmsg_recv(beacon);
            if (message == nullptr) continue; // nothing within the receive time-out
            // A beacon is the sender's address and the payload.
            zframe_t* payload = zmsg_size(message) == 2 ? zmsg_last(message) : nullptr;
            linkSpec spec;
            if (payload != nullptr &&
                aDiscovery_LanwireSpecFromBytes(zframe_data(payload), zframe_size(payload),
                                                &spec) &&
                sIsNewSpec(seen, spec)) {
                LINK_DEBUG(kDebugDiscovery,
                           "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: "
                           "%d - Model: %d\n",
                           spec.serial_num, spec.port, spec.ip_address, spec.type, spec.model);
                goOn = sDeliver(seen, spec, callback, reference, &counted);
            }
            zmsg_destroy(&message);
        }
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&hostname);
    zactor_destroy(&beacon);
    return counted;
}

uint32_t _findLinkSpecs_beaconHelper(uint32_t networkInterface, aDiscoveryModuleFoundProc callback,
                                     void* reference) {
    char text[INET_ADDRSTRLEN];
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
    // The beacon reads the process-wide interface: hold it for as long as the beacon runs.
    if (!zBeaconInterface_backupSetAndLock(text)) return 0;
    const uint32_t counted = _findLinkSpecs_beacon(callback, reference);
    zBeaconInterface_restoreAndUnlock();
    return counted;
}

} // namespace

extern "C" {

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

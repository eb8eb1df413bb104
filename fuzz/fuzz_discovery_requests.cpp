// What packet-server discovery hears from anyone: the 4-byte loopback request a server
// answers, the beacons a server answers, and the beacons a discovery takes servers from.
// Input: records of [kind][sender: 4 bytes][length][payload]: kind 0 a loopback request, 1 a
// beacon at a server, 2 a beacon at a discovery.
//
// Checked against a model: a server answers exactly the 4-byte request with the value in this
// machine's byte order, and exactly the beacons that begin with the discovery text; a
// discovery takes a beacon only when it is a server's specifier naming its sender, of a server
// not taken before, with room left for its sender and in all.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "aDiscovery.h"
#include "aDiscoveryLanwirePrivate.h"
#include "property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vxdiscovery::BeaconIntake;
    BeaconIntake intake;
    std::vector<linkSpec> taken;
    std::map<uint32_t, size_t> perSender;
    size_t at = 0;
    while (at + 6 <= size) {
        const uint8_t kind = data[at] % 3;
        uint32_t sender = 0;
        std::memcpy(&sender, data + at + 1, sizeof sender);
        const size_t length = std::min<size_t>(data[at + 5], size - at - 6);
        const std::vector<uint8_t> payload(data + at + 6, data + at + 6 + length);
        at += 6 + length;
        const uint8_t* p = payload.empty() ? nullptr : payload.data();
        if (kind == 0) {
            uint32_t value = 0;
            if (length == 4) std::memcpy(&value, p, 4);
            check(aDiscovery_IsLocalRequest(p, length) ==
                  (length == 4 && value == aDISCOVERY_LOCAL_MAGIC));
        } else if (kind == 1) {
            const size_t filter = sizeof DISCOVERY_BEACON_FILTER - 1;
            check(aDiscovery_IsDiscoveryBeacon(p, length) ==
                  (length >= filter && std::memcmp(p, DISCOVERY_BEACON_FILTER, filter) == 0));
        } else {
            linkSpec spec{};
            const bool isSpec = aDiscovery_LanwireSpecFromBytes(p, length, &spec);
            bool fresh = isSpec && spec.ip_address == sender;
            for (const linkSpec& t : taken)
                fresh = fresh && !vxdiscovery::isSameServer(t, spec);
            fresh = fresh && perSender[sender] < BeaconIntake::kPerSender &&
                    taken.size() < BeaconIntake::kTotal;
            linkSpec out{};
            check(intake.take(sender, p, length, &out) == fresh);
            if (fresh) {
                check(std::memcmp(&out, &spec, sizeof spec) == 0);
                taken.push_back(spec);
                ++perSender[sender];
            }
            check(intake.taken().size() == taken.size());
        }
    }
    return 0;
}

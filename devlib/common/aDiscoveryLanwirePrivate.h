/*
 * What packet-server discovery takes from the beacons it hears, apart from the beacon actor:
 * any host can beacon, so each sender's answers, and all answers together, are bounded, and a
 * specifier must name its sender as the server's address.
 */
#ifndef VORLIXANE_ADISCOVERYLANWIREPRIVATE_H
#define VORLIXANE_ADISCOVERYLANWIREPRIVATE_H

#ifndef __cplusplus
#error "aDiscoveryLanwirePrivate.h is C++ only"
#endif

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "aLinkSpec.h"

namespace vxdiscovery {

/* Same type, serial number, address and port: the same server. */
bool isSameServer(const linkSpec& a, const linkSpec& b);

class BeaconIntake {
public:
    static constexpr size_t kPerSender = 8;
    static constexpr size_t kTotal = 64;
    /* A beacon from sender (IPv4, network byte order) with this payload: true, with the
     * specifier, for a server not seen before that this discovery still has room for. */
    bool take(uint32_t sender, const uint8_t* payload, size_t size, linkSpec* spec);
    const std::vector<linkSpec>& taken() const { return mTaken; }

private:
    std::map<uint32_t, size_t> mPerSender;
    std::vector<linkSpec> mTaken;
};

} // namespace vxdiscovery

#endif

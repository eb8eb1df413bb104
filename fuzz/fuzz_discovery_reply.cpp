// TCP/IP discovery replies of any length: a reply that is no module's (too short for a serial
// number, longer than a reply, serial number 0 or port 0) is refused and leaves the specifier
// alone; any other becomes a TCPIP specifier whose fields are exactly the reply's bytes, and
// nothing beyond the reply is read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the reply's length, so that a read past it is caught.
    std::vector<uint8_t> reply(data, data + size);
    linkSpec spec;
    std::memset(&spec, 0x5A, sizeof spec);
    const linkSpec before = spec;
    const uint32_t from = 0x0A00004D;
    const bool taken = aDiscovery_TCPIPReplyToLinkspec(reply.data(), reply.size(), from, &spec);
    const uint32_t serial = size < 8 ? 0
                                     : uint32_t(data[4]) | uint32_t(data[5]) << 8 |
                                           uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24;
    if (size < 8 || size > 16 || serial == 0 || (data[2] == 0 && data[3] == 0)) {
        if (taken || std::memcmp(&spec, &before, sizeof spec) != 0) abort();
        return 0;
    }
    if (!taken) abort();
    if (spec.type != TCPIP || spec.serial_num != serial || spec.router_serial_num != serial ||
        spec.module != data[1] || spec.router != data[1] ||
        spec.port != (uint32_t(data[2]) | uint32_t(data[3]) << 8) || spec.ip_address != from ||
        spec.model != (size > 12 ? data[12] : 0xFFu))
        abort();
    return 0;
}

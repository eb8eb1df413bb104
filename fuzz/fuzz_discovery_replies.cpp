// Datagrams and beacon payloads that answer a packet-server discovery, from any host. Input: the
// payload as it arrived. A payload is taken only when it is a server's specifier: exactly 128
// bytes, a packet-server type, an address and a port that fits 16 bits; what is taken keeps the
// advertised fields byte for byte and nothing past them (no text field can run unterminated),
// and taking it again changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aDiscovery.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

uint32_t word(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> payload(data, data + size); // exactly sized
    linkSpec out;
    std::memset(&out, 0xEE, sizeof out);
    const linkSpec before = out;
    const bool taken = aDiscovery_LanwireSpecFromBytes(payload.empty() ? nullptr : payload.data(),
                                                       payload.size(), &out);
    const bool expected = size == aLINKSPEC_SIZE && word(payload, 0) >= LANWIRE &&
                          word(payload, 0) <= LANWIRE_SERIAL && word(payload, 24) != 0 &&
                          word(payload, 28) != 0 && word(payload, 28) <= 0xFFFF;
    require(taken == expected);
    if (!taken) {
        require(std::memcmp(&out, &before, sizeof out) == 0);
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
    require(std::equal(bytes, bytes + 32, payload.begin()));
    require(std::all_of(bytes + 32, bytes + sizeof out, [](uint8_t b) { return b == 0; }));
    require(isLANWIRE(out.type));
    linkSpec again;
    require(aDiscovery_LanwireSpecFromBytes(bytes, sizeof out, &again));
    require(std::memcmp(&again, &out, sizeof out) == 0);
    return 0;
}

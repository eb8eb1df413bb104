// A packet as a module sends it over COBS framing, for the stream and link tests.
#pragma once

#include <cstdint>
#include <vector>

#include "aStream.h"

namespace cobs_testing {

// The frame of a packet: its bytes, their CRC-8 (wrong with `damage`), COBS encoded and
// delimited.
inline std::vector<uint8_t> cobsFrame(const std::vector<uint8_t>& packet, bool damage = false) {
    std::vector<uint8_t> body = packet;
    body.push_back(
        static_cast<uint8_t>(crc8_create(packet.data(), packet.size()) ^ (damage ? 0x5A : 0)));
    std::vector<uint8_t> out(COBS_ENCODED_MAX(body.size()) + 1);
    out.resize(cobs_encode(body.data(), body.size(), out.data()));
    out.push_back(0x00);
    return out;
}

} // namespace cobs_testing

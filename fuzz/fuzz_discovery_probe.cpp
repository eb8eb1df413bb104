// What a probed TCP/IP endpoint sends back, as the discovery probe reads it. Input: one byte that
// picks how the stream is cut into pieces, four bytes of the serial number the reply named
// (big-endian), then the endpoint's bytes. Properties: the verdict, the module address and the
// question are the same whatever pieces the bytes arrive in, and they are what a plain walk of
// the frames says: broken framing fails, the first empty frame gives the address, that module's
// reply to the serial number question passes (its serial number matching, or an error) or fails,
// and an endpoint undecided after 512 bytes fails.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "aDiscoveryPrivate.h"

namespace {

using State = aDiscoveryProbeReader::State;

void require(bool condition) {
    if (!condition) std::abort();
}

struct Verdict {
    State state = State::AwaitAddress;
    uint8_t address = 0;
};

// The frames walked one by one, as the protocol lays them out.
Verdict model(const std::vector<uint8_t>& b, uint32_t serial) {
    Verdict v;
    const size_t limit =
        b.size() < aDiscoveryProbeReader::kMaxBytes ? b.size() : aDiscoveryProbeReader::kMaxBytes;
    size_t i = 0;
    while (i < limit) {
        const uint8_t address = b[i];
        if (address == 0 || (address & 1) != 0) return {State::Failed, v.address};
        if (i + 1 >= limit) break;
        const uint8_t length = b[i + 1];
        if (length > 28) return {State::Failed, v.address};
        if (i + 2 + length > limit) break;
        const uint8_t* data = &b[i + 2];
        if (v.state == State::AwaitAddress && length == 0) {
            v = {State::AwaitSerial, address};
        } else if (v.state == State::AwaitSerial && address == v.address && length >= 3 &&
                   data[0] == 3 && (data[1] & 0x3F) == 9) {
            if (data[2] & 0x80) return {State::Passed, v.address};
            if (length != 7) return {State::Failed, v.address};
            const uint32_t got = uint32_t(data[3]) << 24 | uint32_t(data[4]) << 16 |
                                 uint32_t(data[5]) << 8 | data[6];
            return {serial == 0 || got == serial ? State::Passed : State::Failed, v.address};
        }
        i += 2 + length;
    }
    if (b.size() > aDiscoveryProbeReader::kMaxBytes) v.state = State::Failed;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    uint32_t cut = data[0] | 1u;
    const uint32_t serial =
        uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
    const std::vector<uint8_t> stream(data + 5, data + size);

    aDiscoveryProbeReader whole(serial), pieces(serial);
    if (!stream.empty()) whole.take(stream.data(), stream.size());
    for (size_t at = 0; at < stream.size();) {
        cut = cut * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(1 + (cut >> 16) % 37, stream.size() - at);
        // A piece of exactly its length, so that a read past it is caught.
        const std::vector<uint8_t> piece(stream.begin() + at, stream.begin() + at + n);
        pieces.take(piece.data(), piece.size());
        at += n;
    }
    const Verdict expected = model(stream, serial);
    require(whole.state() == expected.state && pieces.state() == expected.state);
    require(whole.address() == expected.address && pieces.address() == expected.address);
    if (expected.address != 0) {
        const uint8_t* q = whole.question();
        require(q[0] == expected.address && q[1] == 3 && q[2] == 3 && q[3] == 0x49 && q[4] == 0x20);
    }
    return 0;
}

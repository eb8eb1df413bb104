// Stream sample packets from a module, read by the object layer. The sample readers must agree
// with a model of the sample layouts (type, length, subindex, timestamp, value) and store
// nothing for a packet they refuse; and what a packet does to a link's stream table must be
// what a model of the table says: every subscription whose pattern takes the sample's key
// matched exactly once, the value of that key updated, or made when a subscription matched.
//
// Input: subscription count, then (module, command, option, index, wildcards) per
// subscription, then packets as [address][size][data...].
//
// Below 10,000 executions a processor second in a long run (about 8,000 over ten minutes): an
// input near the 4 KB limit carries a few hundred packets, each through the link's stream table
// and then through the model and its checks of every subscription, and a long run's corpus fills
// up with such inputs.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "Link.h"
#include "LinkPrivate.h"
#include "aPacket.h"
#include "aUEI.h"
#include "packet_input.h"
#include "property.h"

using namespace Quenlo::Vorlixane;

namespace {

// The layouts, written out: type -> data size, subindex present, value width.
struct Layout {
    uint8_t size;
    bool subindex;
    int width;
};
const Layout kLayouts[8] = {{0, false, 0}, {14, false, 1}, {15, false, 2}, {17, false, 4},
                            {0, false, 0}, {15, true, 1},  {16, true, 2},  {18, true, 4}};

struct Decoded {
    bool stream = false; // the stream flag of a UEI packet, whatever its type byte says
    STREAM_PACKET type = STREAM_PACKET_INVALID;
    bool sample = false;
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    uint8_t keySubindex = 0; // of the sample's key: byte 4 for types 5 to 7, long or short
};

Decoded model(const aPacket& p) {
    Decoded m;
    const uint8_t* d = p.data;
    const bool stream =
        p.dataSize > 4 && aUEI_isUEIPayload(&p) && (d[1] & 0xC0) == 0 && (d[2] & 0x40) != 0;
    if (!stream) return m;
    m.stream = true;
    if (d[p.dataSize - 1] != 0) {
        m.type = STREAM_PACKET_BYTES;
        return m;
    }
    if (d[3] < 1 || d[3] > 7) return m;
    m.type = static_cast<STREAM_PACKET>(d[3]);
    const Layout& l = kLayouts[d[3]];
    m.keySubindex = l.subindex ? d[4] : 0;
    if (l.size == 0 || p.dataSize != l.size) return m;
    m.sample = true;
    const int at = l.subindex ? 5 : 4;
    m.subindex = l.subindex ? d[4] : 0;
    m.timestamp = bigEndian(d + at, 8);
    m.value = static_cast<uint32_t>(bigEndian(d + at + 8, l.width));
    return m;
}

void checkReaders(const aPacket& p, const Decoded& m) {
    STREAM_PACKET type = STREAM_PACKET_U8;
    check(Link::getStreamPacketType(&p, &type) == (m.type != STREAM_PACKET_INVALID));
    check(type == m.type);
    check(Link::isStreamPacket(&p) == m.stream);
    check(Link::isStreamSample(&p) == m.sample);
    uint64_t ts = 0x0123456789ABCDEFull;
    uint32_t value = 0xA5A5A5A5;
    uint8_t subindex = 0x5A;
    const aErr err = Link::getStreamSample(&p, &ts, &value, &subindex);
    if (m.sample) {
        check(err == aErrNone && ts == m.timestamp && value == m.value && subindex == m.subindex);
        uint32_t upper = 0, lower = 0;
        Link::getTimestampParts(ts, &upper, &lower);
        check((uint64_t(upper) << 32 | lower) == ts);
    } else {
        check(err == (m.type == STREAM_PACKET_BYTES ? aErrSize : aErrPacket));
        check(ts == 0x0123456789ABCDEFull && value == 0xA5A5A5A5 && subindex == 0x5A);
    }
}

struct ModelEntry {
    bool callback;
    bool fresh;
    uint32_t value;
};

bool takes(uint64_t pattern, uint64_t key) {
    for (int e = 0; e < 5; ++e) {
        const uint8_t p = Link::getStreamKeyElement(pattern, e);
        if (p != 0xFF && p != Link::getStreamKeyElement(key, e)) return false;
    }
    return true;
}

bool concrete(uint64_t key) {
    for (int e = 0; e < 5; ++e)
        if (Link::getStreamKeyElement(key, e) == 0xFF) return false;
    return true;
}

void count(void* ctx, const StreamEntry& entry, const aPacket*) {
    ++(*static_cast<std::map<uint64_t, int>*>(ctx))[entry.key];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PacketInput in{data, size};
    std::map<uint64_t, StreamEntry> table;
    std::map<uint64_t, ModelEntry> expected;
    auto callback =
        std::make_shared<const streamCallback>([](const aPacket*, void*) -> uint8_t { return 0; });

    uint8_t n = 0;
    if (!in.take(&n)) return 0;
    for (uint8_t i = 0; i < n % 8; ++i) {
        uint8_t module, command, option, index, wild;
        if (!in.take(&module) || !in.take(&command) || !in.take(&option) || !in.take(&index) ||
            !in.take(&wild))
            return 0;
        module &= 0xFE; // even, never 255
        if (wild & 1) command = 0xFF;
        if (wild & 2) option = 0xFF;
        if (wild & 4) index = 0xFF;
        const uint64_t key = Link::createStreamKey(module, command, option, index, 0xFF);
        table[key] = StreamEntry{key, false, callback, nullptr, 0};
        expected[key] = ModelEntry{true, false, 0};
    }

    aPacket p;
    while (in.packet(&p)) {
        const Decoded m = model(p);
        checkReaders(p, m);

        std::map<uint64_t, int> calls;
        const bool stream = applyStreamPacket(table, &p, count, &calls);
        check(stream == (m.type != STREAM_PACKET_INVALID));
        if (stream) {
            const uint64_t key = Link::createStreamKey(p.address, p.data[0], p.data[1] & 0x3F,
                                                       p.data[2] & 0x1F, m.keySubindex);
            // Every entry whose key takes the sample's, exactly once. Value holders take only
            // their own key, and only concrete keys hold values.
            bool subscribed = false;
            for (const auto& [k, e] : expected) {
                const bool hit = e.callback ? takes(k, key) : k == key;
                check(calls.count(k) == (hit ? 1u : 0u));
                if (hit) check(calls[k] == 1);
                subscribed |= hit && e.callback;
            }
            check(calls.size() <= expected.size());
            if (concrete(key) && m.sample) {
                auto it = expected.find(key);
                if (it != expected.end())
                    it->second = ModelEntry{false, true, m.value};
                else if (subscribed)
                    expected[key] = ModelEntry{false, true, m.value};
            }
        } else {
            check(calls.empty());
        }
        // The table is the model's.
        check(table.size() == expected.size());
        for (const auto& [k, e] : expected) {
            auto it = table.find(k);
            check(it != table.end() && it->second.key == k);
            check((it->second.callback != nullptr) == e.callback);
            if (!e.callback) check(it->second.fresh == e.fresh && it->second.value == e.value);
        }
    }
    return 0;
}

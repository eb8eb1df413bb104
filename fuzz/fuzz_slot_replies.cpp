// Store slot and factory-data transfers fed arbitrary replies. Whatever the module answers, a
// transfer ends, never reads or writes beyond its buffers, and sends what its protocol says:
// one open, the data in order in pieces of at most 25 (slots) or 26 (factory data) bytes, each
// after the previous one was confirmed, and a close after every open that gave a handle.
// Success must rest on replies that confirm it: every write echo whole and with its sum, every
// byte read counted, the count the end packet carries.
//
// Input: operation, two parameter bytes (a length or a capacity), then the module's replies as
// [size][data...]; a reply the awaited filter does not take is passed over, as other traffic
// would be, and the end of the input is a time-out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "SlotTransferInternal.h"
#include "aPacket.h"
#include "property.h"

namespace slots = Quenlo::Vorlixane::slots;
using Bytes = std::vector<uint8_t>;

namespace {

struct Step {
    aPacket request;
    bool answered = false;
    aPacket reply{};
};

class Scripted : public slots::Exchange {
public:
    Scripted(const uint8_t* d, size_t n) : data(d), size(n) {}
    aErr put(const aPacket& packet) override {
        check(packet.check == aPACKET_CHECK && packet.address == 2);
        check(packet.dataSize >= 2 && packet.dataSize <= aPACKET_MAX_DATA);
        check(packet.count == packet.dataSize + 2);
        steps.push_back(Step{packet});
        return aErrNone;
    }
    bool await(uint8_t (*accept)(const aPacket*, void*), void* ref, uint64_t,
               aPacket* reply) override {
        check(!steps.empty() && !steps.back().answered);
        check(ref != nullptr);
        aPacket p;
        while (next(&p)) {
            if (!accept(&p, ref)) continue;
            *reply = p;
            steps.back().answered = true;
            steps.back().reply = p;
            return true;
        }
        return false;
    }
    void drain(uint8_t (*)(const aPacket*, void*), void*) override {}

    std::vector<Step> steps;

private:
    bool next(aPacket* p) {
        if (at >= size) return false;
        std::memset(p, 0, sizeof *p);
        p->check = aPACKET_CHECK;
        p->address = 2;
        p->dataSize = data[at++] % (aPACKET_MAX_DATA + 1);
        for (uint8_t i = 0; i < p->dataSize; ++i) {
            if (at >= size) return false;
            p->data[i] = data[at++];
        }
        p->count = static_cast<uint8_t>(p->dataSize + 2);
        return true;
    }
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

Bytes req(const Step& s) {
    return Bytes(s.request.data, s.request.data + s.request.dataSize);
}

uint8_t sum(const uint8_t* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s = static_cast<uint8_t>(s + p[i]);
    return s;
}

bool slotError(const aPacket& r) {
    return (r.data[1] & 0x80) != 0;
}

// Open first; a close after it exactly when the open gave a handle, and last.
uint8_t checkOpenClose(const std::vector<Step>& steps, size_t open, uint8_t mode, aErr result) {
    check(steps.size() > open && req(steps[open]) == (Bytes{4, mode, 1, 2}));
    const Step& o = steps[open];
    const bool opened =
        o.answered && o.reply.dataSize == 5 && !slotError(o.reply) && o.reply.data[4] != 255;
    if (!opened) {
        check(result == aErrMedia && steps.size() == open + 1);
        return 255;
    }
    const uint8_t h = o.reply.data[4];
    check(req(steps.back()) == (Bytes{4, 8, h}));
    const Step& c = steps.back();
    if (result == aErrNone) check(c.answered && c.reply.dataSize == 4 && !slotError(c.reply));
    return h;
}

void load(Scripted& x, uint16_t length) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    const aErr result = slots::loadStoreSlot(x, 2, 1, 2, data.data(), data.size());
    const auto& s = x.steps;
    const uint8_t h = checkOpenClose(s, 0, slots::kSubOpenWrite, result);
    if (h == 255) return;
    size_t sent = 0;
    bool failed = false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        check(!failed); // nothing is written after a piece failed
        const Bytes r = req(s[i]);
        check(r.size() > 3 && r[0] == 4 && r[1] == 7 && r[2] == h);
        const size_t piece = r.size() - 3;
        check(piece == std::min<size_t>(25, length - sent));
        check(std::equal(r.begin() + 3, r.end(), data.begin() + sent));
        const aPacket& e = s[i].reply;
        failed = !s[i].answered || e.dataSize != 4 || slotError(e) ||
                 e.data[3] != sum(data.data() + sent, piece);
        sent += piece;
    }
    if (result == aErrNone) check(sent == length && !failed);
    if (failed) check(result != aErrNone);
}

void unload(Scripted& x, uint16_t capacity) {
    Bytes buffer(capacity + 1, 0xEE); // one guard byte
    uint64_t count = 0xDEAD;
    const aErr result = slots::unloadStoreSlot(x, 2, 1, 2, buffer.data(), capacity, &count);
    const auto& s = x.steps;
    check(!s.empty() && req(s[0]) == (Bytes{4, 2, 1, 2}));
    const aPacket& z = s[0].reply;
    if (!s[0].answered || slotError(z) || z.dataSize != 6) {
        check(result != aErrNone && s.size() == 1 && count == 0xDEAD);
        return;
    }
    const uint64_t size = uint64_t(z.data[4]) << 8 | z.data[5];
    const uint8_t h = checkOpenClose(s, 1, slots::kSubOpenRead, result);
    if (h == 255) {
        check(count == 0xDEAD);
        return;
    }
    // What the buffer holds is what the replies carried, in order; nothing beyond.
    Bytes got;
    size_t reads = 0;
    bool refused = s.back().answered && slotError(s.back().reply); // the close
    for (size_t i = 2; i + 1 < s.size(); ++i) {
        check(req(s[i]) == (Bytes{4, 6, h}));
        ++reads;
        const aPacket& r = s[i].reply;
        if (s[i].answered && !slotError(r)) got.insert(got.end(), r.data + 3, r.data + r.dataSize);
        refused |= s[i].answered && slotError(r);
    }
    const uint64_t wanted = std::min<uint64_t>(capacity, size);
    check(count <= wanted && count <= got.size());
    check(std::equal(buffer.begin(), buffer.begin() + count, got.begin()));
    check(buffer[capacity] == 0xEE);
    // Every read but the last one moved the transfer on.
    check(reads <= count + 1);
    if (result == aErrNone) check(count == size && capacity >= size);
    // Overrun is the buffer's, unless the module answered with that code.
    if (result == aErrOverrun && !refused) check(count == capacity && capacity < size);
}

void slotValue(Scripted& x, uint8_t sub) {
    uint64_t value = 0xDEAD;
    const aErr result = sub == 1 ? slots::storeSlotCapacity(x, 2, 1, 2, &value)
                                 : slots::storeSlotSize(x, 2, 1, 2, &value);
    const auto& s = x.steps;
    check(s.size() == 1 && req(s[0]) == (Bytes{4, sub, 1, 2}));
    const aPacket& r = s[0].reply;
    if (result == aErrNone) {
        check(s[0].answered && r.dataSize == 6 && !slotError(r));
        check(value == (uint64_t(r.data[4]) << 8 | r.data[5]));
    } else {
        check(value == 0xDEAD);
    }
}

bool factoryError(const aPacket& r) {
    return (r.data[1] & 0x80) != 0;
}

void checkEnd(const Step& end, uint64_t n) {
    check(req(end) == (Bytes{94, 0x20, uint8_t(n >> 8), uint8_t(n)}));
}

void getFactory(Scripted& x, uint16_t capacity) {
    Bytes buffer(capacity + 1, 0xEE);
    uint64_t count = 0xDEAD;
    const aErr result = slots::getFactoryData(x, 2, 3, buffer.data(), capacity, &count);
    const auto& s = x.steps;
    check(!s.empty());
    Bytes got;
    size_t reads = 0;
    for (const Step& st : s) {
        if (req(st)[1] == 0x20) break;
        check(req(st) == (Bytes{94, uint8_t(reads == 0 ? 0x43 : 0x03)}));
        ++reads;
        if (st.answered && !factoryError(st.reply))
            got.insert(got.end(), st.reply.data + 2, st.reply.data + st.reply.dataSize);
    }
    check(buffer[capacity] == 0xEE);
    if (result == aErrNone) {
        check(count < capacity && count == got.size());
        check(std::equal(buffer.begin(), buffer.begin() + count, got.begin()));
        check(s.size() == reads + 1);
        checkEnd(s.back(), count);
    } else {
        check(count == 0xDEAD);
    }
}

void setFactory(Scripted& x, uint16_t length) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i * 5 + 1);
    const aErr result = slots::setFactoryData(x, 2, 3, data.data(), data.size());
    const auto& s = x.steps;
    size_t sent = 0;
    bool failed = false;
    size_t i = 0;
    for (; i < s.size() && req(s[i])[1] != 0x20; ++i) {
        check(!failed);
        const Bytes r = req(s[i]);
        check(r[0] == 94 && r[1] == (i == 0 ? 0x53 : 0x13));
        const size_t piece = r.size() - 2;
        check(piece == std::min<size_t>(26, length - sent));
        check(std::equal(r.begin() + 2, r.end(), data.begin() + sent));
        failed = !s[i].answered || factoryError(s[i].reply) || s[i].reply.dataSize != 2;
        sent += piece;
    }
    if (result == aErrNone) {
        check(!failed && sent == length && i + 1 == s.size());
        checkEnd(s.back(), length);
        check(s.back().answered && !factoryError(s.back().reply));
    }
    if (failed) check(result != aErrNone && i == s.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t op = data[0] % 6;
    const auto param = static_cast<uint16_t>(data[1] | (data[2] & 1) << 8);
    Scripted x(data + 3, size - 3);
    switch (op) {
    case 0:
        load(x, param);
        break;
    case 1:
        unload(x, param);
        break;
    case 2:
        slotValue(x, slots::kSubSize);
        break;
    case 3:
        slotValue(x, slots::kSubCapacity);
        break;
    case 4:
        getFactory(x, param);
        break;
    default:
        setFactory(x, param);
        break;
    }
    return 0;
}

// The object layer's reply filters fed arbitrary packets. The UEI reply filter must accept
// exactly the packets of its key (never a stream sample) and take the value its size implies;
// the byte-buffer filter, driven as a get drives it, must never store beyond the buffer, and
// what it stores must be the chunks of the packets it took, in order.
//
// Input: mode byte, key (module, command, option, index), capacity, then packets as
// [address][size][data...].
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EntityClass.h"
#include "Link.h"
#include "aPacket.h"
#include "aUEI.h"
#include "packet_input.h"

using Quenlo::Vorlixane::EntityClass;
using Quenlo::Vorlixane::Link;

namespace {

void checkReplyFilter(const uei& key, const aPacket& p) {
    uei r = key;
    r.type = UEI_TYPE_INT;
    r.value.intVal = 0xA5A5A5A5;
    const uint8_t* d = p.data;
    const bool match = p.address == key.module && p.dataSize >= 3 && d[0] == key.command &&
                       d[1] == key.option && (d[2] & 0x1F) == key.specifier && !(d[2] & 0x40);
    if ((Link::sUEIFilter(&p, &r) != 0) != match) abort();
    if (!match) {
        if (r.specifier != key.specifier || r.value.intVal != 0xA5A5A5A5) abort();
        return;
    }
    if (d[2] & 0x80) {
        const uint8_t code = p.dataSize > 3 && d[3] != 0 ? d[3] : aErrUnknown;
        if (r.specifier != d[2] || r.value.byteVal != code) abort();
        return;
    }
    switch (p.dataSize) {
    case 3:
        if (r.type != UEI_TYPE_VOID) abort();
        break;
    case 4:
        if (r.type != UEI_TYPE_BYTE || r.value.byteVal != d[3]) abort();
        break;
    case 5:
    case 6:
        if (r.type != UEI_TYPE_SHORT || r.value.shortVal != bigEndian(d + p.dataSize - 2, 2))
            abort();
        break;
    case 7:
    case 8:
        if (r.type != UEI_TYPE_INT || r.value.intVal != bigEndian(d + p.dataSize - 4, 4)) abort();
        break;
    default:
        if (r.type != UEI_TYPE_INT || r.value.intVal != 0xA5A5A5A5) abort();
    }
}

void checkBytesFilter(const uei& key, uint8_t capacity, PacketInput& in) {
    // Exactly the capacity on the heap, so that a store beyond it is caught.
    std::vector<uint8_t>* buffer = new std::vector<uint8_t>(capacity);
    uint64_t count = 0;
    uei r{};
    r.module = key.module;
    r.command = key.command;
    r.option = key.option;
    r.specifier = key.specifier;
    r.bytesSize = capacity;
    r.value.bytesVal = buffer->data();
    r.bytesCount = &count;
    std::vector<uint8_t> expected;
    aPacket p;
    while (in.packet(&p)) {
        const uint64_t before = count;
        const uint8_t expectSequence = r.bytesSequence & 0x7F;
        if (!EntityClass::sUEIBytesFilter(&p, &r)) {
            if (count != before) abort();
            continue;
        }
        if (r.specifier & 0x80) break; // the transfer ends with an error
        const size_t chunk = p.dataSize - 4u;
        if ((p.data[p.dataSize - 1] & 0x7F) != expectSequence) abort();
        expected.insert(expected.end(), p.data + 3, p.data + 3 + chunk);
        if (count != expected.size() || count > capacity) abort();
        if (r.bytesContinue == 0) break;
        ++r.bytesSequence;
    }
    if (count > capacity || count != expected.size() ||
        !std::equal(expected.begin(), expected.end(), buffer->begin()))
        abort();
    delete buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PacketInput in{data, size};
    uint8_t mode = 0, capacity = 0;
    uei key{};
    if (!in.take(&mode) || !in.take(&key.module) || !in.take(&key.command) ||
        !in.take(&key.option) || !in.take(&key.specifier) || !in.take(&capacity))
        return 0;
    key.specifier &= 0x1F;
    if (mode & 1) {
        checkBytesFilter(key, capacity, in);
    } else {
        aPacket p;
        while (in.packet(&p))
            checkReplyFilter(key, p);
    }
    return 0;
}

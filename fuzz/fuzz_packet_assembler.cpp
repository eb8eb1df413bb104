// Feeds arbitrary bytes to the packet assembler the way a link's input thread does: a refused
// byte or a complete packet starts a fresh one. Every complete packet must serialise back to
// exactly the bytes that built it, the one-step whole-packet take must build the same packet
// from the same place (and take nothing where feeding refuses or runs short), and the UEI
// readers must stay inside the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aPacket.h"
#include "aUEI.h"

namespace {

bool samePacket(const aPacket* a, const aPacket* b) {
    return a->count == b->count && a->address == b->address && a->dataSize == b->dataSize &&
           std::memcmp(a->data, b->data, sizeof a->data) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aPacket* packet = aPacket_Create();
    aPacket* whole = aPacket_Create();
    if (packet == nullptr || whole == nullptr) abort();
    size_t start = 0, taken = aPacket_AddWhole(whole, data, size);
    const auto startAt = [&](size_t next) {
        aPacket_Reset(packet);
        aPacket_Reset(whole);
        start = next;
        taken = aPacket_AddWhole(whole, data + start, size - start);
    };
    for (size_t i = 0; i < size; ++i) {
        if (aPacket_AddByte(packet, data[i]) != aErrNone) {
            if (taken != 0) abort();
            startAt(i + 1);
            continue;
        }
        if (packet->dataSize > aPACKET_MAX_DATA) abort();
        if (!aPacket_IsComplete(packet)) continue;

        if (taken != i + 1 - start || !samePacket(whole, packet)) abort();
        uint8_t wire[2 + aPACKET_MAX_DATA];
        uint64_t length = 0;
        if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone) abort();
        if (length != i + 1 - start || std::memcmp(wire, data + start, length) != 0) abort();
        (void)aUEI_getBytesSequence(packet);
        (void)aUEI_getBytesContinue(packet);
        (void)aUEI_isStreamPacket(packet);
        aPacket* copy = aPacket_Copy(packet);
        if (copy == nullptr || copy->dataSize != packet->dataSize) abort();
        aPacket_Destroy(&copy);
        startAt(i + 1);
    }
    // The input ran out before a whole packet: there was none to take.
    if (taken != 0) abort();
    aPacket_Destroy(&whole);
    aPacket_Destroy(&packet);
    return 0;
}

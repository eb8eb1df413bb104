// Packets read from a fuzz input: [address][size][data...], the size taken modulo 29 so that
// every packet is one a link could deliver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aPacket.h"

// n bytes, most significant first: the models of the targets read fields without the library.
inline uint64_t bigEndian(const uint8_t* d, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | d[i];
    return v;
}

struct PacketInput {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool take(uint8_t* b) {
        if (at >= size) return false;
        *b = data[at++];
        return true;
    }
    // The next packet, or false at the end of the input.
    bool packet(aPacket* p) {
        uint8_t address = 0, length = 0;
        if (!take(&address) || !take(&length)) return false;
        std::memset(p, 0, sizeof *p);
        p->check = aPACKET_CHECK;
        p->address = address;
        p->dataSize = length % (aPACKET_MAX_DATA + 1);
        for (uint8_t i = 0; i < p->dataSize; ++i)
            if (!take(&p->data[i])) return false;
        p->count = static_cast<uint8_t>(p->dataSize + 2);
        return true;
    }
};

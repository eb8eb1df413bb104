// Shared by the boot ROM client tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace recovery_testing {

using Bytes = std::vector<uint8_t>;

// Bytes that differ from their neighbours and from erased flash at the start of each block.
inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

} // namespace recovery_testing

/*
 * The client stream's framing, apart from its socket: a frame from the server handed out as
 * bytes, in reads of any size, and a written block cut into one frame per packet.
 */
#ifndef VORLIXANE_ACLIENTFRAMESPRIVATE_H
#define VORLIXANE_ACLIENTFRAMESPRIVATE_H

#ifndef __cplusplus
#error "aClientFramesPrivate.h is C++ only"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vxclient {

/* The frame being handed out and how far. */
class FrameOut {
public:
    void set(const uint8_t* data, size_t size) {
        mBytes.assign(data, data + size);
        mPosition = 0;
    }
    bool empty() const { return mPosition >= mBytes.size(); }
    /* Up to size bytes of what is left; the frame is done once all are taken. */
    size_t take(uint8_t* out, size_t size) {
        const size_t n = std::min(size, mBytes.size() - mPosition);
        if (n > 0) std::memcpy(out, mBytes.data() + mPosition, n);
        mPosition += n;
        return n;
    }

private:
    std::vector<uint8_t> mBytes;
    size_t mPosition = 0;
};

/* How much of a written block (length at least 1) goes as its next frame: one packet (address,
 * length n, n data bytes) when the block holds it whole, else the rest of the block. */
inline size_t nextFrameLength(const uint8_t* data, size_t length) {
    if (length >= 2 && data[1] + 2u <= length) return data[1] + 2u;
    return length;
}

} // namespace vxclient

#endif

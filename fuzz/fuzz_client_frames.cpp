// The client stream's framing: frames from a server handed out in reads of any size, and
// blocks a link writes cut into frames. Input: records of [kind][length][bytes]: kind bit 0
// clear, a frame from the server, then reads of sizes given by the bytes that follow up to the
// next record (each byte a read of 1 to 256 bytes); set, a written block.
//
// Checked: the bytes handed out are the frames' bytes, in order, each read no larger than
// asked and never empty while a frame has bytes left; a block's frames put together are the
// block, and each frame is one whole packet wherever the block holds one.
#include <cstdint>
#include <vector>

#include "aClientFramesPrivate.h"
#include "property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxclient::FrameOut out;
    std::vector<uint8_t> frames, handed;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t kind = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const std::vector<uint8_t> bytes(data + at + 2, data + at + 2 + length);
        at += 2 + length;
        if (kind & 1) {
            if (bytes.empty()) continue;
            std::vector<uint8_t> joined;
            size_t done = 0;
            while (done < bytes.size()) {
                const size_t left = bytes.size() - done;
                const size_t frame = vxclient::nextFrameLength(bytes.data() + done, left);
                check(frame >= 1 && frame <= left);
                if (left >= 2 && bytes[done + 1] + 2u <= left)
                    check(frame == bytes[done + 1] + 2u);
                else
                    check(frame == left);
                joined.insert(joined.end(), bytes.begin() + done, bytes.begin() + done + frame);
                done += frame;
            }
            check(joined == bytes);
            continue;
        }
        // A new frame only once the last is handed out, as the stream takes them.
        while (!out.empty()) {
            uint8_t buffer[7];
            const size_t got = out.take(buffer, sizeof buffer);
            check(got >= 1 && got <= sizeof buffer);
            handed.insert(handed.end(), buffer, buffer + got);
        }
        out.set(bytes.data(), bytes.size());
        frames.insert(frames.end(), bytes.begin(), bytes.end());
        check(out.empty() == bytes.empty());
        // Reads of the sizes the next record's bytes give, while any are left.
        for (size_t r = 0; at + r < size && r < 4 && !out.empty(); ++r) {
            const size_t want = static_cast<size_t>(data[at + r]) + 1;
            std::vector<uint8_t> buffer(want);
            const size_t got = out.take(buffer.data(), want);
            check(got >= 1 && got <= want);
            handed.insert(handed.end(), buffer.begin(), buffer.begin() + got);
        }
    }
    while (!out.empty()) {
        uint8_t buffer[64];
        const size_t got = out.take(buffer, sizeof buffer);
        check(got >= 1);
        handed.insert(handed.end(), buffer, buffer + got);
    }
    check(handed == frames);
    uint8_t none[1];
    check(out.take(none, 1) == 0);
    return 0;
}

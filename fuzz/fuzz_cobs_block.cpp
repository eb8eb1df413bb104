// The COBS framing stream's block reads against its byte reads: the input's first bytes choose
// how the rest arrives (chunk sizes) and how much each block read asks for. Both ways must hand
// out the same packet bytes and report the same number of damaged frames.
//
// The rate follows the input's length: every byte is read twice through a framing stream, about
// 0.45 us a byte under the sanitizers. A run, mostly of short inputs, makes over 10,000
// executions a processor second; inputs at the 1 KB limit (thirty frames) about 2,000.
#include <algorithm>
#include <vector>

#include "aStream.h"
#include "property.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
    const uint8_t* plan; // chunk sizes, used in turn
    size_t planSize;
    size_t planPos;
};

aErr sGet(uint8_t* byte, void* ref) {
    auto* s = static_cast<Source*>(ref);
    if (s->pos == s->size) return aErrNotReady;
    *byte = s->data[s->pos++];
    return aErrNone;
}

aErr sRead(uint8_t* buffer, size_t size, size_t* got, void* ref) {
    auto* s = static_cast<Source*>(ref);
    *got = 0;
    if (s->pos == s->size) return aErrNotReady;
    size_t chunk = s->planSize > 0 ? 1 + s->plan[s->planPos++ % s->planSize] % 64 : 64;
    chunk = std::min({chunk, size, s->size - s->pos});
    std::copy(s->data + s->pos, s->data + s->pos + chunk, buffer);
    s->pos += chunk;
    *got = chunk;
    return aErrNone;
}

// Every packet byte and the damaged frames, read one way.
void drain(aStream* stream, const Source& source, bool blocks, const uint8_t* sizes,
           size_t sizesCount, std::vector<uint8_t>* out, int* damaged) {
    size_t turn = 0;
    int idle = 0;
    while (idle < 2) { // the last delimiter may leave a frame pending
        uint8_t buffer[128];
        size_t got = 0;
        aErr err;
        if (blocks) {
            const size_t ask =
                sizesCount > 0 ? 1 + sizes[turn++ % sizesCount] % sizeof buffer : sizeof buffer;
            err = aStream_ReadAvailable(stream, buffer, ask, &got);
            check(got <= ask);
        } else {
            err = aStream_Read(stream, buffer, 1);
            got = err == aErrNone ? 1 : 0;
        }
        check(err == aErrNone || err == aErrNotReady || err == aErrPacket);
        check(err != aErrNone || got > 0);
        out->insert(out->end(), buffer, buffer + got);
        *damaged += err == aErrPacket;
        idle = err == aErrNotReady && source.pos == source.size ? idle + 1 : 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t planSize = data[0] % 16, sizesCount = data[1] % 16;
    if (size < 2 + planSize + sizesCount) return 0;
    const uint8_t* plan = data + 2;
    const uint8_t* sizes = plan + planSize;
    const uint8_t* wire = sizes + sizesCount;
    const size_t wireSize = size - 2 - planSize - sizesCount;

    std::vector<uint8_t> byBytes, byBlocks;
    int damagedBytes = 0, damagedBlocks = 0;
    Source bytes{wire, wireSize, 0, nullptr, 0, 0};
    Source blocks{wire, wireSize, 0, plan, planSize, 0};
    aStream* a = nullptr;
    aStream* b = nullptr;
    check(aStream_CreateCobsEncoding(sGet, nullptr, nullptr, nullptr, &bytes, &a) == aErrNone &&
          aStream_CreateCobsEncodingWithRead(sGet, sRead, nullptr, nullptr, nullptr, &blocks, &b) ==
              aErrNone);
    drain(a, bytes, false, nullptr, 0, &byBytes, &damagedBytes);
    drain(b, blocks, true, sizes, sizesCount, &byBlocks, &damagedBlocks);
    check(byBytes == byBlocks && damagedBytes == damagedBlocks);
    aStream_Destroy(&a);
    aStream_Destroy(&b);
    return 0;
}

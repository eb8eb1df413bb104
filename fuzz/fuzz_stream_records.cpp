// Terminated records read from a transport's bytes (the form line-oriented boot ROM replies
// take), through a transport that now and then has nothing ready. Input: a mode byte, two bytes
// of buffer size, the terminator, then the stream. The records read, retried after every "not
// ready", must be exactly the stream cut at each first terminator or full buffer, and a read
// that is not ready leaves the caller's buffer alone.
//
// Below 10,000 executions a second (6,500 to 9,000 a processor second, the lower as a long run's
// corpus grows to longer records): the transport may be not ready as often as every other call,
// and each time the read hands back the record so far and takes it again on the next call, with
// a fresh scratch buffer of the caller's size; a record of n bytes costs on the order of
// n * n / period byte steps.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aStream.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// The transport: the stream's bytes, "not ready" at every period-th call (at most every other
// one, so that reads progress), then the end.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
    unsigned period; // 0: always ready
    unsigned calls;
};

aErr SourceGet(uint8_t* byte, void* ref) {
    auto* s = static_cast<Source*>(ref);
    if (s->pos == s->size) return aErrEOF;
    if (s->period != 0 && ++s->calls % s->period == 0) return aErrNotReady;
    *byte = s->data[s->pos++];
    return aErrNone;
}

using Bytes = std::vector<uint8_t>;

// A record: where in the stream it begins and how many bytes it has.
struct Span {
    size_t at, size;
};

// The records of the stream: up to the first terminator (dropped), or capacity bytes when no
// terminator begins within them; at the end, whatever is left. Only a terminator that begins
// within capacity bytes matters, so each search looks no further than that.
std::vector<Span> Model(const uint8_t* data, size_t size, size_t capacity, const Bytes& term) {
    std::vector<Span> records;
    size_t pos = 0;
    while (pos < size) {
        const uint8_t* end = data + std::min(size, pos + capacity - 1 + term.size());
        const uint8_t* at = std::search(data + pos, end, term.begin(), term.end());
        if (at != end) {
            const size_t found = static_cast<size_t>(at - data);
            records.push_back({pos, found - pos});
            pos = found + term.size();
        } else {
            const size_t n = std::min(capacity, size - pos);
            records.push_back({pos, n});
            pos += n;
        }
    }
    return records;
}

enum Mode { kRecord, kCStringRecord, kCString };

constexpr size_t kLargestBuffer = 1025;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const Mode mode = (data[0] & 3) == 3 ? kCString : (data[0] & 3) == 2 ? kCStringRecord : kRecord;
    const size_t termLength = 1 + (data[0] >> 2 & 3);
    const unsigned period = data[0] >> 4 == 0 ? 0 : (data[0] >> 4) + 1;
    const size_t bufferSize = 2 + (size_t{data[1]} << 8 | data[2]) % (kLargestBuffer - 1);
    if (size < 3 + termLength) return 0;
    Bytes term(data + 3, data + 3 + termLength);
    const uint8_t* stream = data + 3 + termLength;
    const size_t streamSize = size - 3 - termLength;

    // The record capacity and terminator each form reads with.
    size_t capacity = bufferSize;
    if (mode == kCString) {
        term = {0};
        capacity = bufferSize - 1;
    } else if (mode == kCStringRecord) {
        term.resize(std::find(term.begin(), term.end(), 0) - term.begin());
        capacity = bufferSize - 1;
    }
    term.push_back(0); // the terminator string's end, for kCStringRecord
    const std::string termText(reinterpret_cast<const char*>(term.data()));
    term.pop_back();

    Source source{stream, streamSize, 0, period, 0};
    aStream* s = aStream_Create(SourceGet, nullptr, nullptr, nullptr, &source);
    require(s != nullptr);

    if (term.empty()) { // a terminator string of no characters
        char text[2];
        require(aStream_ReadCStringRecord(s, text, sizeof text, "") == aErrParam);
        aStream_Destroy(&s);
        return 0;
    }
    const std::vector<Span> expected = Model(stream, streamSize, capacity, term);
    size_t records = 0;
    Bytes buffer(bufferSize, 0xA5); // exactly sized: a write past it is caught
    static const Bytes untouched(kLargestBuffer, 0xA5);
    for (;;) {
        size_t length = 0xDEAD;
        aErr err;
        if (mode == kRecord)
            err =
                aStream_ReadRecord(s, buffer.data(), &length, bufferSize, term.data(), term.size());
        else if (mode == kCString)
            err = aStream_ReadCString(s, reinterpret_cast<char*>(buffer.data()), bufferSize);
        else
            err = aStream_ReadCStringRecord(s, reinterpret_cast<char*>(buffer.data()), bufferSize,
                                            termText.c_str());
        if (err == aErrNotReady) {
            // Nothing handed out: the next read sees the same bytes.
            require(length == 0xDEAD &&
                    std::memcmp(buffer.data(), untouched.data(), bufferSize) == 0);
            continue;
        }
        if (err == aErrEOF) break;
        require(err == aErrNone && records < expected.size());
        const Span want = expected[records++];
        if (mode == kRecord) {
            require(length == want.size);
        } else {
            // The string forms report no length: the model says where the zero byte must be.
            length = want.size;
            require(length < bufferSize && buffer[length] == 0);
        }
        require(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(length),
                           stream + want.at));
        std::fill(buffer.begin(), buffer.end(), 0xA5);
    }
    require(records == expected.size());
    require(source.pos == streamSize);
    aStream_Destroy(&s);
    return 0;
}

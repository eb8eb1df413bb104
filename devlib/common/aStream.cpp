/*
 * The stream object: reads and writes over a transport's four operations, the pushback
 * ring, records, strings, stream-to-stream copy, and the two file-backed streams.
 */
#include "aStream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "aFile.h"

namespace {

// Stamped into check by stream creation and zeroed by aStream_Destroy; aVALIDSTREAM compares check
// against it, so a handle whose check holds any other value is refused with aErrParam.
constexpr uint16_t kStreamCheck = 0x4321;
// The pushback ring starts at this many bytes and grows by this many whenever it fills; it always
// keeps one slot free, so 512 bytes of capacity hold at most 511.
constexpr uint64_t kRingGrowth = 512;
// Reads up to this many bytes collect on the stack; longer ones get heap working memory.
constexpr size_t kStackReadSize = 64;

} // namespace

// The four transport operations plus the optional block read, all called with ref, and the
// pushback ring: count bytes held, starting at readPos, with writePos the slot for the next
// appended byte. calloc leaves ring null and capacity 0 until a byte is first given back.
struct aStream {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    void* ref;
    aStreamReadProc read;
    uint8_t* ring;
    uint32_t count;
    uint64_t capacity;
    uint64_t readPos;
    uint64_t writePos;
    uint16_t check;
    uint32_t readWaitMs;
    aStreamInterruptProc interrupt;
};

#define aVALIDSTREAM(s) ((s) != nullptr && (s)->check == kStreamCheck)

namespace {

// Rebuilds the ring into a buffer of newCapacity bytes with the held bytes from index 0.
aErr sStreamRegrowRing(aStream* stream, uint64_t newCapacity) {
    // Copies the held bytes out in read order. Example: capacity 512, readPos 500 and count 511
    // copy slots 500..511 and then 0..498 into 0..510 of a 1024-byte ring, leaving readPos 0 and
    // writePos 511. With count 0 the loop never runs, so a capacity of 0 is never used as a
    // divisor.
    auto* grown = static_cast<uint8_t*>(std::malloc(newCapacity));
    if (grown == nullptr) return aErrMemory;
    for (uint32_t i = 0; i < stream->count; ++i)
        grown[i] = stream->ring[(stream->readPos + i) % stream->capacity];
    std::free(stream->ring);
    stream->ring = grown;
    stream->capacity = newCapacity;
    stream->readPos = 0;
    stream->writePos = stream->count;
    return aErrNone;
}

// Answers false on an empty ring without touching *byte; a null byte pointer discards the byte.
bool sStreamGetBufferedChar(aStream* stream, uint8_t* byte) {
    if (stream->count == 0) return false;
    const uint8_t b = stream->ring[stream->readPos];
    stream->readPos = (stream->readPos + 1) % stream->capacity;
    --stream->count;
    if (byte != nullptr) *byte = b;
    return true;
}

// Puts bytes back in front of what the ring holds, so that they are read next. Used when a
// record read has looked further ahead than the record it returns.
aErr sStreamUngetFront(aStream* stream, const uint8_t* bytes, size_t length) {
    // Walks the bytes from last to first, each one stepping readPos back one slot, so that
    // bytes[0] ends up at readPos and is read first. Adding capacity before subtracting 1 keeps
    // readPos from wrapping below zero. Growth starts at count + 1 so the free slot that
    // aStreamBufferChar keeps is never used.
    for (size_t i = length; i-- > 0;) {
        if (stream->ring == nullptr || stream->count + 1 >= stream->capacity) {
            const aErr err = stream->ring == nullptr
                                 ? sStreamRegrowRing(stream, kRingGrowth)
                                 : sStreamRegrowRing(stream, stream->capacity + kRingGrowth);
            if (err != aErrNone) return err;
        }
        stream->readPos = (stream->readPos + stream->capacity - 1) % stream->capacity;
        stream->ring[stream->readPos] = bytes[i];
        ++stream->count;
    }
    return aErrNone;
}

// Appends at the back of the ring. The callers only use it after the transport itself answered,
// which means the ring was emptied first, so the given-back bytes come out again in their original
// order.
aErr sStreamGiveBack(aStream* stream, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const aErr err = aStreamBufferChar(stream, bytes[i]);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

// One byte: the pushback ring first, then the transport.
inline aErr sStreamNextByte(aStream* stream, uint8_t* byte) {
    if (sStreamGetBufferedChar(stream, byte)) return aErrNone;
    return stream->get(byte, stream->ref);
}

// Working memory for a read: on the stack when small.
class ScratchBuffer {
public:
    // Reads longer than kStackReadSize use nothrow new, so a failed allocation leaves data() null;
    // every caller checks for that and answers aErrResource. Copying is deleted because the object
    // owns heap_.
    explicit ScratchBuffer(size_t length)
        : heap_(length > kStackReadSize ? new (std::nothrow) uint8_t[length] : nullptr),
          data_(length > kStackReadSize ? heap_ : stack_) {}
    ~ScratchBuffer() { delete[] heap_; }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    uint8_t* data() const { return data_; }

private:
    uint8_t stack_[kStackReadSize];
    uint8_t* heap_;
    uint8_t* data_;
};

} // namespace

extern "C" {

// Without a block read, aStream_ReadAvailable falls back to a single get-byte call.
aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                        aStreamDeleteProc del, void* ownerReference) {
    return aStream_CreateWithRead(get, nullptr, put, write, del, ownerReference);
}

aStream* aStream_CreateWithRead(aStreamGetProc get, aStreamReadProc read, aStreamPutProc put,
                                aStreamWriteProc write, aStreamDeleteProc del,
                                void* ownerReference) {
    // calloc zeroes the ring fields and the interrupt, so a new stream holds nothing given back
    // and has no interrupt.
    auto* stream = static_cast<aStream*>(std::calloc(1, sizeof(aStream)));
    if (stream == nullptr) return nullptr;
    stream->get = get;
    stream->read = read;
    stream->put = put;
    stream->write = write;
    stream->del = del;
    stream->ref = ownerReference;
    stream->readWaitMs = aSTREAM_INPUT_WAIT_MS;
    stream->check = kStreamCheck;
    return stream;
}

void aStream_SetReadWait(aStream* stream, uint32_t milliseconds) {
    if (aVALIDSTREAM(stream)) stream->readWaitMs = milliseconds;
}

// An invalid handle reads as a wait of 0.
uint32_t aStream_ReadWait(const aStream* stream) {
    return aVALIDSTREAM(stream) ? stream->readWaitMs : 0;
}

void aStream_SetInterrupt(aStream* stream, aStreamInterruptProc interrupt) {
    if (aVALIDSTREAM(stream)) stream->interrupt = interrupt;
}

// Passes the owner reference to the interrupt operation; nothing happens when no interrupt is set.
void aStream_Interrupt(aStream* stream) {
    if (aVALIDSTREAM(stream) && stream->interrupt != nullptr) stream->interrupt(stream->ref);
}

// The handle is cleared before it is validated, so the caller's pointer is null on every path. The
// delete operation's result is kept and returned only after the ring and the stream are freed;
// check is zeroed before the free.
aErr aStream_Destroy(aStream** streamHandleAddress) {
    if (streamHandleAddress == nullptr) return aErrParam;
    aStream* stream = *streamHandleAddress;
    *streamHandleAddress = nullptr;
    if (!aVALIDSTREAM(stream)) return aErrParam;
    aErr err = aErrNone;
    if (stream->del != nullptr) err = stream->del(stream->ref);
    std::free(stream->ring);
    stream->check = 0;
    std::free(stream);
    return err;
}

// Appends at writePos, so bytes given back one call at a time are read in the order they were
// given. Growth happens at count == capacity - 1: with capacity 512 and 511 bytes held, the ring
// is rebuilt at 1024 before the new byte is stored.
aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    if (stream->ring == nullptr) {
        stream->ring = static_cast<uint8_t*>(std::malloc(kRingGrowth));
        if (stream->ring == nullptr) return aErrMemory;
        stream->capacity = kRingGrowth;
        stream->count = 0;
        stream->readPos = 0;
        stream->writePos = 0;
    } else if (stream->count >= stream->capacity - 1) {
        const aErr err = sStreamRegrowRing(stream, stream->capacity + kRingGrowth);
        if (err != aErrNone) return err;
    }
    stream->ring[stream->writePos] = byte;
    stream->writePos = (stream->writePos + 1) % stream->capacity;
    ++stream->count;
    return aErrNone;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t length) {
    if (!aVALIDSTREAM(stream) || buffer == nullptr) return aErrParam;
    if (stream->get == nullptr) return aErrMode;
    if (length == 0) return aErrNone;

    // The link engine reads one byte at a time: no working memory needed.
    if (length == 1) {
        // A single byte is stored only on success, so this path needs no working memory to keep
        // *buffer untouched on failure.
        uint8_t byte;
        const aErr err = sStreamNextByte(stream, &byte);
        if (err == aErrNone) *buffer = byte;
        return err;
    }

    // Bytes gather in working memory rather than the caller's buffer so that the buffer stays
    // untouched when the read has to be given back.
    ScratchBuffer scratch(length);
    uint8_t* work = scratch.data();
    if (work == nullptr) return aErrResource;
    size_t got = 0;
    aErr err = aErrNone;
    while (got < length && err == aErrNone) {
        err = sStreamNextByte(stream, &work[got]);
        if (err == aErrNone) ++got;
    }
    if (err == aErrNotReady) {
        // Nothing is torn: the next read starts with these same bytes.
        const aErr back = sStreamGiveBack(stream, work, got);
        // When giving the bytes back fails, that failure is reported in place of aErrNotReady.
        return back != aErrNone ? back : aErr{aErrNotReady};
    }
    // On aErrEOF the got bytes (fewer than length) are stored, but the count is not reported. On
    // any other failure the buffer is untouched and the bytes already taken are not given back.
    if (err == aErrNone || err == aErrEOF) std::memcpy(buffer, work, got);
    return err;
}

// *got is zeroed first so that it reads 0 on every early return where got is non-null.
aErr aStream_ReadAvailable(aStream* stream, uint8_t* buffer, size_t size, size_t* got) {
    if (got != nullptr) *got = 0;
    if (!aVALIDSTREAM(stream) || buffer == nullptr || got == nullptr) return aErrParam;
    if (stream->get == nullptr && stream->read == nullptr) return aErrMode;
    if (size == 0) return aErrNone;
    // Given-back bytes are served alone, with no transport call, even when they fill less than
    // size.
    if (stream->count > 0) {
        while (*got < size && sStreamGetBufferedChar(stream, &buffer[*got]))
            ++*got;
        return aErrNone;
    }
    if (stream->read != nullptr) {
        const aErr err = stream->read(buffer, size, got, stream->ref);
        // Clamps an over-reported count so that *got never exceeds the buffer.
        if (*got > size) *got = size;
        return err;
    }
    const aErr err = stream->get(buffer, stream->ref);
    if (err == aErrNone) *got = 1;
    return err;
}

// Blocks of more than one byte go to the block write operation. A single byte goes to put, or to
// write when there is no put. Without write, put is called byte by byte and stops at the first
// failure, after the earlier bytes have already been sent.
aErr aStream_Write(aStream* stream, const uint8_t* data, size_t length) {
    if (!aVALIDSTREAM(stream) || data == nullptr) return aErrParam;
    if (stream->write == nullptr && stream->put == nullptr) return aErrMode;
    if (length == 0) return aErrNone;
    if (stream->write != nullptr && (length > 1 || stream->put == nullptr))
        return stream->write(data, length, stream->ref);
    for (size_t i = 0; i < length; ++i) {
        const aErr err = stream->put(&data[i], stream->ref);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* lengthOut, size_t bufferSize,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || buffer == nullptr || terminator == nullptr ||
        terminatorLength == 0 || bufferSize == 0)
        return aErrParam;
    if (stream->get == nullptr) return aErrMode;

    ScratchBuffer recordMemory(bufferSize);
    // Bytes already read that must be examined again before new ones: when a partly matched
    // terminator is broken, its first byte is data and a terminator may start in the rest.
    // Matched plus pending bytes never exceed the terminator length.
    ScratchBuffer pendingMemory(terminatorLength), spareMemory(terminatorLength);
    uint8_t* record = recordMemory.data();
    uint8_t* pending = pendingMemory.data();
    uint8_t* spare = spareMemory.data();
    if (record == nullptr || pending == nullptr || spare == nullptr) return aErrResource;

    // match counts how many terminator bytes have been matched so far. pending[pendingHead..]
    // holds pendingCount bytes that must be examined again before any new byte is read.
    size_t got = 0, match = 0, pendingHead = 0, pendingCount = 0;
    aErr err = aErrNone;
    bool complete = false;
    while (!complete) {
        uint8_t byte;
        if (pendingCount > 0) {
            byte = pending[pendingHead++];
            --pendingCount;
        } else if ((err = sStreamNextByte(stream, &byte)) != aErrNone) {
            break;
        }
        // A byte that extends the match is held back from the record until the match either
        // completes or breaks.
        if (byte == terminator[match]) {
            complete = ++match == terminatorLength;
            continue;
        }
        // On a broken match, terminator[0] becomes data, and the rest of the matched part plus the
        // breaking byte are queued for re-examination ahead of any older pending bytes. Example:
        // terminator "aab" and input "aaab": the third 'a' breaks the match at 2, so one 'a' goes
        // to the record, pending becomes "aa", and those two bytes plus 'b' complete the
        // terminator, giving the record "a".
        if (match > 0) {
            size_t n = 0;
            for (size_t i = 1; i < match; ++i)
                spare[n++] = terminator[i];
            spare[n++] = byte;
            for (size_t i = 0; i < pendingCount; ++i)
                spare[n++] = pending[pendingHead + i];
            std::swap(pending, spare);
            pendingHead = 0;
            pendingCount = n;
            byte = terminator[0];
            match = 0;
        }
        record[got++] = byte;
        // Matching bytes are never stored, so a full buffer is detected only after a data byte is
        // stored, when match is 0.
        complete = got == bufferSize;
    }

    // The record bytes and then the partly matched terminator go back in the order they were read,
    // so a retry sees exactly the same input.
    if (err == aErrNotReady) {
        // Only the transport answers "not ready", so the ring is empty and nothing is pending:
        // everything taken goes back in order.
        aErr back = sStreamGiveBack(stream, record, got);
        if (back == aErrNone) back = sStreamGiveBack(stream, terminator, match);
        return back != aErrNone ? back : aErr{aErrNotReady};
    }
    // Any other failure returns at once, leaving buffer and lengthOut untouched.
    if (err != aErrNone && err != aErrEOF) return err;
    // Example: terminator "\r\n", bufferSize 4, input "abc\r" then the end: the pending '\r' fills
    // the fourth slot and the call returns aErrNone with length 4. aErrEOF is only reported when
    // the record is empty.
    if (err == aErrEOF) {
        // The input ended inside what looked like a terminator: those bytes are data, and
        // what no longer fits stays for the next read.
        size_t i = 0;
        while (i < match && got < bufferSize)
            record[got++] = terminator[i++];
        const aErr back = sStreamUngetFront(stream, &terminator[i], match - i);
        if (back != aErrNone) return back;
        if (got > 0) err = aErrNone;
    } else if (pendingCount > 0) {
        const aErr back = sStreamUngetFront(stream, &pending[pendingHead], pendingCount);
        if (back != aErrNone) return back;
    }
    std::memcpy(buffer, record, got);
    if (lengthOut != nullptr) *lengthOut = got;
    return err;
}

// With dataLength 0 only the terminator is written, because aStream_Write accepts a length of 0 as
// a no-op.
aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t dataLength,
                         const uint8_t* terminator, size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || data == nullptr || terminator == nullptr || terminatorLength == 0)
        return aErrParam;
    const aErr err = aStream_Write(stream, data, dataLength);
    if (err != aErrNone) return err;
    return aStream_Write(stream, terminator, terminatorLength);
}

// Reads at most bufferSize - 1 bytes, with the zero byte as the terminator, so there is room for
// the added '\0'. Example: bufferSize 8 stores up to 7 characters. On aErrEOF with nothing read,
// or on any failure, no '\0' is written.
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t bufferSize) {
    if (bufferSize < 2) return aErrParam;
    static const uint8_t zero = 0;
    size_t length = 0;
    const aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length,
                                        bufferSize - 1, &zero, 1);
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

aErr aStream_WriteCString(aStream* stream, const char* string) {
    if (string == nullptr) return aErrParam;
    const auto* bytes = reinterpret_cast<const uint8_t*>(string);
    const aErr err = aStream_Write(stream, bytes, std::strlen(string));
    if (err != aErrNone) return err;
    static const uint8_t zero = 0;
    return aStream_Write(stream, &zero, 1);
}

// The terminator is the string's characters without its zero byte. An empty terminator string has
// length 0, which aStream_ReadRecord refuses with aErrParam.
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t bufferSize,
                               const char* terminatorString) {
    if (terminatorString == nullptr || bufferSize < 2) return aErrParam;
    size_t length = 0;
    const aErr err = aStream_ReadRecord(
        stream, reinterpret_cast<uint8_t*>(buffer), &length, bufferSize - 1,
        reinterpret_cast<const uint8_t*>(terminatorString), std::strlen(terminatorString));
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

// The terminator length counts its zero byte, so an empty terminator string writes just the zero
// byte.
aErr aStream_WriteCStringRecord(aStream* stream, const char* string, const char* terminatorString) {
    if (string == nullptr || terminatorString == nullptr) return aErrParam;
    return aStream_WriteRecord(
        stream, reinterpret_cast<const uint8_t*>(string), std::strlen(string),
        reinterpret_cast<const uint8_t*>(terminatorString), std::strlen(terminatorString) + 1);
}

// Moves one byte per get and put call. The end of the input is the normal finish and gives
// aErrNone; aErrNotReady and every other get or put result end the copy with that result.
aErr aStream_Flush(aStream* inStream, aStream* outStream) {
    if (!aVALIDSTREAM(inStream) || !aVALIDSTREAM(outStream)) return aErrParam;
    if (inStream->get == nullptr || outStream->put == nullptr) return aErrMode;
    for (;;) {
        uint8_t byte;
        aErr err = inStream->get(&byte, inStream->ref);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = outStream->put(&byte, outStream->ref);
        if (err != aErrNone) return err;
    }
}

} // extern "C"

/* ---- file streams ------------------------------------------------------------------------ */

namespace {

// A null file reference answers aErrIO; otherwise the file read's own result is passed on.
aErr sFileGet(uint8_t* byte, void* ref) {
    if (ref == nullptr) return aErrIO;
    return aFile_Read(static_cast<aFileHandle>(ref), byte, 1, nullptr);
}

aErr sFilePut(const uint8_t* byte, void* ref) {
    if (ref == nullptr) return aErrIO;
    return aFile_Write(static_cast<aFileHandle>(ref), byte, 1, nullptr);
}

aErr sFileWrite(const uint8_t* data, size_t length, void* ref) {
    if (ref == nullptr) return aErrIO;
    return aFile_Write(static_cast<aFileHandle>(ref), data, length, nullptr);
}

// aFile_Close takes the handle's address, so a local copy is passed.
aErr sFileDelete(void* ref) {
    if (ref == nullptr) return aErrIO;
    aFileHandle file = static_cast<aFileHandle>(ref);
    return aFile_Close(&file);
}

// An output stream has no get operation, so reading it gives aErrMode; an input stream has neither
// put nor write, so writing it gives aErrMode. A null path or out-pointer answers aErrResource
// rather than aErrParam, and the file is closed again when the stream cannot be allocated.
aErr sStreamCreateFile(const char* path, aStream** streamOut, bool output) {
    if (streamOut != nullptr) *streamOut = nullptr;
    if (path == nullptr || streamOut == nullptr) return aErrResource;
    aFileHandle file = aFile_Open(path, output ? aFileModeWrite : aFileModeRead);
    if (file == nullptr) return aErrResource;
    aStream* stream = output ? aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file)
                             : aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file);
    if (stream == nullptr) {
        aFile_Close(&file);
        return aErrResource;
    }
    *streamOut = stream;
    return aErrNone;
}

} // namespace

extern "C" {

aErr aStream_CreateFileInput(const char* path, aStream** streamOut) {
    return sStreamCreateFile(path, streamOut, false);
}

aErr aStream_CreateFileOutput(const char* path, aStream** streamOut) {
    return sStreamCreateFile(path, streamOut, true);
}

} // extern "C"

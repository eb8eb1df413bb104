// Block reads: whatever has arrived, in one call, from the pushback ring, a transport's block
// read or its get-byte; COBS frames decoded a run at a time, with a damaged frame reported
// after the good bytes before it; serial and socket streams reading what is waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <random>
#include <vector>

#include "aStream.h"
#include "cobs_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// Upper bound on how long the polling loops below keep trying a real descriptor, so a stream that
// never delivers fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(10);

// An in-memory transport: each block read hands out the next chunk; get-byte takes one byte of
// it. With `blockRead` false the stream has no block read operation.
struct Chunks {
    // Pending input, taken from the front. A chunk drained byte by byte through get stays queued
    // as an empty entry until the next get or block read removes it.
    std::deque<Bytes> chunks;
    // Call counters that let a test check which transport operation the stream used, and how many
    // times.
    int blockReads = 0, byteReads = 0;

    // Takes one byte from the first chunk that still has bytes. It reports not ready only when
    // every queued chunk is empty.
    static aErr get(uint8_t* byte, void* ref) {
        auto* c = static_cast<Chunks*>(ref);
        ++c->byteReads;
        // Skipping drained chunks here keeps an emptied chunk from hiding the bytes queued behind
        // it.
        while (!c->chunks.empty() && c->chunks.front().empty())
            c->chunks.pop_front();
        if (c->chunks.empty()) return aErrNotReady;
        *byte = c->chunks.front().front();
        c->chunks.front().erase(c->chunks.front().begin());
        return aErrNone;
    }
    // Hands out bytes from the front chunk only and never joins two chunks, so a test can count
    // the inner reads from what comes back. For example, with size 3 and a front chunk {1,2,3,4},
    // it copies 1,2,3 and leaves {4} at the front.
    static aErr read(uint8_t* buffer, size_t size, size_t* got, void* ref) {
        auto* c = static_cast<Chunks*>(ref);
        ++c->blockReads;
        *got = 0;
        if (c->chunks.empty()) return aErrNotReady;
        Bytes& front = c->chunks.front();
        *got = std::min(size, front.size());
        std::copy(front.begin(), front.begin() + static_cast<long>(*got), buffer);
        front.erase(front.begin(), front.begin() + static_cast<long>(*got));
        // Dropping the emptied chunk makes the next call start on the following one.
        if (front.empty()) c->chunks.pop_front();
        return *got > 0 ? aErrNone : aErrNotReady;
    }
};

using cobs_testing::cobsFrame;

// Joins the parts in order, for example several COBS frames into one wire buffer, or their
// payloads into the expected output.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes v;
    for (const Bytes& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// One block read: the bytes and the result.
struct Read {
    Bytes bytes;
    aErr err;
};
// Wraps one aStream_ReadAvailable call. got starts at 99, so a call that fails to set it would
// show up as 99 zero bytes instead of passing unnoticed.
Read readAvailable(aStream* s, size_t size = 256) {
    Bytes buffer(size);
    size_t got = 99;
    const aErr err = aStream_ReadAvailable(s, buffer.data(), buffer.size(), &got);
    // Keeps only the bytes the stream reported. This relies on got never exceeding the buffer
    // size.
    buffer.resize(got);
    return {buffer, err};
}

// Payloads for the COBS tests. cobsFrame wraps each one, and the decoding stream must give them
// back byte for byte.
const Bytes kA{0x02, 0x02, 0x11, 0x00}, kB{0x04, 0x00}, kC{0x06, 0x01, 0x33};

} // namespace

// Runs the same checks twice: once with a block read operation and once with get-byte only. In
// both cases the unused operation must never be called.
TEST(BlockRead, RingFirstThenTheTransportsBlockReadOrOneGetByte) {
    for (bool blockRead : {true, false}) {
        SCOPED_TRACE(blockRead ? "block read" : "get-byte only");
        Chunks c;
        c.chunks = {{1, 2, 3}, {4}};
        aStream* s = aStream_CreateWithRead(Chunks::get, blockRead ? Chunks::read : nullptr,
                                            nullptr, nullptr, nullptr, &c);
        ASSERT_NE(s, nullptr);
        // Pushes 9 back onto the stream's ring, so it must come out before any transport byte.
        ASSERT_EQ(aStreamBufferChar(s, 9), aErrNone);
        Read r = readAvailable(s);
        EXPECT_EQ(r.err, aErrNone);
        // The ring is emptied in a call of its own and is never joined with transport bytes in the
        // same result.
        EXPECT_EQ(r.bytes, Bytes{9}) << "given-back bytes alone";
        r = readAvailable(s);
        EXPECT_EQ(r.err, aErrNone);
        // With a block read, one call returns the whole first chunk. With get-byte only, each call
        // returns a single byte.
        EXPECT_EQ(r.bytes, blockRead ? Bytes({1, 2, 3}) : Bytes{1});
        if (!blockRead) {
            EXPECT_EQ(readAvailable(s).bytes, Bytes{2});
            EXPECT_EQ(readAvailable(s).bytes, Bytes{3});
        }
        // {4} is a separate chunk, so even the block read path returns it in a call of its own.
        EXPECT_EQ(readAvailable(s).bytes, Bytes{4});
        r = readAvailable(s);
        // Both chunks are used up: not ready, and got set to 0.
        EXPECT_EQ(r.err, aErrNotReady);
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_EQ(blockRead ? c.byteReads : c.blockReads, 0);
        aStream_Destroy(&s);
    }
}

// A stream with only get-byte, and one with no read operation at all.
TEST(BlockRead, BadArgumentsAndMissingOperations) {
    Chunks c;
    aStream* s = aStream_Create(Chunks::get, nullptr, nullptr, nullptr, &c);
    aStream* writeOnly = aStream_Create(nullptr, nullptr, nullptr, nullptr, &c);
    uint8_t b[4];
    size_t got = 7;
    // A null stream is rejected, and got still drops from 7 to 0.
    EXPECT_EQ(aStream_ReadAvailable(nullptr, b, sizeof b, &got), aErrParam);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(aStream_ReadAvailable(s, nullptr, sizeof b, &got), aErrParam);
    EXPECT_EQ(aStream_ReadAvailable(s, b, sizeof b, nullptr), aErrParam);
    // A stream without get-byte cannot be read at all. It reports a mode error, not a parameter
    // error.
    EXPECT_EQ(aStream_ReadAvailable(writeOnly, b, sizeof b, &got), aErrMode);
    // A zero-size read succeeds at once without touching the transport, which byteReads staying 0
    // confirms.
    EXPECT_EQ(aStream_ReadAvailable(s, b, 0, &got), aErrNone);
    EXPECT_EQ(c.byteReads, 0) << "a read of nothing calls nothing";
    aStream_Destroy(&s);
    aStream_Destroy(&writeOnly);
}

// ---- COBS frames ---------------------------------------------------------------------------

namespace {

// Wraps the in-memory transport in a COBS-decoding stream. With blockRead false, decoding must go
// through get-byte one byte at a time. EXPECT is used because a function returning a value cannot
// use ASSERT, so a failed create returns null.
aStream* cobsOver(Chunks& c, bool blockRead = true) {
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateCobsEncodingWithRead(Chunks::get, blockRead ? Chunks::read : nullptr,
                                                 nullptr, nullptr, nullptr, &c, &s),
              aErrNone);
    return s;
}

} // namespace

TEST(CobsBlockRead, EveryFrameThatHasArrivedInOneCall) {
    Chunks c;
    c.chunks = {cat({cobsFrame(kA), cobsFrame(kB), cobsFrame(kC)})};
    aStream* s = cobsOver(c);
    const Read r = readAvailable(s);
    EXPECT_EQ(r.err, aErrNone);
    EXPECT_EQ(r.bytes, cat({kA, kB, kC}));
    // Three whole frames in one chunk come out of a single inner read.
    EXPECT_EQ(c.blockReads, 1);
    EXPECT_EQ(readAvailable(s).err, aErrNotReady);
    aStream_Destroy(&s);
}

TEST(CobsBlockRead, DamagedFrameIsReportedAfterTheGoodBytesBeforeIt) {
    Chunks c;
    // The true argument to cobsFrame builds a frame the decoder must reject, placed here between
    // two good frames.
    c.chunks = {cat({cobsFrame(kA), cobsFrame({0x02, 0x01, 0x44}, true), cobsFrame(kC)})};
    aStream* s = cobsOver(c);
    Read r = readAvailable(s);
    // The call returns kA together with aErrPacket, so the good bytes are not lost to the error.
    EXPECT_EQ(r.err, aErrPacket);
    EXPECT_EQ(r.bytes, kA);
    r = readAvailable(s);
    EXPECT_EQ(r.err, aErrNone);
    EXPECT_EQ(r.bytes, kC) << "what followed the damaged frame was kept";

    // A damaged frame first: nothing good before it.
    c.chunks = {cat({cobsFrame(kB, true), cobsFrame(kB)})};
    r = readAvailable(s);
    EXPECT_EQ(r.err, aErrPacket);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(readAvailable(s).bytes, kB);
    aStream_Destroy(&s);
}

TEST(CobsBlockRead, FramesSplitAcrossReadsAndSmallBuffers) {
    Chunks c;
    // A 30-byte packet whose frame is split after 10 bytes, so the first chunk holds only part of
    // it.
    Bytes big{0x08, 28};
    for (uint8_t i = 0; i < 28; ++i)
        big.push_back(static_cast<uint8_t>(i * 7));
    const Bytes wire = cat({cobsFrame(big), cobsFrame(kC)});
    c.chunks = {Bytes(wire.begin(), wire.begin() + 10), Bytes(wire.begin() + 10, wire.end())};
    aStream* s = cobsOver(c);
    Read r = readAvailable(s);
    // With part of the first frame and no delimiter, the call has nothing to give.
    EXPECT_EQ(r.err, aErrNotReady) << "no frame complete yet";
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(c.blockReads, 1) << "one inner read per call";

    // The rest arrives; a caller taking 4 bytes at a time gets everything in order.
    Bytes all;
    // big and kC together are 33 bytes, which takes at least 9 calls of 4 bytes. The bound of 20
    // only keeps a broken decoder from looping forever.
    for (int i = 0; i < 20 && all.size() < big.size() + kC.size(); ++i) {
        r = readAvailable(s, 4);
        EXPECT_LE(r.bytes.size(), 4u);
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    }
    EXPECT_EQ(all, cat({big, kC}));
    aStream_Destroy(&s);
}

// Whatever the chunking and the caller's buffer sizes, block reads and byte reads (mixed in
// any order) hand out the same bytes and report the same damaged frames.
TEST(CobsBlockRead, AgreesWithByteReadsUnderAnyChunking) {
    // The fixed seed makes the rounds repeatable, so a round number in a failure can be
    // reproduced.
    std::mt19937 random(12);
    for (int round = 0; round < 200; ++round) {
        Bytes wire, expected;
        int damaged = 0;
        for (int f = 0; f < 6; ++f) {
            // Random packet: an even first byte from 2 to 120, a length byte from 0 to 28, then
            // that many bytes. About a quarter of those bytes are zero, so the encoder must handle
            // zeros.
            Bytes p{static_cast<uint8_t>(2 * (1 + random() % 60)),
                    static_cast<uint8_t>(random() % 29)};
            for (uint8_t i = 0; i < p[1]; ++i)
                p.push_back(static_cast<uint8_t>(random() % 4 == 0 ? 0 : random()));
            // About one frame in four is damaged. Its payload is left out of the expected output
            // and counted instead.
            const bool bad = random() % 4 == 0;
            const Bytes frame = cobsFrame(p, bad);
            wire.insert(wire.end(), frame.begin(), frame.end());
            if (bad)
                ++damaged;
            else
                expected.insert(expected.end(), p.begin(), p.end());
        }
        Chunks c;
        // Splits the wire into chunks of 1 to 40 bytes, so frame boundaries and chunk boundaries
        // fall anywhere.
        for (size_t at = 0; at < wire.size();) {
            const size_t n = std::min<size_t>(1 + random() % 40, wire.size() - at);
            c.chunks.emplace_back(wire.begin() + static_cast<long>(at),
                                  wire.begin() + static_cast<long>(at + n));
            at += n;
        }
        // Even rounds give the decoder a block read; odd rounds give it get-byte only.
        aStream* s = cobsOver(c, round % 2 == 0);
        Bytes got;
        int reported = 0, idle = 0;
        // Ends after three not-ready results in a row with the transport empty. Any byte or error
        // resets the count, so bytes the decoder still holds are drained first.
        while (idle < 3) {
            // One call in three reads a single byte through aStream_Read, interleaving both read
            // paths on the same decoder state.
            if (random() % 3 == 0) {
                uint8_t b;
                const aErr err = aStream_Read(s, &b, 1);
                if (err == aErrNone) got.push_back(b);
                reported += err == aErrPacket;
                idle = err == aErrNotReady && c.chunks.empty() ? idle + 1 : 0;
            } else {
                const Read r = readAvailable(s, 1 + random() % 50);
                got.insert(got.end(), r.bytes.begin(), r.bytes.end());
                reported += r.err == aErrPacket;
                idle = r.err == aErrNotReady && c.chunks.empty() ? idle + 1 : 0;
            }
        }
        ASSERT_EQ(got, expected) << "round " << round;
        ASSERT_EQ(reported, damaged) << "round " << round;
        aStream_Destroy(&s);
    }
}

// ---- serial and socket streams ---------------------------------------------------------------

namespace {

// Block reads until `want` bytes came or the patience ran out.
Bytes readUntil(aStream* s, size_t want) {
    // Each pass is one block read of up to 512 bytes. Results other than none or not ready are
    // flagged, but the loop keeps collecting.
    Bytes all;
    const auto end = Clock::now() + kPatience;
    while (all.size() < want && Clock::now() < end) {
        const Read r = readAvailable(s, 512);
        EXPECT_TRUE(r.err == aErrNone || r.err == aErrNotReady) << r.err;
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    }
    return all;
}

} // namespace

TEST(SerialBlockRead, PacketsOfEveryFrameWaitingOnThePort) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Raw mode on the slave keeps the line discipline from altering bytes written on the master.
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    for (bool framed : {true, false}) {
        SCOPED_TRACE(framed ? "COBS" : "raw");
        aStream* s = nullptr;
        // Rate 6, which the settings test below maps to 115200 baud.
        ASSERT_EQ(framed ? aStream_CreateSerial_Packetized(name, 6, 0, 0, 0, &s)
                         : aStream_CreateSerial(name, 6, 0, 0, 0, &s),
                  aErrNone);
        EXPECT_EQ(readAvailable(s).err, aErrNotReady) << "nothing waiting";
        const Bytes wire =
            framed ? cat({cobsFrame(kA), cobsFrame(kB), cobsFrame(kC)}) : Bytes(300, 0x5A);
        const Bytes expected = framed ? cat({kA, kB, kC}) : wire;
        ASSERT_EQ(write(master, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        EXPECT_EQ(readUntil(s, expected.size()), expected);
        aStream_Destroy(&s);
    }
    close(slave);
    close(master);
}

TEST(SocketBlockRead, WhatArrivedInOneCallAndAClosedPeerReadsIdle) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port, which getsockname reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 2), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

    aStream* s = nullptr;
    // The address goes in network byte order and the port in host byte order.
    ASSERT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), &s), aErrNone);
    // The stream connected during create, so its connection is already queued on the listener.
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(readAvailable(s).err, aErrNotReady);
    // A 13-step pattern wrapping mod 256, so misordered or dropped bytes show up.
    Bytes sent(1500);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(write(peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(readUntil(s, sent.size()), sent);

    // The peer closes: reads are idle, and the next write reconnects and arrives whole.
    close(peer);
    const auto end = Clock::now() + kPatience;
    Read r;
    // Reads may still succeed briefly after the close. The loop waits, within the time limit, for
    // the first result that is not a success.
    do {
        r = readAvailable(s);
    } while (r.err == aErrNone && Clock::now() < end);
    // A closed peer reads as idle, not as an error, and stays that way on the next call.
    EXPECT_EQ(r.err, aErrNotReady);
    EXPECT_EQ(readAvailable(s).err, aErrNotReady);
    const Bytes again{1, 2, 3};
    // Writing after the peer is gone must reconnect, which shows up as a new connection on the
    // listener.
    ASSERT_EQ(aStream_Write(s, again.data(), again.size()), aErrNone);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    Bytes got(3);
    // MSG_WAITALL waits until all three bytes have arrived.
    ASSERT_EQ(recv(peer, got.data(), got.size(), MSG_WAITALL), 3);
    EXPECT_EQ(got, again);
    aStream_Destroy(&s);
    close(peer);
    close(listener);
}

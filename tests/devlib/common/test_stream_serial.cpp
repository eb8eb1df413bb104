// Serial streams, raw and COBS-framed, on pseudo-terminal pairs: the test holds the master
// end and plays the module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "aStream.h"
#include "cobs_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);

// Builds the exact frame the framed stream is expected to send or accept for a packet.
Bytes frameOf(const Bytes& packet) {
    return cobs_testing::cobsFrame(packet);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes v;
    for (const Bytes& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}
// A 30-byte packet: the given first byte, a length of 28, then i*9 for i from 0 to 27. Its frame
// is 33 bytes long.
Bytes packet28(uint8_t address) {
    Bytes p{address, 28};
    for (uint8_t i = 0; i < 28; ++i)
        p.push_back(static_cast<uint8_t>(i * 9)); // zeros included
    return p;
}

// Each test gets a fresh pseudo-terminal pair. The stream opens the slave by path, and the test
// writes and reads the master.
class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        // The test's own slave descriptor keeps the pair alive when a stream closes, and
        // the master end must not translate what it passes.
        struct termios raw;
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
        // before is recorded after the raw change, so it is exactly what a destroyed stream must
        // put back.
        ASSERT_EQ(tcgetattr(slave, &before), 0);
    }
    void TearDown() override {
        // The stream is destroyed before the descriptors are closed.
        if (stream != nullptr) aStream_Destroy(&stream);
        // A test that hangs up the line closes master itself and sets it to -1.
        if (master >= 0) close(master);
        close(slave);
    }

    void toStream(const Bytes& b) {
        // The whole buffer must go out in one write; a short write fails the test.
        ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // What the stream sent, waiting for exactly n bytes.
    Bytes fromStream(size_t n) {
        Bytes got;
        const auto end = Clock::now() + kPatience;
        while (got.size() < n && Clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[256];
            const ssize_t r = read(master, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // True when nothing arrives within 50 ms, meaning the stream sent no bytes beyond those
    // already read.
    bool masterIdle() {
        pollfd p{master, POLLIN, 0};
        return poll(&p, 1, 50) == 0;
    }
    // n bytes read one at a time; counts the corrupt frames met on the way.
    Bytes readStream(size_t n, int* corrupt = nullptr) {
        Bytes got;
        const auto end = Clock::now() + kPatience;
        // Without a counter, an aErrPacket falls through to the last branch and fails the test.
        while (got.size() < n && Clock::now() < end) {
            uint8_t b;
            const aErr err = aStream_Read(stream, &b, 1);
            if (err == aErrNone)
                got.push_back(b);
            else if (err == aErrPacket && corrupt != nullptr)
                ++*corrupt;
            else if (err != aErrNotReady)
                ADD_FAILURE() << "read error " << err;
        }
        return got;
    }
    // Reads until nothing more arrives for a while; true when no byte was handed out.
    bool nothingToRead(int* corrupt) {
        for (int i = 0; i < 3; ++i) {
            uint8_t b;
            const aErr err = aStream_Read(stream, &b, 1);
            if (err == aErrNone) return false;
            if (err == aErrPacket) ++*corrupt;
        }
        return true;
    }

    int master = -1, slave = -1;
    std::string path;
    // Slave settings the stream must restore when it is destroyed.
    struct termios before;
    aStream* stream = nullptr;
};

// One line setting: the option codes passed to create, then the speed and control flags expected
// on the terminal.
struct LineCase {
    uint32_t rate;
    uint8_t parity, dataBits, stopBits;
    speed_t speed;
    tcflag_t cflag; // beyond CREAD | CLOCAL
};

TEST_F(Pty, TerminalSettingsAppliedAndRestored) {
    // Parity 1 adds PARENB, dataBits 1 selects CS7, and stopBits 1 adds CSTOPB. Rate codes 0 to 8
    // map to the speeds listed, with 8 expected as B0.
    const LineCase cases[] = {
        {0, 0, 0, 0, B2400, CS8},
        {1, 0, 0, 0, B4800, CS8},
        {2, 1, 0, 0, B9600, CS8 | PARENB},
        {3, 0, 1, 0, B19200, CS7},
        {4, 0, 0, 1, B38400, CS8 | CSTOPB},
        {5, 1, 1, 1, B57600, CS7 | PARENB | CSTOPB},
        {6, 0, 0, 0, B115200, CS8},
        {7, 0, 0, 0, B230400, CS8},
        {8, 0, 0, 0, B0, CS8},
    };
    // Settings unlike the stream's own, to see them come back.
    struct termios cooked = before;
    // Cooked settings that differ from the stream's own in every checked field, so a missing
    // restore shows up.
    cooked.c_iflag = ICRNL | IXON;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ICANON | ECHO | ISIG;
    cooked.c_cflag = (cooked.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS7 | PARENB | CREAD;
    cooked.c_cc[VMIN] = 1;
    cooked.c_cc[VTIME] = 5;
    cfsetspeed(&cooked, B1200);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);
    // Rereads the settings so before holds what the terminal actually kept.
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    for (const LineCase& c : cases) {
        for (bool framed : {false, true}) {
            SCOPED_TRACE("rate " + std::to_string(c.rate) + (framed ? " framed" : " raw"));
            const auto create = framed ? aStream_CreateSerial_Packetized : aStream_CreateSerial;
            ASSERT_EQ(create(path.c_str(), c.rate, c.parity, c.dataBits, c.stopBits, &stream),
                      aErrNone);
            struct termios t;
            ASSERT_EQ(tcgetattr(slave, &t), 0);
            EXPECT_EQ(cfgetospeed(&t), c.speed);
            EXPECT_EQ(cfgetispeed(&t), c.speed);
            // A pseudo-terminal keeps neither parity nor 7-bit characters in its control
            // flags; IGNPAR below shows the parity request.
            const tcflag_t kept = CSTOPB | CREAD | CLOCAL;
            EXPECT_EQ(t.c_cflag & kept, (c.cflag | CREAD | CLOCAL) & kept);
            // Input flags must be exactly IGNBRK, plus IGNPAR when parity is requested; everything
            // else is cleared.
            EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | (c.parity ? IGNPAR : 0)));
            EXPECT_EQ(t.c_oflag, 0u);
            EXPECT_EQ(t.c_lflag, 0u);
            // VMIN and VTIME of 0 make a read return at once with whatever is waiting, which is
            // why an empty port reads as not ready.
            EXPECT_EQ(t.c_cc[VMIN], 0);
            EXPECT_EQ(t.c_cc[VTIME], 0);
            ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
            ASSERT_EQ(tcgetattr(slave, &t), 0);
            EXPECT_EQ(t.c_cflag, before.c_cflag);
            EXPECT_EQ(t.c_iflag, before.c_iflag);
            EXPECT_EQ(t.c_oflag, before.c_oflag);
            EXPECT_EQ(t.c_lflag, before.c_lflag);
            EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before));
            // All control characters must come back, including the cooked VMIN 1 and VTIME 5.
            EXPECT_EQ(std::memcmp(t.c_cc, before.c_cc, sizeof t.c_cc), 0);
        }
    }
}

TEST_F(Pty, CreateFailures) {
    const std::string missing = path + "-missing";
    // A regular file, which can be opened but is not a terminal.
    char tmpl[] = "/tmp/test_stream_serial_XXXXXX";
    const int fileFd = mkstemp(tmpl);
    ASSERT_GE(fileFd, 0);
    close(fileFd);
    struct Case {
        const char* device;
        uint8_t dataBits, stopBits;
        aErr expect;
    };
    const Case cases[] = {
        {path.c_str(), 2, 0, aErrResource},
        {path.c_str(), 0, 2, aErrResource},
        {nullptr, 0, 0, aErrResource},
        {missing.c_str(), 0, 0, aErrNotFound},
        {tmpl, 0, 0, aErrIO}, // not a terminal
    };
    for (const Case& c : cases) {
        for (bool framed : {false, true}) {
            SCOPED_TRACE(std::string(c.device ? c.device : "(null)") + (framed ? " framed" : ""));
            // A non-null preset shows that a failed create clears the output pointer.
            aStream* s = reinterpret_cast<aStream*>(0x1);
            const auto create = framed ? aStream_CreateSerial_Packetized : aStream_CreateSerial;
            EXPECT_EQ(create(c.device, 6, 0, c.dataBits, c.stopBits, &s), c.expect);
            EXPECT_EQ(s, nullptr);
        }
    }
    std::filesystem::remove(tmpl);
    EXPECT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, nullptr), aErrResource);
    // A 5000-character device name is refused with aErrResource.
    EXPECT_EQ(aStream_CreateSerial(std::string(5000, 'x').c_str(), 6, 0, 0, 0, &stream),
              aErrResource);
}

TEST_F(Pty, RawBytesBothWays) {
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    uint8_t b;
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady); // nothing waiting

    // A zero byte and 0xFF among letters, to show the raw stream passes every value unchanged.
    const Bytes out{'h', 'e', 0x00, 'l', 0xFF, 'o'};
    ASSERT_EQ(aStream_Write(stream, out.data(), out.size()), aErrNone);
    EXPECT_EQ(fromStream(out.size()), out);
    ASSERT_EQ(aStream_Write(stream, out.data(), 1), aErrNone); // put-byte
    EXPECT_EQ(fromStream(1), Bytes{'h'});

    // CR, LF, XON, XOFF and DEL are bytes a cooked terminal would translate or act on; the raw
    // stream must hand them over as they are.
    const Bytes in{0x00, 0x0D, 0x0A, 0x11, 0x13, 0x7F};
    toStream(in);
    EXPECT_EQ(readStream(in.size()), in);
}

TEST_F(Pty, FramedPacketsBothWays) {
    ASSERT_EQ(aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);

    const Bytes small{0x02, 0x01, 0x00};
    // Expected encoding of small, ending in the zero delimiter.
    const Bytes wire{0x03, 0x02, 0x01, 0x02, 0x8B, 0x00};
    ASSERT_EQ(aStream_Write(stream, small.data(), small.size()), aErrNone);
    EXPECT_EQ(fromStream(wire.size()), wire);
    toStream(wire);
    EXPECT_EQ(readStream(small.size()), small);

    const Bytes big = packet28(0x04);
    ASSERT_EQ(aStream_Write(stream, big.data(), big.size()), aErrNone);
    const Bytes sent = fromStream(33);
    EXPECT_EQ(sent, frameOf(big));
    toStream(frameOf(big));
    EXPECT_EQ(readStream(big.size()), big);
    // Each write produced exactly one frame, and nothing more.
    EXPECT_TRUE(masterIdle());
}

TEST_F(Pty, BlockOfSeveralPacketsBecomesOneFrameEach) {
    ASSERT_EQ(aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    struct Case {
        const char* name;
        std::vector<Bytes> blocks; // written one after the other
        std::vector<Bytes> packets;
    };
    // Each case writes its blocks in order, then expects one frame per listed packet, in order.
    const Case cases[] = {
        {"ThreeBackToBack",
         {cat({{0x02, 0x01, 0x00}, {0xAD, 0x00}, packet28(0x06)})},
         {{0x02, 0x01, 0x00}, {0xAD, 0x00}, packet28(0x06)}},
        // Bytes the packet assembler refuses are skipped, and the packets after them
        // still go out whole.
        {"LeadingZeroSkipped",
         {{0x00, 0x02, 0x01, 0x05, 0x06, 0x00}},
         {{0x02, 0x01, 0x05}, {0x06, 0x00}}},
        {"OversizedLengthSkipped",
         {{0x02, 0x1D, 0x04, 0x00, 0x08, 0x01, 0x07}},
         {{0x04, 0x00}, {0x08, 0x01, 0x07}}},
        // A packet cut across writes is put together, and those after it in the same write
        // still go out.
        {"PacketAcrossWrites",
         {{0x02, 0x03, 0x01}, {0x02, 0x03, 0x04, 0x00}, {0x06, 0x02}, {0x08, 0x00, 0x05, 0x00}},
         {{0x02, 0x03, 0x01, 0x02, 0x03}, {0x04, 0x00}, {0x06, 0x02, 0x08, 0x00}, {0x05, 0x00}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes& block : c.blocks)
            ASSERT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
        for (const Bytes& p : c.packets) {
            const Bytes expect = frameOf(p);
            EXPECT_EQ(fromStream(expect.size()), expect);
        }
        // No leftover bytes after the expected frames, so skipped input was not sent.
        EXPECT_TRUE(masterIdle());
    }
}

TEST_F(Pty, CorruptFramesReportedOnceThenReceptionGoesOn) {
    ASSERT_EQ(aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    const Bytes good{0x02, 0x03, 0x10, 0x00, 0x20};
    Bytes badCrc = frameOf(good);
    // Changes the byte just before the delimiter, so the frame no longer checks out.
    badCrc[badCrc.size() - 2] ^= 0x40;
    Bytes badLength = frameOf({0x02, 0x05, 0x10}); // length byte says 5, 1 data byte follows
    // A valid 28-byte frame with stray bytes before its delimiter: the body is too long even
    // though its first 32 bytes would decode to a good packet.
    Bytes tooLong = frameOf(packet28(0x04));
    // Three stray bytes inserted just before the final delimiter.
    tooLong.insert(tooLong.end() - 1, {0x01, 0x01, 0x01});
    struct Case {
        const char* name;
        Bytes wire;
        int corrupt;
    };
    // Each bad wire is followed by a good frame. The bad part must be reported exactly once, and
    // the good packet must still come through. Two bare delimiters are empty frames and count as
    // nothing.
    const Case cases[] = {
        {"BadCrc", badCrc, 1},
        {"BadLength", badLength, 1},
        {"TooLong", tooLong, 1},
        {"Garbage40", cat({Bytes(40, 0x55), {0x00}}), 1},
        {"MalformedCobs", {0x09, 0x02, 0x00}, 1},
        {"TwoDelimiters", {0x00, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        toStream(cat({c.wire, frameOf(good)}));
        int corrupt = 0;
        EXPECT_EQ(readStream(good.size(), &corrupt), good);
        EXPECT_EQ(corrupt, c.corrupt);
        corrupt = 0;
        // Afterwards there are no extra bytes and no late error reports.
        EXPECT_TRUE(nothingToRead(&corrupt));
        EXPECT_EQ(corrupt, 0);
    }
}

TEST_F(Pty, HungUpLineFailsRawButReadsIdleWhenFramed) {
    // A second pair for the framed stream: one port is open to one stream at a time.
    int otherMaster = -1, otherSlave = -1;
    char otherPath[256];
    ASSERT_EQ(openpty(&otherMaster, &otherSlave, otherPath, nullptr, nullptr), 0);
    aStream* framed = nullptr;
    ASSERT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
    ASSERT_EQ(aStream_CreateSerial_Packetized(otherPath, 6, 0, 0, 0, &framed), aErrNone);
    // Closing a master end hangs up its slave line.
    close(master);
    master = -1;
    close(otherMaster);
    uint8_t b;
    // The raw stream reports the hang-up as an I/O error, while the framed stream only reads idle.
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrIO);
    EXPECT_EQ(aStream_Read(framed, &b, 1), aErrNotReady);
    EXPECT_EQ(aStream_Destroy(&framed), aErrNone);
    close(otherSlave);
}

// A port belongs to one stream at a time, raw or framed, until that stream is destroyed; a
// program that takes no lock is refused by the terminal's exclusive mode.
TEST_F(Pty, APortInUseIsRefusedUntilItIsGivenUp) {
    for (bool firstFramed : {false, true}) {
        SCOPED_TRACE(firstFramed ? "framed first" : "raw first");
        const auto first = firstFramed ? aStream_CreateSerial_Packetized : aStream_CreateSerial;
        ASSERT_EQ(first(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
        for (bool framed : {false, true}) {
            aStream* second = reinterpret_cast<aStream*>(0x1);
            const auto create = framed ? aStream_CreateSerial_Packetized : aStream_CreateSerial;
            // Rate 7 differs from the holder's 6, so the speed check below also shows a refused
            // open changed nothing.
            EXPECT_EQ(create(path.c_str(), 7, 0, 0, 0, &second), aErrBusy);
            EXPECT_EQ(second, nullptr);
        }
        // The refused opens left the holder's line alone.
        const Bytes out = firstFramed ? frameOf({0x02, 0x01, 0x00}) : Bytes{'o', 'k'};
        const Bytes block = firstFramed ? Bytes{0x02, 0x01, 0x00} : out;
        ASSERT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
        EXPECT_EQ(fromStream(out.size()), out);
        struct termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));

        // Another user, without the lock: the terminal itself refuses the open.
        ASSERT_EQ(fchmod(slave, 0666), 0);
        // Child exit codes: 0 means opened, 1 means refused with EBUSY, 2 means another error, 3
        // means privileges could not be dropped; -1 covers an abnormal exit.
        auto openAsNobody = [&] {
            const pid_t child = fork();
            if (child == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
                const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                _exit(fd >= 0 ? 0 : errno == EBUSY ? 1 : 2);
            }
            int status = 0;
            waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        // Only a root test process can switch the child to another user, so otherwise the check is
        // skipped.
        if (geteuid() == 0) {
            EXPECT_EQ(openAsNobody(), 1);
        }

        ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
        if (geteuid() == 0) {
            // Once the holder is destroyed, the open succeeds.
            EXPECT_EQ(openAsNobody(), 0);
        }
        // The port can be taken again by a new stream.
        ASSERT_EQ(aStream_CreateSerial(path.c_str(), 6, 0, 0, 0, &stream), aErrNone);
        ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    }
}

} // namespace

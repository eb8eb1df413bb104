// fuzz-seeds CORPUS: writes the seed inputs that come from the project's makers into
// CORPUS/<target>/seed-*: BIRD files from the builder, the simulated update server's replies
// (fetched over loopback with the tool's own HTTP client), frames, packets and COBS frames from
// the library's own encoders, attribute files and command lines. The seed-* files written
// before are removed first; inputs added by merges (named by their hash) stay.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "UpdateServerSim.h"
#include "aPacket.h"
#include "aStream.h"
#include "aUEI.h"
#include "aVersion.h"
#include "server/HTTPRequest.h"
#include "sim/birdfile/BirdFileBuilder.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

fs::path gCorpus;

// Makes the target's folder if it is missing, then deletes only names that start with "seed-"
// (rfind at position 0 is a prefix test), so inputs kept from merges survive a rerun. Call it
// before that target's Write calls, or it deletes the fresh seeds.
void Clear(const std::string& target) {
    const fs::path dir = gCorpus / target;
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("seed-", 0) == 0) fs::remove(entry.path());
}

// Overwrites CORPUS/target/seed-name with the raw bytes in binary mode. A failed open or write
// leaves the stream bad, and that becomes an exception, which main reports with exit code 1. The
// folder must already exist, which Clear ensures.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::ofstream out(gCorpus / target / ("seed-" + name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write seed " + target + "/" + name);
}

// The text goes in as its characters only; no terminating zero is written.
void Write(const std::string& target, const std::string& name, const std::string& text) {
    Write(target, name, Bytes(text.begin(), text.end()));
}

// Joins the parts in the order given; an empty part adds nothing.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// ---- frames and packets ----------------------------------------------------------------------

constexpr uint8_t kModule = 0x02;
// Becomes the first data byte of every reply built below, the byte the reply filter compares with
// the key's command.
constexpr uint8_t kSystem = 3; // the system entity's class

// A frame as the module sends it, made by the packet code itself.
Bytes Frame(uint8_t address, const Bytes& data) {
    static const uint8_t none = 0; // the packet code wants data even for no bytes
    // A refused packet comes back as null and is thrown, so no seed is built from a packet that
    // does not exist.
    aPacket* packet = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()),
                                             data.empty() ? &none : data.data());
    if (packet == nullptr) throw std::runtime_error("bad seed packet");
    // Sized for the largest frame; the length the call reports is then used to trim the vector, so
    // the seed holds only this frame's bytes.
    Bytes wire(aPACKET_MAX_SERIALIZED);
    uint64_t length = 0;
    aPacket_GetBytes(packet, wire.data(), wire.size(), &length);
    aPacket_Destroy(&packet);
    wire.resize(length);
    return wire;
}

// A get reply of the system entity carrying a 32-bit value.
Bytes IntReply(uint8_t option, uint32_t value) {
    // Seven data bytes: command, option with the get flag, specifier 0, then four value bytes that
    // aUEI_StoreInt fills. A 7-byte packet is the size the reply filter reads as an int from its
    // last four bytes.
    Bytes data{kSystem, static_cast<uint8_t>(ueiOPTION_GET | option), 0, 0, 0, 0, 0};
    aUEI_StoreInt(data.data() + 3, value);
    return data;
}

// The packets of a byte-buffer reply: up to 24 bytes each, then the sequence byte with the
// continue flag on every packet but the last.
std::vector<Bytes> BytesReply(uint8_t option, const std::string& text) {
    std::vector<Bytes> packets;
    size_t at = 0;
    uint8_t sequence = 0;
    // do-while, so that empty text still yields one packet with no data bytes and sequence 0
    // without the continue flag. Each packet is 3 header bytes, the chunk and 1 sequence byte, so
    // its chunk is its size minus 4.
    do {
        const size_t n = std::min<size_t>(ueiBYTES_CHUNK_MAX, text.size() - at);
        Bytes data{kSystem, static_cast<uint8_t>(ueiOPTION_GET | option), 0};
        data.insert(data.end(), text.begin() + at, text.begin() + at + n);
        at += n;
        // At 24 bytes a chunk, the 30-character name gives packet 0 with 24 bytes and the continue
        // flag, then packet 1 with 6 bytes and no flag.
        data.push_back(
            static_cast<uint8_t>(sequence++ | (at < text.size() ? ueiBYTES_CONTINUE : 0)));
        packets.push_back(data);
    } while (at < text.size());
    return packets;
}

// Built during static initialisation, before main runs. The sync reply is a frame with no data
// bytes, and the two heartbeats differ only in their second byte.
const Bytes kSyncReply = Frame(kModule, {});
const Bytes kHeartbeatUp = Frame(kModule, {0, 0});
const Bytes kHeartbeatDown = Frame(kModule, {0, 1});

Bytes VersionFrame() {
    return Frame(kModule, IntReply(7, aVersion_Pack(2, 16, 3)));
}

Bytes NameFrames() {
    Bytes all;
    // Each packet goes in its own frame, appended in sequence order as the module would send them.
    for (const Bytes& p : BytesReply(32, "Bench hub in rack 4, left side"))
        all = Cat({all, Frame(kModule, p)});
    return all;
}

void PacketSeeds() {
    Clear("fuzz_packet_assembler");
    Write("fuzz_packet_assembler", "replies",
          Cat({kSyncReply, VersionFrame(), Frame(kModule, IntReply(9, 0x40F5849A)), NameFrames()}));
    Write("fuzz_packet_assembler", "heartbeats", Cat({kHeartbeatUp, kHeartbeatDown}));
    // Three loose bytes come before a whole frame, so the assembler must give up on them and still
    // find the frame that follows.
    Write("fuzz_packet_assembler", "refused-then-frame",
          Cat({Bytes{0x00, 0x04, 0x1D}, VersionFrame()}));
    // A packet with the stream specifier: the reply filter must never take it as a get reply.
    Write("fuzz_packet_assembler", "stream-sample",
          Frame(kModule, {kSystem, 27, ueiSPECIFIER_STREAM, 0, 0, 0x0B, 0xB8}));

    // The length byte of each packet, then its data.
    Clear("fuzz_uei");
    // Puts each packet's size byte before it, the [size][data] form the packet targets read. Every
    // packet here is far below 256 bytes, so the cast keeps the size.
    auto uei = [](const std::vector<Bytes>& packets) {
        Bytes all;
        for (const Bytes& p : packets)
            all = Cat({all, Bytes{static_cast<uint8_t>(p.size())}, p});
        return all;
    };
    Write("fuzz_uei", "versions",
          uei({IntReply(7, aVersion_Pack(2, 16, 3)), IntReply(7, aVersion_Pack(2, 10, 200)),
               IntReply(7, aVersion_Pack(1, 4, 0))}));
    Write("fuzz_uei", "serial-and-build", uei({IntReply(9, 0x40F5849A), IntReply(43, 99528558)}));
    Write("fuzz_uei", "name", uei(BytesReply(32, "Bench hub in rack 4, left side of the wall")));
    // Covers an error reply, a stream sample, a two-byte packet and an empty packet. The last two
    // are shorter than the three bytes a reply needs, so they can never match a key.
    Write("fuzz_uei", "error-and-stream",
          uei({{kSystem, ueiOPTION_GET | 9, ueiSPECIFIER_ERROR, 0x0D},
               {kSystem, 27, ueiSPECIFIER_STREAM, 0, 0, 0x0B, 0xB8},
               {0, 0},
               {}}));
}

void LinkSeeds() {
    Clear("fuzz_link_frames");
    // Two sync replies complete the handshake, and four more answer its remaining requests, six in
    // all.
    const Bytes handshake = Cat({kSyncReply, kSyncReply});
    // Replies to the rest of the six sync requests follow the handshake as plain frames.
    const Bytes laterReplies = Cat({kSyncReply, kSyncReply, kSyncReply, kSyncReply});
    Write("fuzz_link_frames", "synced-traffic",
          Cat({VersionFrame(), kHeartbeatUp, NameFrames(), kHeartbeatDown}));
    Write("fuzz_link_frames", "garbage-then-sync",
          Cat({Bytes{0x03, 0xFF, 0x1E, 0x00, 0x07}, handshake, laterReplies, VersionFrame()}));
    Write("fuzz_link_frames", "failed-handshake",
          Cat({Bytes{0x01, 0x02, 0x00, 0x04, 0x00}, handshake, kHeartbeatUp}));
    Write("fuzz_link_frames", "length-29",
          Cat({kHeartbeatUp, Bytes{0x02, 29}, handshake, VersionFrame()}));
    // Frames from a second address sit before the module's version frame; the module's frame must
    // still come through after them.
    Write("fuzz_link_frames", "filtered-module",
          Cat({Frame(0x7E, {0, 0}), Frame(0x7E, IntReply(9, 1)), VersionFrame()}));
}

// The COBS frame of a packet as the framing stream sends it: packet bytes, CRC-8, COBS, 0.
Bytes CobsFrame(const Bytes& packet, bool goodCrc = true) {
    Bytes body = packet;
    // XOR with 1 flips the lowest bit when goodCrc is false, so the CRC is always wrong by exactly
    // one bit.
    body.push_back(
        static_cast<uint8_t>(crc8_create(packet.data(), packet.size()) ^ (goodCrc ? 0 : 1)));
    Bytes coded(COBS_ENCODED_MAX(body.size()));
    // The buffer is sized for the worst case, then trimmed to the length cobs_encode returns. The
    // encoded bytes contain no zero, so the 0 appended next is the only frame end.
    coded.resize(cobs_encode(body.data(), body.size(), coded.data()));
    coded.push_back(0);
    return coded;
}

void CobsSeeds() {
    Clear("fuzz_cobs_stream");
    Write("fuzz_cobs_stream", "replies",
          Cat({CobsFrame(kSyncReply), CobsFrame(VersionFrame()), CobsFrame(kHeartbeatUp)}));
    Write("fuzz_cobs_stream", "bad-crc-then-good",
          Cat({CobsFrame(VersionFrame(), false), CobsFrame(Frame(kModule, IntReply(9, 7)))}));
    // Both wire frames are joined and sent under one CRC and one COBS frame.
    Write("fuzz_cobs_stream", "two-packets-one-frame",
          CobsFrame(Cat({kHeartbeatDown, VersionFrame()})));
    Write("fuzz_cobs_stream", "noise-between", Cat({Bytes{0, 0, 5, 1}, CobsFrame(kSyncReply)}));

    Clear("fuzz_cobs_decode");
    // Drops the trailing 0, since the decode target is fed only the encoded bytes.
    auto body = [](const Bytes& frame) { return Bytes(frame.begin(), frame.end() - 1); };
    Write("fuzz_cobs_decode", "version", body(CobsFrame(VersionFrame())));
    Write("fuzz_cobs_decode", "heartbeat", body(CobsFrame(kHeartbeatUp)));
    Bytes run(300, 0x5A); // longer than one COBS block
    // One zero at index 100 splits the run, so the encoder must place a code byte in the middle of
    // it.
    run[100] = 0;
    Bytes coded(COBS_ENCODED_MAX(run.size()));
    coded.resize(cobs_encode(run.data(), run.size(), coded.data()));
    Write("fuzz_cobs_decode", "long-run", coded);
}

// Records read from a stream: a mode byte (form, terminator length, "not ready" period), two
// bytes of buffer size, the terminator, then the stream.
void StreamRecordSeeds() {
    Clear("fuzz_stream_records");
    auto seed = [](uint8_t mode, uint16_t size, const std::string& term, const std::string& text) {
        // The buffer size is stored high byte first.
        Bytes b{mode, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        b.insert(b.end(), term.begin(), term.end());
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    // Lines of a serial boot ROM's replies, "not ready" at every fourth transport call.
    Write("fuzz_stream_records", "rom-lines",
          seed(0x24, 62, "\r\n", "Synchronized\r\nOK\r\n14746\r\nOK\r\n0\r\n637615927\r\n"));
    // A terminator that overlaps itself, and a record longer than the buffer.
    Write("fuzz_stream_records", "overlapping-terminator",
          seed(0x08, 6, "aab", "xaaab" + std::string(20, 'a') + "aabtail"));
    // Zero-terminated strings (the terminator byte given is not used), every other call not ready.
    const char strings[] = "first\0second\0\0last";
    Write("fuzz_stream_records", "strings",
          seed(0x13, 14, "-", std::string(strings, sizeof strings - 1)));
    // The text ends with half a terminator, so the last record never completes.
    Write("fuzz_stream_records", "string-lines", seed(0x06, 30, "\r\n", "line one\r\nline two\r"));
}

// ---- BIRD files ------------------------------------------------------------------------------

birdfile::BirdFileBuilder Generic() {
    birdfile::BirdFileBuilder b;
    b.add_loader(0x20000000, birdfile::pattern_image(96, 1))
        .add_firmware(0x00000000, birdfile::pattern_image(192, 2))
        .add_serial_offsets(0x00000040, 0x00000080)
        .add_info(1234, "2.10.3", 0, "VX-Hub8");
    return b;
}

std::vector<std::pair<std::string, birdfile::BirdFileBuilder>> BirdFiles() {
    std::vector<std::pair<std::string, birdfile::BirdFileBuilder>> files;
    files.emplace_back("generic", Generic());
    birdfile::BirdFileBuilder own;
    own.add_firmware(0x00004000, birdfile::pattern_image(160, 3), 2)
        .add_info(1300, "2.16.0 beta", 0x40F5849A, "VX-Hub8");
    files.emplace_back("personalised", own);
    birdfile::BirdFileBuilder recovery;
    recovery.add_loader(0x10000000, birdfile::pattern_image(128, 4))
        .add_loader_start(0x10000100)
        .add_info(7, "1.0.0", 0, "VX-Switch");
    files.emplace_back("recovery-loader", recovery);
    // Starts from a copy of Generic, adds a raw block with an unusual type byte, and sets the
    // announced count and checksum by hand. Trailing zero bytes follow the file's end.
    birdfile::BirdFileBuilder odd = Generic();
    odd.add_raw_block(0x1F, Bytes{1, 2, 3})
        .set_announced_count(9)
        .set_checksum(0)
        .append_trailing(Bytes{0, 0, 0, 0});
    files.emplace_back("miscounted", odd);
    birdfile::BirdFileBuilder other = Generic();
    other.set_signature("BIRD").set_version(2, 0);
    files.emplace_back("other-header", other);
    return files;
}

void BirdSeeds() {
    // The first byte picks the path: even, the whole file; odd, the inflated contents.
    Clear("fuzz_birdfile");
    for (const auto& [name, builder] : BirdFiles()) {
        Write("fuzz_birdfile", "file-" + name, Cat({Bytes{0}, builder.bytes()}));
        Write("fuzz_birdfile", "contents-" + name, Cat({Bytes{1}, builder.contents()}));
    }
}

// ---- update server replies -------------------------------------------------------------------

struct Reply {
    int64_t status;
    std::string body;
};

void ServerSeeds() {
    // The folder is named by process id, so two runs at once do not share files. It is removed at
    // the end of this function.
    fs::path root = fs::temp_directory_path() / ("fuzz-seeds-" + std::to_string(getpid()));
    fs::create_directories(root / "40F5849A");
    // 1234.bird is the generic file, whose info carries build 1234. 1300.bird is the personalised
    // file (index 1 of BirdFiles), which carries build 1300, the build device.conf names as
    // latest.
    Generic().write((root / "40F5849A" / "1234.bird").string());
    BirdFiles()[1].second.write((root / "40F5849A" / "1300.bird").string());
    std::ofstream(root / "40F5849A" / "device.conf")
        << "firmware=main\nlatest=1300\ntoken=eyJhbGciOiJFUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2ln\n"
           "version.1234=2.10.3\n";
    std::ofstream(root / "recovery.conf") << "DEADBEEF 01234567 89ABCDEF 00000001 40F5849A 1300\n";

    updatesim::Options options;
    options.root = root.string();
    updatesim::UpdateServerSim sim(options);
    // bind runs on this thread before run starts, so the address is fixed and url() can be read
    // before any request is sent.
    sim.bind();
    std::thread server([&] { sim.run(); });
    const std::string url = sim.url();

    const std::vector<std::pair<std::string, HTTPRequest::Query>> requests = {
        {"hi", {{"op", "hi"}, {"rv", "2"}}},
        {"qu", {{"op", "qu"}, {"sn", "40F5849A"}}},
        {"bird",
         {{"op", "bird"},
          {"sn", "40F5849A"},
          {"fw", "main"},
          {"bld", "1234"},
          {"no_cal", "false"}}},
        {"builds", {{"op", "builds"}, {"sn", "40F5849A"}}},
        {"fix",
         {{"op", "fix"}, {"fp", "DEADBEEF%2001234567%2089ABCDEF%2000000001"}, {"brief", "true"}}},
        {"ent_jwt", {{"op", "ent_jwt"}, {"sn", "40F5849A"}, {"json", "false"}}},
    };
    auto fetch = [&](const HTTPRequest::Query& query) {
        const HTTPResponse r = HTTPRequest::GET(url.c_str(), query);
        return Reply{r.get_status(), r.body()};
    };
    // The status byte of the target: 0 gives 200, 3 gives 404, 4 gives 500.
    auto seed = [](const Reply& r) {
        // 200 maps to 0 and 500 to 4; every other status, such as a refused query, maps to 3, the
        // 404 path.
        const uint8_t selector = r.status == 200 ? 0 : r.status == 500 ? 4 : 3;
        return Cat({Bytes{selector}, Bytes(r.body.begin(), r.body.end())});
    };
    Clear("fuzz_server_replies");
    Clear("fuzz_server_base64");
    for (const auto& [op, query] : requests) {
        const Reply r = fetch(query);
        Write("fuzz_server_replies", op, seed(r));
        if (op == "bird") {
            // The payload line alone, for the decoder.
            const size_t start = r.body.find('\n') + 1;
            Write("fuzz_server_base64", "bird",
                  r.body.substr(start, r.body.find_first_of("\r\n", start) - start));
        }
    }
    Write("fuzz_server_replies", "unknown-device", seed(fetch({{"op", "qu"}, {"sn", "00000001"}})));
    Write("fuzz_server_replies", "bad-query", seed(fetch({{"op", "qu"}, {"sn", "xyz"}})));
    for (const char* fault : {"no-ok", "only-ok", "truncate", "corrupt", "http500"}) {
        // Truncated and rewritten for each fault, so the file holds one rule at a time, applying
        // to every device.
        std::ofstream(root / "faults.conf") << "* " << fault << "\n";
        for (const char* op : {"builds", "bird", "fix"}) {
            // Every op looped over is in requests, so find_if never returns the end here.
            const auto& query = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
                                    return r.first == op;
                                })->second;
            const Reply r = fetch(query);
            Write("fuzz_server_replies", std::string(op) + "-" + fault, seed(r));
            // Only a 200 reply with more than three bytes of body is worth giving to the decoder.
            if (std::string(op) == "bird" && r.status == 200 && r.body.size() > 3) {
                const size_t start = r.body.find('\n') + 1;
                Write("fuzz_server_base64", std::string("bird-") + fault,
                      r.body.substr(start, r.body.find_first_of("\r\n", start) - start));
            }
        }
    }
    // The server is stopped and its thread joined before the folder is removed, so nothing is
    // still reading those files.
    sim.stop();
    server.join();
    fs::remove_all(root);
}

// ---- attribute files and command lines ----------------------------------------------------

void AttributeSeeds() {
    Clear("fuzz_attributes");
    Write("fuzz_attributes", "device",
          "CREATED_TIME=Thu Mar 13 09:05:07 2026\nLAST_DOWNLOAD_DATE=Fri Mar 14 10:00:00 2026\n"
          "LAST_TRANSFER_DATE=Fri Mar 14 10:02:31 2026\nLATEST_DOWNLOAD=1300.bird\n"
          "LATEST_TRANSFER=1234.bird\nUPDATED_TIME=Fri Mar 14 10:02:31 2026\n");
    // Covers a comment line, a blank line, padding around key and value, CRLF, a key without '=',
    // '=' without a key, hex, negative and exponent numbers, and an empty value.
    Write("fuzz_attributes", "lenient",
          "# written by hand\n\n  LATEST_DOWNLOAD = 1300.bird  \r\nFLAG\n=orphan\nHEX=0x40F5849A\n"
          "COUNT=-12\nRATIO=2.5e3\nEMPTY=\n");
    // One line of 2102 characters, then a short line that must still be read after it.
    Write("fuzz_attributes", "long-line", "A=" + std::string(2100, 'x') + "\nB=after\n");
}

void CommandLineSeeds() {
    // Arguments separated by zero bytes, as the target splits them.
    const char* const lines[] = {
        "-D",
        "-D -t USB -d 0F5849A",
        "-G -d 40F5849A -b 99528558",
        "-G -U -d 2181F0EE -r D272031D",
        "-U -t RECOVER -s /dev/serial -o 115200",
        "-N -t RECOVER -s=/dev/ttyUSB0 -e",
        "-B -d 0x40F5849A --https",
        "-L -d 40F5849A -X 0x10001 -i /tmp/store -k run.log -l note",
        "-J -d 40F5849A -u http://127.0.0.1:8580/cgi/u -m 0",
        "-U -f firmware.bird -OVERRIDE -d 40F5849A -n -Z 1",
        "-t TCPIP -I -C -Y",
        "--help",
    };
    Clear("fuzz_cli");
    int i = 0;
    for (const char* line : lines) {
        std::string args(line);
        // Spaces become zero bytes, and no zero is added at the end, so the last argument ends
        // where the file ends.
        for (char& c : args)
            if (c == ' ') c = '\0';
        Write("fuzz_cli", "line" + std::to_string(i++), args);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: fuzz-seeds CORPUS-FOLDER\n");
        // Exit code 2 for bad usage, kept apart from 1 for a failure while writing seeds.
        return 2;
    }
    // Set before any seed function runs, since every Clear and Write builds its path from it.
    gCorpus = argv[1];
    // The simulated server is on this machine: no proxy may stand between.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    // no_proxy "*" exempts every host, for clients that honour it, on top of the unset variables.
    setenv("no_proxy", "*", 1);
    try {
        // Each step writes its targets in turn. An exception ends the run at once: the targets
        // already written keep their seeds, and the rest are left as they were.
        PacketSeeds();
        LinkSeeds();
        CobsSeeds();
        StreamRecordSeeds();
        BirdSeeds();
        ServerSeeds();
        AttributeSeeds();
        CommandLineSeeds();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}

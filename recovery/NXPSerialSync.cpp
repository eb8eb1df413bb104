// Synchronising with an LPC boot ROM in any state a host can leave it in: fresh from reset,
// waiting at its prompt, in the middle of a command line, of a write or of a read. A host that
// was interrupted (killed, unplugged) leaves it waiting for what that host never sent; the ISP
// protocol has no way to abandon a write or a read, so they are finished: a write with lines of
// zero bytes and checksums of zero, a read by answering "OK" to every block.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/Log.h"
#include "recovery/IspReplies.h"
#include "recovery/NXPSerialClass.h"

namespace {

constexpr size_t kReplyLineSize = 1024;
// How long the line must be quiet before what a boot ROM sent is taken as all of it. A boot ROM
// answers within a character's time; the rest is room for the far end's own scheduling.
constexpr uint32_t kQuietMs = 40;
// Most bytes taken while finding out what state the boot ROM is in.
constexpr size_t kProbeLimit = 64 * 1024;
// Stale bytes drained before the probe, at most this long: a line that never stops is no boot
// ROM at its prompt.
constexpr uint32_t kDrainMs = 2000;
// A data line of 45 zero bytes: what a write is finished with, adding nothing to its checksum.
const std::string kZeroLine = "M" + std::string(60, '`') + "\r\n";
constexpr uint32_t kFullBlock = NXPSerialClass::LINES_PER_CHECKSUM;
// Bounds on finishing a write or read: RAM holds 64 KB, so a write of it all is about 1500
// lines; a read of the whole flash about 600 blocks.
constexpr int kMaxWriteLines = 4000;
constexpr int kMaxReadBlocks = 1000;
// And in time: a line that keeps sending what looks like a read's blocks is given up.
constexpr uint32_t kFinishMs = 60000;

using Kind = IspReply;
using Heard = IspHeard;

} // namespace

IspHeard hearIsp(std::string_view got, const std::vector<std::string_view>& sent) {
    IspHeard h;
    h.any = !got.empty();
    for (char c : got)
        h.noise = h.noise || (static_cast<unsigned char>(c) & 0x80) != 0;
    for (size_t start = 0; start < got.size();) {
        const size_t end = got.find("\r\n", start);
        if (end == std::string_view::npos) break; // a line still coming
        const std::string_view line = got.substr(start, end + 2 - start);
        const std::string_view body = line.substr(0, line.size() - 2);
        start = end + 2;
        uint32_t number = 0;
        if (line == "Synchronized\r\n")
            h.lines.push_back(IspReply::Synchronized);
        else if (line == "RESEND\r\n")
            h.lines.push_back(IspReply::Resend);
        else if (line == "OK\r\n")
            h.lines.push_back(IspReply::Ok);
        else if (std::find(sent.begin(), sent.end(), line) != sent.end())
            h.lines.push_back(IspReply::Echo);
        else if (NXPSerialClass::ParseNumberLine(line, number))
            h.lines.push_back(IspReply::Number);
        else if (NXPSerialClass::uulineComplete(body))
            h.lines.push_back(IspReply::Data);
        else
            h.lines.push_back(IspReply::Other);
    }
    return h;
}

aErr NXPSerialClass::Collect(std::string& got, uint32_t firstMs, uint32_t quietMs, size_t limit) {
    got.clear();
    Deadline deadline(firstMs);
    while (got.size() < limit) {
        uint8_t byte = 0;
        const aErr err = ReadByteBefore(byte, deadline, "");
        if (err == aErrTimeout) break;
        if (err != aErrNone) return err;
        got += static_cast<char>(byte);
        deadline = Deadline(quietMs);
    }
    if (!got.empty() && Logging(DEBUG_NXPSerial_E))
        Log::log(DEBUG_NXPSerial_E, "Collected: [%s]\n", Printable(got).c_str());
    return aErrNone;
}

aErr NXPSerialClass::Exchange(std::string_view text, std::string& got) {
    const aErr err = WriteRaw(text);
    if (err != aErrNone) return err;
    // The reply comes once the text has crossed the line.
    return Collect(got, WAIT_TIME_MS(static_cast<uint32_t>(text.size()), baudRate) + kQuietMs,
                   kQuietMs, kProbeLimit);
}

aErr NXPSerialClass::Sync() {
    heardBootRom = heardNoise = false;
    std::string got;
    // What is still arriving from an earlier exchange (a read block on its way) is no answer.
    const Deadline drainEnd(kDrainMs);
    do {
        const aErr err = Collect(got, kQuietMs, kQuietMs, kProbeLimit);
        if (err != aErrNone) return err;
    } while (!got.empty() && !drainEnd.passed());

    // "?": a boot ROM fresh from reset answers "Synchronized"; one at its prompt with echo on
    // sends it back; one in the middle of a line or a write takes it as part of the line.
    static constexpr std::string_view kSynchronized = "Synchronized\r\n";
    const std::string_view kProbe = "?";
    aErr err = Send(kProbe, false);
    std::string reply;
    if (err == aErrNone) err = Response(reply, kReplyLineSize, kSynchronized, kQuietMs);
    if (err == aErrNone && reply == kSynchronized) {
        heardBootRom = true;
        return Handshake();
    }
    if (Logging(DEBUG_NXPSerial)) {
        if (err == aErrNone)
            Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
                     Printable(reply).c_str());
        else
            Log::log(DEBUG_NXPSerial,
                     "Did not receive correct response to opening sync command: [%s]. Response: "
                     "[%s]\n",
                     aError_GetErrorText(err), Printable(reply).c_str());
    }
    if (err != aErrNone && err != aErrTimeout) return err;
    err = Collect(got, kQuietMs, kQuietMs, kProbeLimit);
    if (err != aErrNone) return err;
    got.insert(0, reply);
    Heard heard = hearIsp(got, {});
    const bool echoed = got.find('?') != std::string::npos;
    heardNoise = heard.noise;

    // The line the "?" joined is ended: at the prompt it is refused with a return code, a write
    // waiting for its checksum answers RESEND, a read waiting for "OK" sends its block again.
    // A write in the middle of its data lines needs up to twenty more lines to answer at all.
    const std::string burst = [] {
        std::string b;
        for (uint32_t i = 0; i < kFullBlock; ++i)
            b += "?\r\n";
        return b;
    }();
    for (const std::string_view text : {std::string_view("\r\n"), std::string_view(burst)}) {
        const bool burstSent = text.size() > 2;
        err = Exchange(text, got);
        if (err != aErrNone) return err;
        heard = hearIsp(got, {"\r\n", "?\r\n"});
        heardNoise = heardNoise || heard.noise;
        if (heard.has(Kind::Synchronized)) {
            heardBootRom = true;
            // Back in auto-baud: the rest of the handshake starts again from "?".
            err = Exchange(kProbe, got);
            if (err != aErrNone) return err;
            if (!hearIsp(got, {}).has(Kind::Synchronized)) return aErrIO;
            return Handshake();
        }
        if (heard.has(Kind::Resend) || heard.has(Kind::Ok)) {
            heardBootRom = true;
            Log::log(DEBUG_NXPSerial, "Device is in the middle of a write; finishing it\n");
            // After the one line that ended its checksum it waits for the block from its start;
            // after the burst, some of it went into the block.
            return FinishWrite(!burstSent && heard.lines.back() == Kind::Resend);
        }
        if (heard.has(Kind::Data)) {
            heardBootRom = true;
            Log::log(DEBUG_NXPSerial, "Device is in the middle of a read; finishing it\n");
            return FinishRead();
        }
        if (heard.has(Kind::Number)) {
            heardBootRom = true;
            Log::log(DEBUG_NXPSerial, "Device already synchronized\n");
            return Confirm(REPLY_TIMEOUT_MS);
        }
    }
    if (echoed) {
        // Echoing, yet no line is answered: it waits for the crystal frequency.
        heardBootRom = true;
        char crystal[16];
        std::snprintf(crystal, sizeof crystal, "%d\r\n",
                      static_cast<int>(std::lround(CRYSTAL_DEFAULT * 1000.0f)));
        err = Exchange(crystal, got);
        if (err != aErrNone) return err;
        if (hearIsp(got, {crystal}).has(Kind::Ok)) return Confirm(REPLY_TIMEOUT_MS);
        return aErrIO;
    }
    Log::log(DEBUG_NXPSerial, "Nothing on %s answers like an ISP boot ROM\n", port.c_str());
    return aErrTimeout;
}

aErr NXPSerialClass::FinishWrite(bool atBlockStart) {
    // A block is twenty lines, or fewer when the bytes the write still awaits end sooner: the
    // line after them is taken as its checksum. Zero lines with a checksum of zero finish a
    // block; a zero line in the checksum's place is refused, and the boot ROM then waits for
    // the block from its start again.
    std::string got;
    int sent = 0;
    const Deadline giveUp(kFinishMs);
    auto exchange = [&](const std::string& text, int lines, Heard& heard) -> aErr {
        sent += lines;
        const aErr err = Exchange(text, got);
        heard = hearIsp(got, {kZeroLine, "0\r\n"});
        return err;
    };
    auto block = [](uint32_t lines) {
        std::string b;
        for (uint32_t i = 0; i < lines; ++i)
            b += kZeroLine;
        return b + "0\r\n";
    };
    // Zero lines one at a time until one is refused as a checksum (within a block and its
    // checksum, with room for an answer heard a line late): their count; `over` when the write
    // turned out to be over (the boot ROM answered a line as a command).
    auto untilRefused = [&](int& count, bool& over) -> aErr {
        Heard heard;
        constexpr int kMostLines = 2 * (kFullBlock + 1);
        for (count = 1; count <= kMostLines && !giveUp.passed(); ++count) {
            const aErr err = exchange(kZeroLine, 1, heard);
            if (err != aErrNone) return err;
            over = heard.has(Kind::Number);
            if (over || heard.has(Kind::Resend)) return aErrNone;
        }
        return aErrIO;
    };
    while (sent < kMaxWriteLines && !giveUp.passed()) {
        int n = 0;
        bool over = false;
        aErr err = aErrNone;
        if (!atBlockStart) {
            err = untilRefused(n, over);
            if (err != aErrNone) return err;
            if (over) return Confirm(REPLY_TIMEOUT_MS);
            atBlockStart = true;
        }
        // A whole block of twenty: most blocks are.
        Heard heard;
        err = exchange(block(kFullBlock), kFullBlock + 1, heard);
        if (err != aErrNone) return err;
        if (heard.has(Kind::Number)) return Confirm(REPLY_TIMEOUT_MS);
        const auto refused =
            static_cast<uint32_t>(std::count(heard.lines.begin(), heard.lines.end(), Kind::Resend));
        if (heard.has(Kind::Ok)) {
            // Twenty lines were a block, or the zero checksum happened to fall on the checksum
            // of the last, short block after some refusals: then the write is complete.
            if (refused > 0) return Confirm(REPLY_TIMEOUT_MS);
            Log::log(DEBUG_NXPSerial, "Finished a block\n");
            continue;
        }
        // The last block is shorter. Where that left the boot ROM in it is unknown: found
        // again, and then the block's length, each by the line refused as its checksum.
        err = untilRefused(n, over);
        if (err == aErrNone && !over) err = untilRefused(n, over);
        if (err != aErrNone) return err;
        if (over) return Confirm(REPLY_TIMEOUT_MS);
        n -= 1; // the lines before the one refused
        err = exchange(block(static_cast<uint32_t>(n)), n + 1, heard);
        if (err != aErrNone) return err;
        if (heard.has(Kind::Number)) return Confirm(REPLY_TIMEOUT_MS);
        if (heard.has(Kind::Ok) && !heard.has(Kind::Resend)) {
            Log::log(DEBUG_NXPSerial, "Finished the last block, of %d lines\n", n);
            return Confirm(REPLY_TIMEOUT_MS);
        }
        atBlockStart = false;
    }
    Log::log(DEBUG_NXPSerial, "Could not finish the write\n");
    return aErrIO;
}

aErr NXPSerialClass::FinishRead() {
    std::string got;
    const Deadline giveUp(kFinishMs);
    for (int block = 0; block < kMaxReadBlocks && !giveUp.passed(); ++block) {
        const aErr err = Exchange("OK\r\n", got);
        if (err != aErrNone) return err;
        const Heard heard = hearIsp(got, {"OK\r\n"});
        if (!heard.has(Kind::Data)) return Confirm(REPLY_TIMEOUT_MS); // no more blocks
    }
    Log::log(DEBUG_NXPSerial, "Could not finish the read\n");
    return aErrIO;
}

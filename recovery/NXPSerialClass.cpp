/*
 * Drives an LPC17xx boot ROM over a serial byte stream in its text-based ISP protocol, from the
 * opening handshake up to programming a whole LpcFlashImage. Bytes come in through ReadByte and
 * deadline-bounded waits, are gathered into lines, replies and echoes, and are judged by the parse
 * helpers; Command sends one command line and reads its return code, and each ISP method builds on
 * it. State is shared across calls: the stream and baudRate set by Connect or Attach, the echo
 * flag that Handshake, Confirm and SetEcho keep in step with the device, and lastCode, which
 * Compare and BlankCheck read after Command returns. Handshake comes first; ProgramFlash unlocks,
 * prepares and erases all sectors before writing any chunk.
 */
#include "recovery/NXPSerialClass.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aTime.h"
#include "app/Log.h"
#include "recovery/LpcFlashImage.h"

namespace {

// GetLine keeps at most size - 1 characters, so a reply line over 1023 characters, or a number
// line over 31, ends in aErrOverrun.
constexpr size_t kReplyLineSize = 1024;
constexpr size_t kNumberLineSize = 32;
constexpr char kTerminator[] = "\r\n";
// Bytes GetEcho may skip beyond the echo it waits for: the "\n" left by the previous echo,
// and a little line noise; a boot ROM sending something else entirely is out of step.
constexpr size_t kEchoSlack = 16;
// Flash bytes that read as the boot ROM's own vectors while it runs: the compare and a read of
// flash see those, not what was programmed.
constexpr uint32_t kRemappedBytes = 64;

} // namespace

// Both a package bit and an open log file are needed; callers test this before building printable
// or hex copies of text, so nothing is formatted when it would not be written.
bool NXPSerialClass::Logging(unsigned package) {
    return (Log::package_bitmask & package) != 0 && Log::fh != nullptr;
}

// CR and LF become backslash escapes and any other unprintable byte a dot, so a reply of OK, CR,
// LF logs on one readable line.
std::string NXPSerialClass::Printable(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (std::isprint(c))
            out += ch;
        else
            out += '.';
    }
    return out;
}

namespace {

std::string printable(std::string_view text) {
    return NXPSerialClass::Printable(text);
}

bool logging(unsigned package) {
    return NXPSerialClass::Logging(package);
}

// Each byte becomes a space and two hex digits; two holds those three characters and the
// terminating null.
std::string hexBytes(std::string_view text) {
    std::string out;
    char two[4];
    for (char ch : text) {
        std::snprintf(two, sizeof two, " %02X", static_cast<unsigned char>(ch));
        out += two;
    }
    return out;
}

// True only when the last two characters are CR then LF; anything shorter fails.
bool endsWithTerminator(std::string_view s) {
    return s.size() >= 2 && s.substr(s.size() - 2) == kTerminator;
}

// Every caller passes three values; a format with fewer specifiers leaves the extra ones unread.
// Output over 63 characters is cut short.
std::string format(const char* fmt, uint32_t a, uint32_t b, uint32_t c = 0) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

} // namespace

// Fixed once on the steady clock, so one deadline spans many byte reads and ignores wall-clock
// changes.
NXPSerialClass::Deadline::Deadline(uint32_t ms)
    : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}

bool NXPSerialClass::Deadline::passed() const {
    return std::chrono::steady_clock::now() >= end;
}

// Milliseconds for the bytes plus two more at 9000/baud ms each, plus 1: 100 bytes at 115200 baud
// give 918000 / 115200 = 7, plus 1, 8 ms. A zero baud yields 1 instead of dividing by zero.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t baud) {
    if (baud == 0) return 1;
    return static_cast<uint32_t>((uint64_t{bytes} * 9000 + 18000) / baud + 1);
}

// Indexed by the numeric return code of an ISP reply; GetErrorText falls back to the last entry
// for anything it cannot index.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Sixteen 4 KiB sectors then fourteen 32 KiB sectors, 0x80000 bytes in all; the entry starting at
// 0xFFFFFFFF ends the scan in SectorFromAddress.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000000, 0x1000, 0},       {0x00001000, 0x1000, 1},  {0x00002000, 0x1000, 2},
    {0x00003000, 0x1000, 3},       {0x00004000, 0x1000, 4},  {0x00005000, 0x1000, 5},
    {0x00006000, 0x1000, 6},       {0x00007000, 0x1000, 7},  {0x00008000, 0x1000, 8},
    {0x00009000, 0x1000, 9},       {0x0000A000, 0x1000, 10}, {0x0000B000, 0x1000, 11},
    {0x0000C000, 0x1000, 12},      {0x0000D000, 0x1000, 13}, {0x0000E000, 0x1000, 14},
    {0x0000F000, 0x1000, 15},      {0x00010000, 0x8000, 16}, {0x00018000, 0x8000, 17},
    {0x00020000, 0x8000, 18},      {0x00028000, 0x8000, 19}, {0x00030000, 0x8000, 20},
    {0x00038000, 0x8000, 21},      {0x00040000, 0x8000, 22}, {0x00048000, 0x8000, 23},
    {0x00050000, 0x8000, 24},      {0x00058000, 0x8000, 25}, {0x00060000, 0x8000, 26},
    {0x00068000, 0x8000, 27},      {0x00070000, 0x8000, 28}, {0x00078000, 0x8000, 29},
    {0xFFFFFFFF, 0, SECTOR_COUNT},
};

// Disconnect destroys any stream still held, including one handed over by Attach.
NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

// ---- connection and low-level exchange -------------------------------------------------

namespace {

// The index in the serial rate table of the first rate not below baud; 9600's above them all.
uint32_t rateIndex(uint32_t baud) {
    for (uint32_t i = 0; i < aSTREAM_SERIAL_RATE_COUNT; ++i)
        if (aStream_SerialRate(i) >= baud) return i;
    return 2;
}

} // namespace

// The rate Connect would really use for baud: the first table rate not below it, or the fallback.
uint32_t NXPSerialClass::SupportedRate(uint32_t baud) {
    return aStream_SerialRate(rateIndex(baud));
}

// Any previous stream is destroyed first. baudRate becomes the table rate, not the one asked for,
// so later wait times match the line's real speed; port is kept for ChangeBaudRate to reopen.
aErr NXPSerialClass::Connect(const std::string& portName, uint32_t baud) {
    Disconnect();
    const uint32_t index = rateIndex(baud);
    baudRate = aStream_SerialRate(index);
    port = portName;
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port.c_str(),
             index, baudRate);
    // The stream is created from the rate's table index, not from the rate itself.
    const aErr err = aStream_CreateSerial(port.c_str(), index, 0, 0, 0, &stream);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port.c_str(),
                 aError_GetErrorText(err));
    return err;
}

// Takes over an open stream: from here Disconnect, the destructor included, destroys it. The rate
// is taken unchecked and feeds the wait-time estimates and ChangeBaudRate's comparison.
aErr NXPSerialClass::Attach(aStream* byteStream, uint32_t baud) {
    if (byteStream == nullptr) return aErrParam;
    Disconnect();
    stream = byteStream;
    baudRate = baud;
    port.clear();
    return aErrNone;
}

// Does nothing without a stream and returns aErrNone in every case.
aErr NXPSerialClass::Disconnect() {
    if (stream != nullptr) aStream_Destroy(&stream);
    return aErrNone;
}

// Reads exactly one byte; aErrNotReady means none has arrived yet, which ReadByteBefore turns into
// waiting.
aErr NXPSerialClass::ReadByte(uint8_t& byte) {
    if (stream == nullptr) return aErrConnection;
    const aErr err = aStream_Read(stream, &byte, 1);
    if (err == aErrNone) Log::log(DEBUG_NXPSerial_SR, "<%02X ", byte);
    return err;
}

// Polls without sleeping until a byte arrives, another error comes back or the deadline passes;
// the deadline is checked only after an empty read, so a byte already waiting is taken even late.
// A non-empty idle string is logged on each empty poll.
aErr NXPSerialClass::ReadByteBefore(uint8_t& byte, const Deadline& deadline, const char* idle) {
    for (;;) {
        const aErr err = ReadByte(byte);
        if (err != aErrNotReady) return err;
        if (deadline.passed()) return aErrTimeout;
        if (*idle != '\0') Log::log(DEBUG_NXPSerial_E, "%s", idle);
    }
}

// Writes text as is, with no echo handling; without a stream it gives aErrConnection.
aErr NXPSerialClass::WriteRaw(std::string_view text) {
    if (stream == nullptr) return aErrConnection;
    if (logging(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Send [%s]\n", printable(text).c_str());
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

aErr NXPSerialClass::Send(std::string_view text, bool consumeEcho) {
    if (logging(DEBUG_NXPSerial)) Log::log(DEBUG_NXPSerial, "Send [%s]\n", printable(text).c_str());
    const aErr err = WriteRaw(text);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // The final character, normally LF, is not awaited: it stays in the stream, where the next
    // GetLine or Response drops it as a leading LF. A one-character text waits for nothing.
    if (consumeEcho && text.size() > 1) {
        size_t received = 0;
        return GetEcho(reinterpret_cast<const uint8_t*>(text.data()), text.size() - 1, received);
    }
    return aErrNone;
}

// Unlike Send, the echo is awaited when the echo member says so, after an optional sleep of
// waitMs, and a partial echo is an error even if GetEcho reported none.
aErr NXPSerialClass::SendCommand(std::string_view text, int waitMs) {
    if (logging(DEBUG_NXPSerial))
        Log::log(DEBUG_NXPSerial, "SendCommand [%s]\n", printable(text).c_str());
    const aErr err = WriteRaw(text);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint64_t>(waitMs));
    }
    if (echo && text.size() > 1) {
        const size_t expected = text.size() - 1;
        size_t received = 0;
        const aErr echoErr =
            GetEcho(reinterpret_cast<const uint8_t*>(text.data()), expected, received);
        // A shortfall returns GetEcho's error, such as aErrTimeout, or aErrIO when it had none.
        if (received != expected) {
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n",
                     static_cast<int>(received), static_cast<int>(expected));
            return echoErr != aErrNone ? echoErr : aErr{aErrIO};
        }
    }
    return aErrNone;
}

// Matches the stream against expected byte by byte: a match advances, anything else is skipped, so
// stray bytes before or inside the echo are tolerated. received tells how far it got.
aErr NXPSerialClass::GetEcho(const uint8_t* expected, size_t count, size_t& received) {
    const std::string_view wanted(reinterpret_cast<const char*>(expected), count);
    if (logging(DEBUG_NXPSerial_E))
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", hexBytes(wanted).c_str(),
                 static_cast<int>(count));
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    received = 0;
    size_t skipped = 0;
    aErr err = aErrNone;
    // Time enough for the echo to cross the line, and a reply-sized margin.
    const Deadline deadline(WAIT_TIME_MS(static_cast<uint32_t>(count), baudRate) +
                            REPLY_TIMEOUT_MS);
    while (received < count) {
        uint8_t byte = 0;
        err = ReadByteBefore(byte, deadline, ".");
        if (err != aErrNone) break;
        if (byte == expected[received]) {
            Log::log(DEBUG_NXPSerial_E, " %02X", byte);
            ++received;
        } else {
            Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, expected[received]);
            // For a 14-byte echo, the 31st byte that fails to match ends the wait with aErrIO.
            if (++skipped > count + kEchoSlack) {
                err = aErrIO;
                break;
            }
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    return err;
}

// Collects one line ending in CR LF, terminator included, with timeoutMs covering the whole line.
aErr NXPSerialClass::GetLine(std::string& line, size_t size, uint32_t timeoutMs) {
    line.clear();
    aErr err = aErrNone;
    const Deadline deadline(timeoutMs);
    bool terminated = false;
    while (line.size() + 1 < size) {
        uint8_t byte = 0;
        err = ReadByteBefore(byte, deadline, ".");
        if (err != aErrNone) break;
        // A LF before anything else is dropped: it is the tail of an echo or acknowledgement read
        // only up to its CR.
        if (byte == '\n' && line.empty()) {
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        line += static_cast<char>(byte);
        if (endsWithTerminator(line)) {
            terminated = true;
            break;
        }
    }
    // Filling size - 1 characters without a terminator is aErrOverrun; a read error or timeout is
    // returned as is, with the partial line left in line.
    if (!terminated && err == aErrNone) err = aErrOverrun;
    if (logging(DEBUG_NXPSerial_E))
        Log::log(DEBUG_NXPSerial_E, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
                 hexBytes(line).c_str(), printable(line).c_str(), static_cast<int>(line.size()),
                 terminated ? "term" : "non-term", aError_GetErrorText(err));
    return err;
}

// Reads a reply of expected's length, or up to size - 1 bytes when expected is empty, stopping
// early at CR LF. Content never causes an error: differences from expected are only logged, and
// callers compare reply themselves.
aErr NXPSerialClass::Response(std::string& reply, size_t size, std::string_view expected,
                              uint32_t patienceMs) {
    reply.clear();
    // With expected OK then CR, three bytes are read and the LF after them stays in the stream.
    const size_t limit = !expected.empty() ? expected.size() : (size > 0 ? size - 1 : 0);
    const uint32_t waitMs = WAIT_TIME_MS(static_cast<uint32_t>(limit), baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(limit), static_cast<int>(baudRate), static_cast<int>(waitMs));
    // The deadline allows the transfer time of limit bytes, 20 ms more, and the caller's patience.
    const Deadline deadline(waitMs + patienceMs);
    aErr err = aErrNone;
    size_t matched = 0; // terminator characters matched so far
    while (reply.size() < limit && matched < 2) {
        uint8_t byte = 0;
        err = ReadByteBefore(byte, deadline, "");
        if (err != aErrNone) break;
        // Leading CR and LF are skipped, so the tail of a previous echo does not start the reply.
        if (reply.empty() && (byte == '\n' || byte == '\r')) {
            Log::log(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n"
                                                     : "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are skipped while the reply has fewer than three characters.
        if (byte == 0 && reply.size() < 3) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        const size_t at = reply.size();
        reply += static_cast<char>(byte);
        if (!expected.empty() && byte != static_cast<uint8_t>(expected[at]))
            Log::log(DEBUG_NXPSerial,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     static_cast<int>(at), byte, std::isprint(byte) ? byte : '.',
                     std::isprint(static_cast<unsigned char>(expected[at])) ? expected[at] : '.',
                     static_cast<uint8_t>(expected[at]));
        // Counts how much of CR LF was just seen: a matching byte advances, a stray CR restarts at
        // 1, anything else resets to 0. For OK CR LF it goes 0, 0, 1, 2 and the loop stops.
        matched = byte == static_cast<uint8_t>(kTerminator[matched]) ? matched + 1
                  : byte == '\r'                                     ? 1
                                                                     : 0;
    }
    if (logging(DEBUG_NXPSerial_E))
        Log::log(DEBUG_NXPSerial_E, "Response: [%s] [%s]\n", hexBytes(reply).c_str(),
                 printable(reply).c_str());
    return err;
}

// Reads the leading number of at most 32 characters, in any base strtol accepts; no digits,
// overflow or a code outside 0 to MAX_ERROR give the last table entry.
const char* NXPSerialClass::GetErrorText(std::string_view line) {
    std::string text(line.substr(0, 32));
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long code = std::strtol(begin, &end, 0);
    if (end == begin || errno != 0 || code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

// Accepts one to three decimal digits then CR LF: 10 CR LF gives 10; a sign, a space, a fourth
// digit or a missing terminator gives -1.
int NXPSerialClass::ParseReturnCode(std::string_view line) {
    if (!endsWithTerminator(line)) return -1;
    const std::string_view digits = line.substr(0, line.size() - 2);
    if (digits.empty() || digits.size() > 3) return -1;
    int code = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    return code;
}

// Base 0 reads decimal, or hex after 0x, and a leading 0 means octal, so 010 reads as 8. A first
// character that is not a digit, anything after the number or a value over 32 bits rejects the
// line; value is set only on success.
bool NXPSerialClass::ParseNumberLine(std::string_view line, uint32_t& value) {
    if (!endsWithTerminator(line) || line.size() > kNumberLineSize) return false;
    const std::string text(line.substr(0, line.size() - 2));
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// ---- ISP commands ----------------------------------------------------------------------

aErr NXPSerialClass::ReadReturnCode(bool logText, const char* prefix, uint32_t timeoutMs) {
    // 0 gives aErrNone, any other number aErrParam, a line that is no code aErrIO. lastCode keeps
    // the parsed code, -1 for no code, so callers can tell which ISP error lay behind aErrParam; a
    // failed read leaves lastCode unchanged.
    std::string line;
    const aErr err = GetLine(line, kReplyLineSize, timeoutMs);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix, aError_GetErrorText(err));
        return err;
    }
    const int code = ParseReturnCode(line);
    lastCode = code;
    if (code == 0) return aErrNone;
    // Unparseable lines are always logged, since nothing else records them; ISP error names only
    // when logText asks.
    if (logText || code < 0)
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", prefix,
                 code < 0 ? printable(line).c_str() : GetErrorText(line));
    return code < 0 ? aErrIO : aErrParam;
}

// No extra wait is asked for, so when echo is on the command's echo is consumed before the return
// code is read.
aErr NXPSerialClass::Command(const std::string& text, bool logText, const char* prefix,
                             uint32_t timeoutMs) {
    const aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", prefix,
                 printable(text).c_str(), aError_GetErrorText(err));
        return err;
    }
    return ReadReturnCode(logText, prefix, timeoutMs);
}

// Each value needs its own number line; the first bad or missing line stops the reading, with
// earlier values already filled in.
aErr NXPSerialClass::ReadNumbers(uint32_t* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        std::string line;
        const aErr err = GetLine(line, kNumberLineSize, REPLY_TIMEOUT_MS);
        if (err != aErrNone) return err;
        if (!ParseNumberLine(line, values[i])) {
            Log::log(DEBUG_NXPSerial, "Error unexpected reply line [%s]\n",
                     printable(line).c_str());
            return aErrIO;
        }
    }
    return aErrNone;
}

// Checks that the device answers at the current rate, sending J without echo handling: the first
// line is either the echo of J, showing echo is on, or already the return code. Only a return code
// of 0 followed by a part number line counts, and only then is echo updated.
aErr NXPSerialClass::Confirm(uint32_t timeoutMs) {
    aErr err = WriteRaw("J\r\n");
    std::string line;
    if (err == aErrNone) err = GetLine(line, kNumberLineSize, timeoutMs);
    const bool echoed = err == aErrNone && line == "J\r\n";
    if (echoed) err = GetLine(line, kNumberLineSize, timeoutMs);
    if (err != aErrNone) return err;
    uint32_t part = 0;
    if (ParseReturnCode(line) != 0) return aErrIO;
    err = GetLine(line, kNumberLineSize, timeoutMs);
    if (err != aErrNone) return err;
    if (!ParseNumberLine(line, part)) return aErrIO;
    echo = echoed;
    Log::log(DEBUG_NXPSerial, "Device answers: part number %u, echo %s\n", part,
             echo ? "on" : "off");
    return aErrNone;
}

// Runs the boot ROM's opening exchange: Synchronized, its echo and OK, then the crystal frequency,
// its echo and OK. Only the OK replies are compared; the echoes are just read.
aErr NXPSerialClass::Handshake() {
    static constexpr std::string_view kSynchronized = "Synchronized\r\n";
    static constexpr std::string_view kOk = "OK\r\n";
    // Fresh from reset (or back in auto-baud), the boot ROM echoes.
    echo = true;
    std::string reply;
    aErr err = Send(kSynchronized, false);
    // Only the first 13 characters, up to the CR, are read as the echo; its LF is skipped as a
    // leading LF by the next Response.
    if (err == aErrNone) err = Response(reply, kReplyLineSize, kSynchronized.substr(0, 13));
    if (err == aErrNone) err = Response(reply, kReplyLineSize, kOk);
    if (err == aErrNone && reply != kOk) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(reply).c_str(), "OK");
        return aErrIO;
    }
    if (err != aErrNone) return err;
    char crystal[16];
    // CRYSTAL_DEFAULT times 1000, rounded, is sent as a decimal line.
    std::snprintf(crystal, sizeof crystal, "%d\r\n",
                  static_cast<int>(std::lround(CRYSTAL_DEFAULT * 1000.0f)));
    err = Send(crystal, false);
    if (err == aErrNone)
        err = Response(reply, kReplyLineSize, std::string_view(crystal, std::strlen(crystal) - 1));
    if (err == aErrNone) err = Response(reply, kReplyLineSize, kOk);
    if (err == aErrNone && reply != kOk) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(reply).c_str(), "OK");
        return aErrIO;
    }
    return err;
}

// The device's ISP error name is not logged when this is refused; the aErr still reports it.
aErr NXPSerialClass::Unlock() {
    return Command("U 23130\r\n", false);
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    return Command(format("B %u %u\r\n", rate, 1), false);
}

// Moves both ends to a new rate, which must be in the serial table with a stream open. The device
// is told first, then the local port is reopened at the new rate and Confirm checks that the
// device answers there.
aErr NXPSerialClass::ChangeBaudRate(uint32_t rate) {
    bool supported = false;
    for (uint32_t i = 0; i < aSTREAM_SERIAL_RATE_COUNT; ++i)
        supported = supported || aStream_SerialRate(i) == rate;
    if (!supported || stream == nullptr) return aErrParam;
    // Asking for the current rate sends nothing.
    if (rate == baudRate) return aErrNone;
    const uint32_t old = baudRate;
    aErr err = SetBaudRate(rate);
    if (err != aErrNone) return err;
    const std::string portName = port;
    err = Connect(portName, rate);
    if (err == aErrNone) err = Confirm(REPLY_TIMEOUT_MS);
    if (err == aErrNone) return aErrNone;
    Log::log(DEBUG_NXPSerial, "No answer at %u baud; back to %u\n", rate, old);
    // It may have moved and be misheard: asked back, it is at the old rate either way.
    if (stream != nullptr) WriteRaw(format("B %u %u\r\n", old, 1));
    // After the fallback, Sync decides whether the old rate works again.
    err = Connect(portName, old);
    if (err == aErrNone) err = Sync();
    // A working return to the old rate still reports aErrConfiguration, so the caller knows the
    // rate did not change; otherwise the fallback's own error comes back.
    return err == aErrNone ? aErr{aErrConfiguration} : err;
}

// The echo flag changes only when the device accepts; the command's own echo is awaited under the
// old setting.
aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    const aErr err = Command(format("A %u\r\n", on ? 1 : 0, 0), false);
    if (err == aErrNone) echo = on;
    return err;
}

// A reversed range is refused before anything is sent.
aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    if (last < first) return aErrParam;
    return Command(format("P %u %u\r\n", first, last), true);
}

// The timeout grows with the range: REPLY_TIMEOUT_MS plus ERASE_MS_PER_SECTOR for each sector,
// thirty of them for 0 to 29.
aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first) return aErrParam;
    return Command(format("E %u %u\r\n", first, last), true, "",
                   REPLY_TIMEOUT_MS + ERASE_MS_PER_SECTOR * (last - first + 1));
}

// Refuses locally a flash address off a 256-byte boundary or a count other than the four lengths
// CopyLength produces.
aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
    if (flash % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    return Command(format("C %u %u %u\r\n", flash, ram, count), true);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    return Command(format("G %u T\r\n", address, 0), true);
}

// A mismatch arrives as return code 10 followed by a line with the offset, which is then read
// while aErrParam is still returned. Other results return at once, leaving offset untouched.
aErr NXPSerialClass::Compare(uint32_t dst, uint32_t src, uint32_t count, uint32_t& offset) {
    constexpr int kCompareError = 10;
    const aErr err = Command(format("M %u %u %u\r\n", dst, src, count), false);
    if (err != aErrParam || lastCode != kCompareError) return err;
    const aErr read = ReadNumbers(&offset, 1);
    return read != aErrNone ? read : err;
}

// Same pattern for code 8: two number lines follow, the offset and the contents found there, and
// both outputs are written only then.
aErr NXPSerialClass::BlankCheck(uint32_t first, uint32_t last, uint32_t& offset,
                                uint32_t& contents) {
    constexpr int kSectorNotBlank = 8;
    if (last < first) return aErrParam;
    const aErr err = Command(format("I %u %u\r\n", first, last), false);
    if (err != aErrParam || lastCode != kSectorNotBlank) return err;
    uint32_t values[2] = {};
    const aErr read = ReadNumbers(values, 2);
    if (read != aErrNone) return read;
    offset = values[0];
    contents = values[1];
    return err;
}

// The part number arrives as one number line after the return code.
aErr NXPSerialClass::GetPartNumber(int64_t& partNumber) {
    aErr err = Command("J\r\n", false);
    uint32_t value = 0;
    if (err == aErrNone) err = ReadNumbers(&value, 1);
    if (err != aErrNone) return err;
    partNumber = value;
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(partNumber));
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
    aErr err = Command("K\r\n", false);
    uint32_t values[2] = {};
    if (err == aErrNone) err = ReadNumbers(values, 2);
    if (err != aErrNone) return err;
    // Each version part must fit a byte; a larger value is aErrIO.
    if (values[0] > 0xFF || values[1] > 0xFF) return aErrIO;
    major = static_cast<uint8_t>(values[0]);
    minor = static_cast<uint8_t>(values[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return aErrNone;
}

// serialNumber is replaced only when all four number lines were read.
aErr NXPSerialClass::GetDeviceID() {
    aErr err = Command("N\r\n", false);
    std::array<uint32_t, 4> words{};
    if (err == aErrNone) err = ReadNumbers(words.data(), words.size());
    if (err != aErrNone) return err;
    serialNumber = words;
    Log::log(DEBUG_NXPSerial, "Device serial number: %08X %08X %08X %08X\n", words[0], words[1],
             words[2], words[3]);
    return aErrNone;
}

// Sends count bytes to RAM at address: after W is accepted, data goes in blocks of uuencoded
// lines, each block followed by the decimal sum of its bytes. OK confirms the block and moves on;
// RESEND repeats the same block. failure is reset on entry and set only when retries run out.
aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    failure = Failure::None;
    if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
    aErr err = Command(format("W %u %u\r\n", address, count), true, "Write() ");
    if (err != aErrNone) return err;

    uint32_t confirmed = 0;
    uint32_t failures = 0;
    std::string block;
    // Room for a length character, four characters per three data bytes and the terminating null.
    char line[2 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3) + 2];
    while (confirmed < count) {
        // Up to twenty lines and their checksum, sent in one write.
        block.clear();
        uint32_t position = confirmed;
        // position runs ahead of confirmed while the block is built, so after a RESEND the block
        // is rebuilt from confirmed.
        for (uint32_t n = 0; n < LINES_PER_CHECKSUM && position < count; ++n) {
            const size_t take = std::min<size_t>(MAX_BYTES_PER_LINE, count - position);
            uuencode(line, data + position, take);
            block += line;
            block += kTerminator;
            position += static_cast<uint32_t>(take);
        }
        // The checksum covers exactly the bytes this block carries.
        const uint32_t checksum = sum(data + confirmed, position - confirmed);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%u)\n", checksum, checksum);
        block += std::to_string(checksum);
        block += kTerminator;
        // With echo on, the block's echo except its final LF is consumed before the reply is read.
        err = Send(block, echo);
        if (err != aErrNone) return err;

        const uint64_t start = aTime_GetMonotonicMSTicks();
        std::string reply;
        // The block may still be crossing the line when the write returns.
        err = GetLine(reply, kReplyLineSize,
                      CHECKSUM_TIMEOUT_MS +
                          WAIT_TIME_MS(static_cast<uint32_t>(block.size()), baudRate));
        Log::log(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMonotonicMSTicks() - start + 1));
        if (err != aErrNone) return err;
        if (reply == "OK\r\n") {
            confirmed = position;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(confirmed), static_cast<int>(count),
                     100.0 * confirmed / count);
        } else if (reply == "RESEND\r\n") {
            // failures counts every RESEND of the transfer and is not reset by an OK, so
            // MAX_READ_RETRY bounds the whole write.
            if (++failures >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                failure = Failure::Resent;
                return aErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n",
                     printable(reply).c_str());
            return aErrIO;
        }
    }
    return aErrNone;
}

// Mirrors Write: each group of lines is decoded into data and checked against its checksum line,
// then acknowledged with OK or refused with RESEND, after which the device sends the group again.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data) {
    failure = Failure::None;
    if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
    aErr err = Command(format("R %u %u\r\n", address, count), true);
    if (err != aErrNone) return err;

    uint32_t confirmed = 0;
    uint32_t failures = 0;
    std::string line;
    while (confirmed < count) {
        // The boot ROM sends twenty full lines, or what is left, before each checksum.
        uint32_t position = confirmed;
        bool intact = true;
        for (uint32_t n = 0; n < LINES_PER_CHECKSUM && position < count; ++n) {
            err = GetLine(line, kReplyLineSize, REPLY_TIMEOUT_MS);
            if (err != aErrNone) return err;
            const size_t want = std::min<size_t>(MAX_BYTES_PER_LINE, count - position);
            // GetLine succeeded, so the line ends in CR LF and has at least two characters to
            // drop.
            const std::string_view text(line.data(), line.size() - 2);
            // uudecode runs only on a line whose length fits its length character, and its count
            // must be what this position needs.
            if (!uulineComplete(text) || uudecode(data + position, want, text) != want)
                intact = false;
            position += static_cast<uint32_t>(want);
        }
        err = GetLine(line, kReplyLineSize, REPLY_TIMEOUT_MS);
        if (err != aErrNone) return err;
        uint32_t checksum = 0;
        if (!ParseNumberLine(line, checksum) ||
            checksum != sum(data + confirmed, position - confirmed))
            intact = false;
        if (intact) {
            err = Send("OK\r\n", false);
            if (err == aErrNone && echo) {
                std::string reply;
                // Mid-transfer the acknowledgement's echo is read only up to its CR, leaving the
                // LF for the next GetLine to drop; after the last group the full OK CR LF is read
                // so no LF is left behind.
                err = Response(reply, kReplyLineSize, position < count ? "OK\r" : "OK\r\n");
            }
            if (err != aErrNone) return err;
            confirmed = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(confirmed), static_cast<int>(count),
                     100.0 * confirmed / count);
        } else {
            if (++failures >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                failure = Failure::BadChecksum;
                return aErrTimeout;
            }
            // position is discarded; the next pass decodes the repeated group over the same part
            // of data.
            err = Send("RESEND\r\n", echo);
            if (err != aErrNone) return err;
        }
    }
    return aErrNone;
}

// ---- flash programming -----------------------------------------------------------------

aErr NXPSerialClass::ProgramFlash(const LpcFlashImage& image, const Progress& progress,
                                  const StepHook& step, uint32_t* badAddress) {
    // Programs chunks in the image's order: each is written to RAM at WRITE_ADDRESS, its sectors
    // prepared, then copied to flash and compared, and the first failure ends the run. chunk stays
    // null through the four setup steps, so the hook sees null for those.
    const LpcFlashImage::Chunk* chunk = nullptr;
    // Runs one step between its announcement and, when it fails, its report.
    auto run = [&](FlashStep s, auto&& action) {
        // The hook is called with aErrNone before the step, and again with the error only if it
        // fails.
        if (step) step(s, chunk, aErrNone);
        const aErr err = action();
        if (err != aErrNone && step) step(s, chunk, err);
        return err;
    };
    // Every sector is prepared and erased before any write, so the whole flash is blank when
    // chunks start.
    const uint32_t lastSector = SECTOR_COUNT - 1;
    aErr err = run(FlashStep::Unlock, [&] { return Unlock(); });
    if (err == aErrNone) err = run(FlashStep::PrepareAll, [&] { return Prepare(0, lastSector); });
    if (err == aErrNone) err = run(FlashStep::EraseAll, [&] { return Erase(0, lastSector); });
    if (err == aErrNone) err = run(FlashStep::EchoOff, [&] { return SetEcho(false); });
    if (err != aErrNone) return err;
    size_t done = 0;
    for (const LpcFlashImage::Chunk& c : image.Chunks()) {
        chunk = &c;
        const auto length = static_cast<uint32_t>(c.bytes.size());
        Log::log(DEBUG_NXPSerial, "Program %u bytes to 0x%08X, sectors %u to %u\n", length,
                 c.target, c.firstSector, c.lastSector);
        err = run(FlashStep::Write, [&] {
            // The whole padded copy is written, so RAM holds 0xFF after the image bytes.
            aErr e = Write(WRITE_ADDRESS, length, c.bytes.data());
            if (e != aErrNone || c.target != 0) return e;
            // The vectors: flash reads them as the boot ROM's own, so check them in RAM.
            uint8_t vectors[kRemappedBytes];
            e = Read(WRITE_ADDRESS, sizeof vectors, vectors);
            if (e == aErrNone && std::memcmp(vectors, c.bytes.data(), sizeof vectors) != 0) {
                Log::log(DEBUG_NXPSerial, "Vector table differs in RAM\n");
                e = aErrIO;
            }
            return e;
        });
        // Sectors are prepared again right before each copy.
        if (err == aErrNone)
            err = run(FlashStep::Prepare, [&] { return Prepare(c.firstSector, c.lastSector); });
        if (err == aErrNone)
            err =
                run(FlashStep::Copy, [&] { return CopyToFlash(c.target, WRITE_ADDRESS, length); });
        // bad is filled only by VerifyChunk; an aErrIO from the write step leaves it 0, and that 0
        // is what badAddress receives.
        uint32_t bad = 0;
        if (err == aErrNone) err = run(FlashStep::Verify, [&] { return VerifyChunk(c, bad); });
        if (err == aErrIO && badAddress != nullptr) *badAddress = bad;
        if (err != aErrNone) return err;
        // Progress counts image bytes, not padding, so done reaches ImageBytes after the last
        // chunk.
        done += c.length;
        if (progress) progress(done, image.ImageBytes());
    }
    return aErrNone;
}

// For a 4096-byte copy at 0, skip is 64: flash from 64 is compared with WRITE_ADDRESS + 64 over
// 4032 bytes. A mismatch becomes aErrIO with badAddress as a flash address.
aErr NXPSerialClass::VerifyChunk(const LpcFlashImage::Chunk& c, uint32_t& badAddress) {
    constexpr int kCompareError = 10;
    const uint32_t skip = c.target < kRemappedBytes ? kRemappedBytes - c.target : 0;
    const auto length = static_cast<uint32_t>(c.bytes.size()) - skip;
    uint32_t offset = 0;
    const aErr err = Compare(c.target + skip, WRITE_ADDRESS + skip, length, offset);
    if (err != aErrParam || lastCode != kCompareError) return err;
    badAddress = c.target + skip + offset;
    Log::log(DEBUG_NXPSerial, "Flash differs at 0x%08X\n", badAddress);
    return aErrIO;
}

// ---- utilities -------------------------------------------------------------------------

char NXPSerialClass::uuchar(uint8_t value) {
    // Six bits map to the character 32 above them, except 0, written as a backquote: 45 gives M.
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

// Writes the length character, four characters per three input bytes with a short last group
// padded by zeros, then a null: 61 characters for 45 bytes. It returns the byte count, not the
// characters written.
size_t NXPSerialClass::uuencode(char* out, const uint8_t* data, size_t count) {
    size_t n = 0;
    out[n++] = uuchar(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; i += 3) {
        const uint8_t a = data[i];
        const uint8_t b = i + 1 < count ? data[i + 1] : 0;
        const uint8_t c = i + 2 < count ? data[i + 2] : 0;
        out[n++] = uuchar(a >> 2);
        out[n++] = uuchar(static_cast<uint8_t>((a << 4) | (b >> 4)));
        out[n++] = uuchar(static_cast<uint8_t>((b << 2) | (c >> 6)));
        out[n++] = uuchar(c);
    }
    out[n] = '\0';
    return count;
}

// The count comes from the first character. A count above size yields 0 without decoding;
// otherwise count is returned even when the line ran short, which is why Read checks
// uulineComplete first.
size_t NXPSerialClass::uudecode(uint8_t* buffer, size_t size, std::string_view line) {
    if (line.empty()) return 0;
    auto six = [](char ch) { return static_cast<uint8_t>((static_cast<uint8_t>(ch) - 32) & 0x3F); };
    const size_t count = six(line[0]);
    if (count > size) return 0;
    size_t out = 0;
    for (size_t i = 1; out < count; i += 4) {
        // A group is decoded only when all four of its characters are present.
        if (i + 4 > line.size()) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        const uint8_t a = six(line[i]), b = six(line[i + 1]), c = six(line[i + 2]),
                      d = six(line[i + 3]);
        const uint8_t bytes[3] = {static_cast<uint8_t>((a << 2) | (b >> 4)),
                                  static_cast<uint8_t>((b << 4) | (c >> 2)),
                                  static_cast<uint8_t>((c << 6) | d)};
        for (uint8_t v : bytes)
            if (out < count) buffer[out++] = v;
    }
    return count;
}

// The length must be one length character plus four per started group of three: a count of 45
// needs 61, a count of 4 needs 9.
bool NXPSerialClass::uulineComplete(std::string_view line) {
    if (line.empty()) return false;
    const size_t count = static_cast<uint8_t>((static_cast<uint8_t>(line[0]) - 32) & 0x3F);
    return line.size() == 1 + 4 * ((count + 2) / 3);
}

// Sum of unsigned byte values, wrapping modulo 2^32.
uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count) {
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += data[i];
    return total;
}

// Rounds count up to the next length the copy command accepts: 300 gives 512, 4096 gives 4096.
// Larger counts come back unchanged, and CopyToFlash refuses them.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
    for (uint32_t size : {256u, 512u, 1024u, 4096u})
        if (count <= size) return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
    return count;
}

// Walks the table to its end marker: 0x0FFF gives 0, 0x10000 gives 16, and an address at or above
// 0x80000 gives SECTOR_COUNT.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const Sector* s = NXP_LPC17XX_sectors; s->start != 0xFFFFFFFF; ++s)
        if (address >= s->start && address - s->start < s->size) return s->number;
    return SECTOR_COUNT;
}

// Replies of an LPC17xx boot ROM in serial ISP mode. The input is split at "\r\n" into lines
// for the line parsers, and is also played whole, as what the boot ROM sends, to one client
// operation (chosen by the first byte) over an in-memory stream that ends with the input.
// Properties: a return code is accepted only as the decimal digits of its value; a number line
// only when it holds exactly that number; a complete uuencoded line decodes to bytes that encode
// and decode to themselves, and never past the buffer; error texts come from the table; the
// sorting of replies while a boot ROM's state is found out gives every ended line one kind, the
// one its text says; a client operation ends once the input does, and reports success only for
// replies that hold the success line it needs (a compare's difference and a blank check's first
// used word only after their own codes).
// About 7,000 executions a processor second (a 20 s run on a loaded machine): every line of an
// input is parsed five ways and the whole input then played to a client operation, so the cost
// grows with the input's length, and the corpus holds inputs of a few KB.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "aStream.h"
#include "recovery/IspReplies.h"
#include "recovery/NXPSerialClass.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

struct Replay {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    size_t written = 0;
};

aErr replayGet(uint8_t* byte, void* ref) {
    auto* r = static_cast<Replay*>(ref);
    if (r->at >= r->size) return aErrIO; // the line is gone: no waiting
    *byte = r->data[r->at++];
    return aErrNone;
}
aErr replayPut(const uint8_t*, void* ref) {
    ++static_cast<Replay*>(ref)->written;
    return aErrNone;
}
aErr replayWrite(const uint8_t*, size_t length, void* ref) {
    static_cast<Replay*>(ref)->written += length;
    return aErrNone;
}
aErr replayDelete(void*) {
    return aErrNone;
}

void checkLine(std::string_view line) {
    const int code = NXPSerialClass::ParseReturnCode(line);
    if (code >= 0) {
        require(line.size() >= 3 && line.size() <= 5 && line.substr(line.size() - 2) == "\r\n");
        int value = 0;
        for (char c : line.substr(0, line.size() - 2)) {
            require(c >= '0' && c <= '9');
            value = value * 10 + (c - '0');
        }
        require(value == code);
    }
    const char* text = NXPSerialClass::GetErrorText(line);
    bool known = false;
    for (const char* t : NXPSerialClass::ERROR_TEXT)
        known = known || t == text;
    require(known);

    uint32_t number = 0;
    if (NXPSerialClass::ParseNumberLine(line, number)) {
        const std::string digits(line.substr(0, line.size() - 2));
        require(std::strtoull(digits.c_str(), nullptr, 0) == number);
    }

    // The line as a data line (without its terminator).
    std::string_view body = line;
    if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n") body.remove_suffix(2);
    std::vector<uint8_t> out(NXPSerialClass::MAX_BYTES_PER_LINE);
    const size_t count = NXPSerialClass::uudecode(out.data(), out.size(), body);
    require(count <= 63);
    if (count > 0 && NXPSerialClass::uulineComplete(body)) {
        out.resize(count);
        char again[2 + 4 * 16 + 2];
        NXPSerialClass::uuencode(again, out.data(), out.size());
        require(NXPSerialClass::uulineComplete(again));
        std::vector<uint8_t> back(count);
        require(NXPSerialClass::uudecode(back.data(), back.size(), again) == count);
        require(back == out);
    }
}

// Every ended line gets the kind its text says, in order; noise is any byte with its top bit.
void checkHeard(std::string_view text) {
    const std::vector<std::string_view> sent = {"?\r\n", "0\r\n"};
    const IspHeard heard = hearIsp(text, sent);
    size_t lines = 0, start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
        require(lines < heard.lines.size());
        const std::string_view line = text.substr(start, end + 2 - start);
        const IspReply kind = heard.lines[lines++];
        uint32_t number = 0;
        switch (kind) {
        case IspReply::Synchronized:
            require(line == "Synchronized\r\n");
            break;
        case IspReply::Resend:
            require(line == "RESEND\r\n");
            break;
        case IspReply::Ok:
            require(line == "OK\r\n");
            break;
        case IspReply::Echo:
            require(line == sent[0] || line == sent[1]);
            break;
        case IspReply::Number:
            require(NXPSerialClass::ParseNumberLine(line, number));
            break;
        case IspReply::Data:
            require(NXPSerialClass::uulineComplete(line.substr(0, line.size() - 2)));
            break;
        case IspReply::Other:
            require(!NXPSerialClass::ParseNumberLine(line, number) && line != "OK\r\n");
            break;
        }
    }
    require(lines == heard.lines.size());
    require(heard.any == !text.empty());
    require(heard.noise == std::any_of(text.begin(), text.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0x80) != 0;
            }));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find("\r\n", start);
        const size_t stop = end == std::string_view::npos ? text.size() : end + 2;
        checkLine(text.substr(start, stop - start));
        start = stop;
    }
    checkHeard(text);

    Replay replay{data + 1, size - 1};
    aStream* stream = aStream_Create(replayGet, replayPut, replayWrite, replayDelete, &replay);
    require(stream != nullptr);
    NXPSerialClass isp;
    require(isp.Attach(stream, 115200) == aErrNone);
    const bool echoOff = (data[0] & 0x80) != 0;
    if (echoOff) isp.SetEcho(false);
    std::vector<uint8_t> buffer(904);
    aErr err = aErrNone;
    uint32_t offset = 0xFFFFFFFF, contents = 0xFFFFFFFF;
    switch (data[0] % 7) {
    case 0:
        err = isp.Sync();
        break;
    case 1:
        err = isp.GetDeviceID();
        break;
    case 2:
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<uint8_t>(i * 7);
        err = isp.Write(NXPSerialClass::WRITE_ADDRESS, 904, buffer.data());
        if (err == aErrNone) require(text.find("OK\r\n") != std::string_view::npos);
        break;
    case 3:
        err = isp.Read(0x1000, 904, buffer.data());
        break;
    case 4: {
        uint8_t major = 0, minor = 0;
        err = isp.GetBootLoaderVersion(major, minor);
        break;
    }
    case 5:
        err = isp.Compare(0x1000, NXPSerialClass::WRITE_ADDRESS, 4096, offset);
        if (offset != 0xFFFFFFFF) require(err == aErrParam && isp.LastReturnCode() == 10);
        break;
    default:
        err = isp.BlankCheck(1, 2, offset, contents);
        if (offset != 0xFFFFFFFF || contents != 0xFFFFFFFF)
            require(err == aErrParam && isp.LastReturnCode() == 8);
        break;
    }
    if (err == aErrNone && data[0] % 7 != 0) require(text.find("0\r\n") != std::string_view::npos);
    require(replay.at <= replay.size);
    isp.Disconnect();
    return 0;
}

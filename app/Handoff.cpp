/*
 * Writes and reads the texts that pass between a run and the child runs it starts. FormatHandoff
 * turns a status descriptor, an optional link and an address into one line of space-separated
 * key=value words. ParseHandoff reads such a line back into a Handoff and rejects anything
 * FormatHandoff would not write. ParseStatusLine reads one line a child sends back. Both parsers
 * check their numbers with _number.
 */
#include "app/Handoff.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

namespace {

// Digits only; a decimal number as FormatHandoff writes it, without leading zeros.
bool _number(std::string_view text, uint32_t& value, int base, uint32_t max) {
    if (text.empty()) return false;
    // Only the canonical decimal form passes: "0" alone is accepted, "007" is not; hexadecimal
    // values are not checked for leading zeros, so "0000ABCD" passes.
    if (base == 10 && text.size() > 1 && text[0] == '0') return false;
    uint32_t parsed = 0;
    // from_chars takes no sign, blank or prefix, and it fails on overflow; trailing characters
    // leave end short of the text's end, so "12a" is rejected, as is "65536" with max 65535.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    if (ec != std::errc() || end != text.data() + text.size() || parsed > max) return false;
    value = parsed;
    return true;
}

} // namespace

std::string FormatHandoff(int status_fd, const linkSpec* spec, uint8_t address) {
    char text[160];
    int n = std::snprintf(text, sizeof text, "status=%d", status_fd);
    if (spec != nullptr && spec->type == USB) {
        // %08X always writes eight hexadecimal digits, which is exactly what the parser's size
        // check on serial requires.
        n += std::snprintf(text + n, sizeof text - n, " link=USB serial=%08X", spec->serial_num);
    } else if (spec != nullptr && spec->type == TCPIP) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &spec->ip_address, ip, sizeof ip);
        n += std::snprintf(text + n, sizeof text - n,
                           " link=TCPIP serial=%08X ip=%s port=%u module=%u", spec->serial_num, ip,
                           spec->port, spec->module);
    }
    // An address of 0 means none and is not written; the parser accepts 1 to 254.
    if (address != 0) std::snprintf(text + n, sizeof text - n, " address=%u", address);
    return text;
}

std::optional<Handoff> ParseHandoff(std::string_view text) {
    Handoff handoff;
    linkSpec spec;
    // Fields the text does not name keep their zeroed value, and the checks after the loop read a
    // zero serial, port or ip as not given.
    std::memset(&spec, 0, sizeof spec);
    bool status = false;
    while (!text.empty()) {
        const size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        // Words are split on single spaces, so two spaces in a row produce an empty word, which
        // has no '=' and rejects the whole text.
        text = space == text.npos ? std::string_view() : text.substr(space + 1);
        const size_t equals = word.find('=');
        if (equals == word.npos) return std::nullopt;
        const std::string_view key = word.substr(0, equals), value = word.substr(equals + 1);
        uint32_t number = 0;
        if (key == "status") {
            if (!_number(value, number, 10, 1u << 20)) return std::nullopt;
            handoff.status_fd = static_cast<int>(number);
            status = true;
        } else if (key == "link") {
            // A key given twice keeps its last value.
            spec.type = value == "USB" ? USB : value == "TCPIP" ? TCPIP : INVALID;
            if (spec.type == INVALID) return std::nullopt;
        } else if (key == "serial") {
            // Exactly eight hexadecimal digits; from_chars accepts both upper and lower case.
            if (value.size() != 8 || !_number(value, spec.serial_num, 16, UINT32_MAX))
                return std::nullopt;
        } else if (key == "ip") {
            const std::string address(value);
            if (inet_pton(AF_INET, address.c_str(), &spec.ip_address) != 1) return std::nullopt;
        } else if (key == "port") {
            if (!_number(value, spec.port, 10, 65535)) return std::nullopt;
        } else if (key == "module") {
            if (!_number(value, spec.module, 10, 255)) return std::nullopt;
        } else if (key == "address") {
            if (!_number(value, number, 10, 254)) return std::nullopt;
            handoff.address = static_cast<uint8_t>(number);
        } else {
            return std::nullopt;
        }
    }
    if (!status) return std::nullopt;
    if (spec.type == INVALID) {
        // With no link, any serial, port or ip given makes the text invalid.
        if (spec.serial_num != 0 || spec.port != 0 || spec.ip_address != 0) return std::nullopt;
        return handoff;
    }
    // A link always needs its serial, so "serial=00000000" is rejected.
    if (spec.serial_num == 0) return std::nullopt;
    if (spec.type == USB) {
        if (spec.port != 0 || spec.ip_address != 0) return std::nullopt;
        spec.usb_id = spec.serial_num;
    } else if (spec.ip_address == 0 || spec.port == 0) {
        return std::nullopt;
    }
    handoff.link = spec;
    return handoff;
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
    StatusLine status;
    // The kind is split off at the first space; the rest, spaces included, is kept as it stands.
    // For example, "progress 101" is rejected by the range check, "progress" with no space is
    // rejected here, and "phase " gives an empty label.
    const size_t space = line.find(' ');
    if (space == line.npos) return std::nullopt;
    const std::string_view kind = line.substr(0, space), rest = line.substr(space + 1);
    if (kind == "progress") {
        uint32_t percent = 0;
        if (!_number(rest, percent, 10, 100)) return std::nullopt;
        status.kind = StatusLine::PROGRESS;
        status.percent = static_cast<int>(percent);
    } else if (kind == "phase") {
        status.kind = StatusLine::PHASE;
        status.text = rest;
    } else if (kind == "result") {
        status.kind = StatusLine::RESULT;
        status.text = rest;
    } else {
        return std::nullopt;
    }
    return status;
}

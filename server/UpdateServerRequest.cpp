/*
 * Builds update-server queries, each with an "op" selector and usually the serial as eight hex
 * digits, sends them through HTTPRequest::GET inside _request, and parses the line-based reply
 * bodies. Every Parse method first requires status 200 and a first line starting "ok" (_accepted),
 * then reads the later lines in order through the same Lines cursor. _request catches transport
 * failures, logs them and stores their problem per thread in lastProblem, which LastProblem and
 * LastCertificateProblem read until the next request resets it. Build lists are ordered by their
 * three-part version texts, and entries that cannot be compared go last.
 */
#include "server/UpdateServerRequest.h"

#include "aVersion.h"
#include "app/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

// Adjacent string literals are joined at compile time, so UPDATER_DEFAULT_HOST must expand to a
// string literal.
const char* const UpdateServerRequest::default_url = "http://" UPDATER_DEFAULT_HOST "/cgi/u";

namespace {

// Lines are split on line feeds only; Lines::next removes the carriage return of a CR LF ending.
const char* const delimiters = "\n";

// A reply body as terminated, writable text for strtok_r. A zero byte in the body ends it there.
class Lines {
public:
    // The copy is needed because strtok_r writes zero bytes into the text; for a body "ok\r\nX"
    // the buffer becomes 'o','k','\r','\n','X','\0'.
    explicit Lines(const std::string& body) : text(body.begin(), body.end()) {
        text.push_back('\0');
    }
    // The next token up to any of seps, without the carriage return of a line that ended in
    // CR LF; null when none is left. A line that held nothing but that CR is empty, and is
    // skipped as an empty line is.
    char* next(const char* seps) {
        for (;;) {
            // The first call passes the buffer and later calls pass null to continue from save.
            // strtok_r merges runs of separators, so an empty line never comes back as a token.
            char* token = strtok_r(started ? nullptr : text.data(), seps, &save);
            started = true;
            if (token == nullptr) return nullptr;
            const size_t length = std::strlen(token);
            // strtok_r never returns an empty token, so length is at least 1 and the index is in
            // range. For example, "ok\r" (length 3) becomes "ok", and a lone "\r" (length 1) is
            // skipped.
            if (token[length - 1] != '\r') return token;
            if (length == 1) continue;
            token[length - 1] = '\0';
            return token;
        }
    }

private:
    std::vector<char> text;
    char* save = nullptr;
    bool started = false;
};

const char* _or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// Status 200 and a first line beginning "ok"; leaves lines positioned after that line.
bool _accepted(const char* name, const HTTPResponse& reply, Lines& lines,
               const char** firstLine = nullptr) {
    // A non-200 reply logs its status and its body, up to the body's first zero byte.
    if (reply.get_status() != 200) {
        if (std::strcmp(name, "ping") == 0)
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(reply.get_status()),
                     reply.get_response());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                     static_cast<int>(reply.get_status()), reply.get_response());
        return false;
    }
    const char* first = lines.next(delimiters);
    // Only the first two characters are compared, so a first line such as "ok 3" or "okay" is
    // accepted as well.
    if (first == nullptr || std::strncmp(first, "ok", 2) != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                 reply.get_request().c_str());
        return false;
    }
    if (firstLine != nullptr) *firstLine = first;
    return true;
}

// thread_local: each thread sees only the problem of its own latest request.
thread_local TransportProblem lastProblem;

template <class Parse>
bool _request(const char* name, const char* url, const HTTPRequest::Query& query, Parse parse) {
    // Reset first, so that a success, or a failure that is not a transport error, leaves NONE
    // behind.
    lastProblem = {};
    try {
        HTTPResponse reply =
            HTTPRequest::GET(url != nullptr ? url : UpdateServerRequest::default_url, query);
        // parse runs inside the try, so an exception it throws also ends as false with no problem
        // recorded.
        return parse(reply);
    } catch (const HTTPTransportError& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        lastProblem = e.problem();
        return false;
    } catch (const std::exception& e) {
        // This covers BuildURL's encoding failure and a failed curl handle creation: they are
        // logged, but lastProblem stays NONE.
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return false;
    }
}

std::string _hex8(uint32_t value) {
    char text[9];
    // Upper-case and zero-padded to eight digits: 0x1A2B becomes "00001A2B". Nine bytes hold the
    // digits and the terminator.
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// A whole unsigned 32-bit number in the given strtoul base; trailing blanks (a "\r" of a CRLF
// reply) are allowed, anything else after the digits is not.
bool _to_u32(const char* text, int base, uint32_t& value) {
    while (*text == ' ' || *text == '\t')
        ++text;
    // Signs are refused because strtoul would otherwise turn "-1" into a large positive value.
    if (*text == '-' || *text == '+' || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text, &end, base);
    // The range check matters where unsigned long is 64 bits; there, "100000000" in hex parses
    // without error but does not fit.
    if (end == text || errno != 0 || parsed > 0xFFFFFFFFul) return false;
    // In base 16, "  1F\r" gives 31; "1F x" is refused because of the trailing x.
    while (*end == ' ' || *end == '\t' || *end == '\r')
        ++end;
    if (*end != '\0') return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

// The three numbers of a version text. Throws as stoi does, and std::out_of_range for a part
// that does not fit the version word's byte.
void _version_numbers(const std::vector<std::string>& parts, uint8_t out[3]) {
    for (int i = 0; i < 3; ++i) {
        // stoi skips leading blanks and stops at the first non-digit, so "1a" reads as 1. A part
        // with no digits, such as "", throws std::invalid_argument.
        int n = std::stoi(parts[i]);
        if (n < 0 || n > 255) throw std::out_of_range("version part out of range: " + parts[i]);
        out[i] = static_cast<uint8_t>(n);
    }
}

// The three numbers of a version text; false when it has none.
bool _comparable(const std::string& version, uint8_t out[3]) {
    std::vector<std::string> parts = UpdateServerRequest::SplitVorlixaneVersion(version);
    if (parts.size() != 3) return false;
    // Catching here means one unreadable version only moves its own entry out of the sort.
    try {
        _version_numbers(parts, out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string UpdateServerRequest::LastCertificateProblem() {
    return lastProblem.kind == TransportProblem::CERTIFICATE ? lastProblem.detail : "";
}

TransportProblem UpdateServerRequest::LastProblem() {
    return lastProblem;
}

bool UpdateServerRequest::ParsePing(const HTTPResponse& reply) {
    Lines lines(reply.body());
    return _accepted("ping", reply, lines);
}

bool UpdateServerRequest::ping(const char* url) {
    return _request("ping", url, {{"op", "hi"}, {"rv", "2"}},
                    [](const HTTPResponse& reply) { return ParsePing(reply); });
}

bool UpdateServerRequest::ParseQueryBuild(const HTTPResponse& reply, std::string& build,
                                          std::string& firmware) {
    Lines lines(reply.body());
    if (!_accepted("QueryBuild", reply, lines)) return false;
    // Each missing line leaves its output unchanged. The firmware line is split on CR and LF, so
    // any carriage return is dropped before the copy.
    if (const char* line = lines.next(delimiters)) build = line;
    if (const char* line = lines.next("\r\n")) firmware = line;
    return true;
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                                     const char* url) {
    return _request(
        "QueryBuild", url, {{"op", "qu"}, {"sn", _hex8(serial)}},
        [&](const HTTPResponse& reply) { return ParseQueryBuild(reply, build, firmware); });
}

bool UpdateServerRequest::ParseGetBuild(const HTTPResponse& reply, std::string& out) {
    Lines lines(reply.body());
    if (!_accepted("GetBuild", reply, lines)) return false;
    // Cleared first, so an "ok" with nothing after it yields an empty string; ParseQueryBuild
    // instead keeps the caller's old values.
    out.clear();
    if (const char* line = lines.next(delimiters)) out = line;
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* firmware, const char* build,
                                   std::string& out, const char* url, bool noCal) {
    // Query is a std::map, so the parameters go out in key order: bld, fw, no_cal, op, sn. A null
    // firmware or build is sent as an empty value.
    HTTPRequest::Query query{{"op", "bird"},
                             {"sn", _hex8(serial)},
                             {"fw", _or_empty(firmware)},
                             {"bld", _or_empty(build)},
                             {"no_cal", noCal ? "true" : "false"}};
    return _request("GetBuild", url, query,
                    [&](const HTTPResponse& reply) { return ParseGetBuild(reply, out); });
}

bool UpdateServerRequest::ParseGetBuildList(const HTTPResponse& reply, BuildMap& builds) {
    // Cleared before the status check, so a rejected reply leaves the map empty; GetBuildList also
    // clears it before the request.
    builds.clear();
    Lines lines(reply.body());
    if (!_accepted("GetBuildList", reply, lines)) return false;
    while (char* line = lines.next(delimiters)) {
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line);
        // Lines of fewer than three characters are skipped.
        if (std::strlen(line) < 3) continue;
        char* save = nullptr;
        // "A1;1.2.3\r" gives key "A1" and value "1.2.3". A line with no ';' gets an empty value.
        // For a repeated key, emplace keeps the first entry.
        const char* key = strtok_r(line, ";\r\n", &save);
        if (key == nullptr) continue;
        const char* value = _or_empty(strtok_r(nullptr, ";\r\n", &save));
        if (builds.emplace(key, value).second)
            Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", key, value);
    }
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url) {
    builds.clear();
    return _request("GetBuildList", url, {{"op", "builds"}, {"sn", _hex8(serial)}},
                    [&](const HTTPResponse& reply) { return ParseGetBuildList(reply, builds); });
}

bool UpdateServerRequest::ParseGetRecoveryInfo(const HTTPResponse& reply, uint32_t* serial,
                                               uint32_t* build) {
    Lines lines(reply.body());
    const char* okLine = nullptr;
    if (!_accepted("GetRecoveryInfo", reply, lines, &okLine)) return false;
    const char* serialLine = lines.next(delimiters);
    const char* buildLine = lines.next(delimiters);
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", okLine,
             _or_empty(serialLine), _or_empty(buildLine));
    // A garbled number must not become serial number 0 or a wrong build for a recovery.
    uint32_t newSerial = 0, newBuild = 0;
    // The serial is read as hex; the build is read in base 0, so "0x10" is 16, "010" is 8 and "10"
    // is 10. Both are checked before either output is written. An absent line is not an error, and
    // its output is left unchanged.
    if ((serialLine != nullptr && !_to_u32(serialLine, 16, newSerial)) ||
        (buildLine != nullptr && !_to_u32(buildLine, 0, newBuild))) {
        Log::log(DEBUG_ServerComm, "%s: not a number in [%.20s][%.20s]\n", "GetRecoveryInfo",
                 _or_empty(serialLine), _or_empty(buildLine));
        return false;
    }
    if (serialLine != nullptr && serial != nullptr) *serial = newSerial;
    if (buildLine != nullptr && build != nullptr) *build = newBuild;
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial,
                                          uint32_t* build, const char* url) {
    // fingerprint must point to four words.
    if (fingerprint == nullptr) return false;
    // Four words between blanks; the query's encoding sends each blank as "%20".
    char fp[64];
    // Four eight-digit words and three blanks make 35 characters, which fit in the 64-byte buffer,
    // for example "0000000A 0000000B 0000000C 0000000D".
    std::snprintf(fp, sizeof fp, "%08X %08X %08X %08X", fingerprint[0], fingerprint[1],
                  fingerprint[2], fingerprint[3]);
    return _request(
        "GetRecoveryInfo", url, {{"op", "fix"}, {"fp", fp}, {"brief", "true"}},
        [&](const HTTPResponse& reply) { return ParseGetRecoveryInfo(reply, serial, build); });
}

bool UpdateServerRequest::ParseGetDeviceJWT(const HTTPResponse& reply, std::string& token) {
    Lines lines(reply.body());
    if (!_accepted("GetDeviceJWT", reply, lines)) return false;
    char* line = lines.next(delimiters);
    // An "ok" without a token is no token: report it rather than hand back an empty one.
    if (line == nullptr || std::strlen(line) <= 2) {
        Log::log(DEBUG_ServerComm, "%s: no token in reply\n", "GetDeviceJWT");
        return false;
    }
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line);
    char* save = nullptr;
    // The header ends at the first '.', the payload at the next, and the signature runs to the
    // line end, keeping any further dots. A part shorter than two characters rejects the token and
    // leaves token unchanged.
    const char* header = strtok_r(line, ".", &save);
    const char* payload = strtok_r(nullptr, ".", &save);
    const char* signature = strtok_r(nullptr, "\r\n", &save);
    for (const char* part : {header, payload, signature})
        if (part == nullptr || std::strlen(part) < 2) return false;
    token = std::string(header) + "." + payload + "." + signature;
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
    return _request("GetDeviceJWT", url,
                    {{"op", "ent_jwt"}, {"sn", _hex8(serial)}, {"json", "false"}},
                    [&](const HTTPResponse& reply) { return ParseGetDeviceJWT(reply, token); });
}

std::vector<std::string> UpdateServerRequest::SplitVorlixaneVersion(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        // When no dot is left, dot is npos and substr takes the rest. "1.2.3" gives three parts.
        // "1.2" is cleared. "1..3" keeps three parts, but its empty middle part later makes stoi
        // throw.
        parts.push_back(text.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

bool UpdateServerRequest::_sortVersion(const BuildEntry& a, const BuildEntry& b) {
    std::vector<std::string> pa = SplitVorlixaneVersion(a.second);
    std::vector<std::string> pb = SplitVorlixaneVersion(b.second);
    // Two entries that cannot be compared count as equal. If only one cannot be compared, the
    // throw below also returns false.
    if (pa.empty() && pb.empty()) return false;
    try {
        if (pa.empty() || pb.empty())
            throw std::invalid_argument("not three parts: " + (pa.empty() ? a.second : b.second));
        uint8_t va[3], vb[3];
        _version_numbers(pa, va);
        _version_numbers(pb, vb);
        return !aVersion_IsAtLeastCompare(vb[0], vb[1], vb[2], va[0], va[1], va[2]);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 e.what());
        return false;
    }
}

std::vector<UpdateServerRequest::BuildEntry>
UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
    // _sortVersion alone is no strict weak ordering once an entry cannot be compared, and
    // std::sort may then run out of bounds; such entries are kept apart, in key order.
    // Each version is read once, not at every comparison: the order is _sortVersion's.
    struct Keyed {
        uint8_t v[3];
        BuildEntry* entry;
    };
    // keyed and rest point into entries, which is not resized after this, so the pointers stay
    // valid until the moves below.
    std::vector<BuildEntry> entries(builds.begin(), builds.end());
    std::vector<Keyed> keyed;
    std::vector<BuildEntry*> rest;
    for (BuildEntry& entry : entries) {
        Keyed k{{}, &entry};
        if (_comparable(entry.second, k.v))
            keyed.push_back(k);
        else
            rest.push_back(&entry);
    }
    // stable_sort keeps entries with equal versions in the map's key order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return !aVersion_IsAtLeastCompare(b.v[0], b.v[1], b.v[2], a.v[0], a.v[1], a.v[2]);
    });
    std::vector<BuildEntry> sorted;
    sorted.reserve(entries.size());
    // The entries are moved out; entries is not read again.
    for (const Keyed& k : keyed)
        sorted.push_back(std::move(*k.entry));
    for (BuildEntry* entry : rest)
        sorted.push_back(std::move(*entry));
    return sorted;
}

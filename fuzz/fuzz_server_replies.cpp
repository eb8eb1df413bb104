// Any reply body (and a status picked by the first byte) through every request's parsing, and the
// parsed build list through the version sort.
//
// Below 10,000 executions a processor second in a long run (about 6,000 over ten minutes): short
// inputs run at over 10,000, but a long build list costs about 0.4 us a byte (every parser, the
// map, the sort and the checks under the sanitizers), inputs near the 4 KB limit run at about 700
// a second, and a long run's corpus fills up with long lists.
#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// A version written plainly, three numbers of 1 to 3 digits up to 255 between dots, as numbers;
// false for any other text. Read here, apart from the code under test.
bool plainVersion(const std::string& text, std::array<int, 3>& out) {
    size_t at = 0;
    for (size_t part = 0; part < 3; ++part) {
        if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
        size_t digits = 0;
        int value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        out[part] = value;
    }
    return at == text.size();
}

// The lines of a reply as the protocol reads them: split at LF (up to a zero byte), each
// without the CR of a CR LF ending, empty ones left out. Read here, apart from the code under
// test.
std::vector<std::string> replyLines(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string line;
    const auto flush = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        line.clear();
    };
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        if (data[i] == '\n')
            flush();
        else
            line += static_cast<char>(data[i]);
    }
    flush();
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int64_t statuses[] = {200, 200, 200, 404, 500, 0};
    HTTPResponse reply("http://127.0.0.1:1/cgi/u?op=fuzz&");
    reply.set_status(statuses[data[0] % 6]);
    reply.process(reinterpret_cast<const char*>(data + 1), size - 1);

    UpdateServerRequest::ParsePing(reply);

    std::string build = "B", firmware = "F";
    if (!UpdateServerRequest::ParseQueryBuild(reply, build, firmware))
        require(build == "B" && firmware == "F");
    require(firmware.find_first_of("\r\n") == std::string::npos);

    std::string payload = "P";
    if (!UpdateServerRequest::ParseGetBuild(reply, payload)) require(payload == "P");
    require(payload.find('\n') == std::string::npos);

    // The build line and the payload line are the second line, as the model reads it.
    const std::vector<std::string> lines = replyLines(data + 1, size - 1);
    const bool accepted =
        reply.get_status() == 200 && !lines.empty() && lines[0].compare(0, 2, "ok") == 0;
    require(UpdateServerRequest::ParsePing(reply) == accepted);
    if (accepted) {
        require(payload == (lines.size() >= 2 ? lines[1] : ""));
        require(build == (lines.size() >= 2 ? lines[1] : "B"));
    }

    UpdateServerRequest::BuildMap builds;
    UpdateServerRequest::ParseGetBuildList(reply, builds);
    for (const auto& [key, value] : builds) {
        require(!key.empty() && key.find_first_of(";\r\n") == std::string::npos);
        require(value.find_first_of(";\r\n") == std::string::npos);
    }
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    require(sorted.size() == builds.size());
    // Every entry once (each one found in the map, no map entry twice), and the plainly written
    // versions newest first.
    std::vector<const std::string*> found;
    found.reserve(sorted.size());
    for (const auto& entry : sorted) {
        const auto it = builds.find(entry.first);
        require(it != builds.end() && it->second == entry.second);
        found.push_back(&it->first);
    }
    std::sort(found.begin(), found.end(), std::less<const std::string*>());
    require(std::adjacent_find(found.begin(), found.end()) == found.end());
    std::array<int, 3> previous{}, version{};
    bool seen = false;
    for (const auto& entry : sorted) {
        if (!plainVersion(entry.second, version)) continue;
        require(!seen || previous >= version);
        previous = version;
        seen = true;
    }

    uint32_t serial = 5, number = 5;
    if (!UpdateServerRequest::ParseGetRecoveryInfo(reply, &serial, &number))
        require(serial == 5 && number == 5);

    std::string token = "T";
    if (UpdateServerRequest::ParseGetDeviceJWT(reply, token)) {
        size_t first = token.find('.');
        size_t second = token.find('.', first + 1);
        require(first >= 2 && second != std::string::npos && second - first > 2 &&
                token.size() - second > 2);
    } else {
        require(token == "T");
    }
    return 0;
}

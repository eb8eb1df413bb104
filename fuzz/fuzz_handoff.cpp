// Any bytes as the text a parent run hands its child in UPDATER_HANDOFF, and as a status line a
// child writes back. A handoff the parser accepts is one FormatHandoff makes: formatting what
// was parsed and parsing that again gives the same fields. A status line's progress is a
// percentage, and a line the parser takes says again what it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/Handoff.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool same_link(const linkSpec& a, const linkSpec& b) {
    return a.type == b.type && a.serial_num == b.serial_num &&
           (a.type == USB
                ? a.usb_id == b.usb_id
                : a.ip_address == b.ip_address && a.port == b.port && a.module == b.module);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (const std::optional<Handoff> parsed = ParseHandoff(text)) {
        require(parsed->status_fd >= 0);
        const std::string again = FormatHandoff(
            parsed->status_fd, parsed->link ? &*parsed->link : nullptr, parsed->address);
        const std::optional<Handoff> reparsed = ParseHandoff(again);
        require(reparsed.has_value());
        require(reparsed->status_fd == parsed->status_fd);
        require(reparsed->address == parsed->address);
        require(reparsed->link.has_value() == parsed->link.has_value());
        if (parsed->link) {
            require(parsed->link->serial_num != 0);
            require(same_link(*reparsed->link, *parsed->link));
        }
    }

    if (const std::optional<StatusLine> line = ParseStatusLine(text)) {
        switch (line->kind) {
        case StatusLine::PROGRESS:
            require(line->percent >= 0 && line->percent <= 100);
            require(text == "progress " + std::to_string(line->percent));
            break;
        case StatusLine::PHASE:
            require(text == "phase " + line->text);
            break;
        case StatusLine::RESULT:
            require(text == "result " + line->text);
            break;
        }
    }
    return 0;
}

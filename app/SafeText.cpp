#include "app/SafeText.h"

namespace {

constexpr char kReplacement = '?';

// The length of the well-formed UTF-8 sequence of two to four bytes at text[at], 0 when there
// is none (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or cut
// short). Control characters, C1 (U+0080 to U+009F) and the line and paragraph separators,
// count as none too.
size_t _utf8_length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length;
    char32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    if (code <= 0x9F) return 0;                     // C1
    if (code == 0x2028 || code == 0x2029) return 0; // line and paragraph separators
    return length;
}

} // namespace

std::string SafeText(std::string_view text, bool keep_layout) {
    std::string safe;
    safe.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            const bool layout = keep_layout && (c == '\n' || c == '\t');
            safe += (c < 0x20 && !layout) || c == 0x7F ? kReplacement : static_cast<char>(c);
            ++at;
            continue;
        }
        const size_t length = _utf8_length(text, at);
        if (length == 0) {
            safe += kReplacement;
            ++at;
        } else {
            safe.append(text, at, length);
            at += length;
        }
    }
    return safe;
}

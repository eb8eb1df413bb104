// Any bytes as text from outside (a server's reply line, a file's name or version, a device's
// name) on their way to the console. SafeText keeps the length, leaves only well-formed UTF-8
// without control characters (line feed and tab when asked), changes nothing in such text, and
// is idempotent, as the C library's own UTF-8 decoder and character classes judge it.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>

#include "app/SafeText.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Whether the text is well-formed UTF-8, and whether it holds a control character other than
// the allowed ones, by the C library's reading.
struct Reading {
    bool wellFormed = true;
    bool control = false;
};

Reading read(const std::string& text, bool keepLayout) {
    Reading r;
    std::mbstate_t state{};
    for (size_t at = 0; at < text.size();) {
        wchar_t c = 0;
        const size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        // The C library reads the old, longer UTF-8 too: Unicode ends at U+10FFFF and has no
        // surrogates.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || c > 0x10FFFF ||
            (c >= 0xD800 && c <= 0xDFFF)) {
            r.wellFormed = false;
            return r;
        }
        if (n == 0) { // a zero byte
            r.control = true;
            ++at;
            continue;
        }
        const bool layout = keepLayout && (c == L'\n' || c == L'\t');
        if (std::iswcntrl(static_cast<wint_t>(c)) && !layout) r.control = true;
        at += n;
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    require(std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Reading input = read(text, false);
    for (bool keep : {false, true}) {
        const std::string safe = SafeText(text, keep);
        require(safe.size() == text.size());
        const Reading shown = read(safe, keep);
        require(shown.wellFormed && !shown.control);
        require(SafeText(safe, keep) == safe);
        if (input.wellFormed && !input.control) require(safe == text);
    }
    return 0;
}

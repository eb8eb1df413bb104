/*
 * Formats a printf-style message into a 2048-byte stack buffer, formats it again into a string
 * sized from vsnprintf's count when it does not fit, and passes the text to the sink for its
 * level.
 */
#include "app/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (muted) return;
    char buffer[2048];
    va_list args, again;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass must read the copy.
    va_copy(again, args);
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    const char* text = buffer;
    std::string whole; // a text longer than the buffer, formatted again whole
    // A formatting error sends an empty text.
    if (n < 0) {
        buffer[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof buffer) {
        whole.resize(static_cast<size_t>(n));
        vsnprintf(whole.data(), whole.size() + 1, format, again);
        text = whole.c_str();
    }
    va_end(again);
    if (level == ERROR)
        error_message(text);
    else
        info_message(text);
}

#include "app/CLI_Display.h"

#include "app/SafeText.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kBarWidth = 69;
constexpr int kEraseWidth = 88;
constexpr const char kBar[] =
    "=====================================================================";
static_assert(sizeof kBar - 1 == kBarWidth);

// Columns a bar frame takes besides the bar and the label's room: the brackets, the percentage
// part, and at 100 % the arrow and the blank beyond the full bar.
constexpr int kBarFrameExtra = 13;
// "100% " when there is no room for a bar.
constexpr int kPercentWidth = 5;

constexpr const char* kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
// Columns a spinner frame with a label takes besides the label: " (", ") ", the widest frame and
// the six blanks.
constexpr int kSpinnerFrameExtra = 4 + 5 + 6;

bool stdout_is_terminal() {
    return isatty(fileno(stdout)) == 1;
}

// The terminal's width in columns, 0 when it does not tell one.
int terminal_columns() {
    winsize size{};
    if (ioctl(fileno(stdout), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// What a line drawn in place may take of a terminal of that many columns: one column is left
// free, since a line that reaches the last column wraps on some terminals. 0: no limit known.
int line_room(int columns) {
    return columns > 0 ? columns - 1 : 0;
}

void erase_line() {
    const int room = line_room(terminal_columns());
    // The erase wraps no more than what it erases: as wide as the terminal allows.
    fprintf(stdout, "\r%*s\r", room > 0 && room < kEraseWidth ? room : kEraseWidth, " ");
}

} // namespace

uint8_t CLI_Display::spinner_counter = 0;

CLI_Display::CLI_Display() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::status_line(const std::string& line) const {
    if (status_fd < 0) return;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(status_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void CLI_Display::display_progress(bool show) {
    if (show) status_percent = -1;
    if (json_mode || !stdout_is_terminal()) return;
    if (!show) erase_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    // Converting a NaN or out-of-range double to int is undefined; a bar past either end means
    // nothing to the user anyway.
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    if (const int percent = static_cast<int>(fraction * 100);
        status_fd >= 0 && percent != status_percent) {
        status_percent = percent;
        status_line("progress " + std::to_string(percent));
    }
    if (json_mode || !stdout_is_terminal()) return;
    int width = kBarWidth;
    if (label != nullptr) {
        size_t room = strlen(label) + 4;
        width = room >= static_cast<size_t>(kBarWidth) ? 0 : kBarWidth - static_cast<int>(room);
    }
    const int percent = static_cast<int>(fraction * 100);
    // On a terminal that tells its width the bar is narrowed so that its longest frame (the
    // last, at 100 %) fits the line: a frame that wrapped would leave its first part behind.
    if (const int room = line_room(terminal_columns()); room > 0) {
        const int label_room = label != nullptr ? static_cast<int>(strlen(label)) + 4 : 0;
        const int fitted = room - kBarFrameExtra - label_room;
        if (fitted < width) width = fitted;
        if (width < 1 && label != nullptr) { // no room for the label: the bar alone
            label = nullptr;
            width = std::min(kBarWidth, room - kBarFrameExtra);
        }
        if (width < 1) { // no room for a bar: the percentage alone
            if (room >= kPercentWidth) fprintf(stdout, "\r%3d%% ", percent);
            return;
        }
    }
    int filled = static_cast<int>(width * fraction);
    if (label == nullptr)
        fprintf(stdout, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
    else
        fprintf(stdout, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, width - filled - 1, "",
                percent);
}

void CLI_Display::update_spinner(bool spinning, const char* label) {
    if (status_fd >= 0 && spinning && label != nullptr && status_phase != label) {
        status_phase = label;
        status_line("phase " + SafeText(label, false));
    }
    if (json_mode || !stdout_is_terminal()) return;
    if (!spinning) {
        erase_line();
        return;
    }
    const char* frame = kSpinnerFrames[spinner_counter];
    // A label too long for the terminal's line is cut to fit it.
    int shown = label != nullptr ? static_cast<int>(strlen(label)) : 0;
    if (const int room = line_room(terminal_columns()); room > 0 && label != nullptr)
        shown = std::max(0, std::min(shown, room - kSpinnerFrameExtra));
    if (label == nullptr)
        fprintf(stdout, "\r %s      \r", frame);
    else
        fprintf(stdout, "\r (%.*s) %s      \r", shown, label, frame);
    spinner_counter = static_cast<uint8_t>((spinner_counter + 1) % 8);
}

// A message may carry text from a server, a file or a device: its lines and tabs are the
// program's own, any other control character is not let through to the terminal.
void CLI_Display::info_message(const char* text) {
    fprintf(json_mode ? stderr : stdout, "%s\n", SafeText(text, true).c_str());
}

void CLI_Display::error_message(const char* text) {
    std::string shown = SafeText(text, true);
    fprintf(stderr, "%s\n", shown.c_str());
    shown_errors.push_back(std::move(shown));
}

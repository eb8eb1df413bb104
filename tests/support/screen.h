// A terminal that the bytes a program wrote are replayed on (libvterm), to see what a user
// would see: every line, those scrolled off the top first, and whether anything set the window
// title or passed a terminal command the emulator does not act on itself (the clipboard's, for
// one).
#pragma once

#include <vterm.h>

#include <string>
#include <vector>

class Screen {
public:
    Screen(int rows, int columns) : rows_(rows), columns_(columns), vt(vterm_new(rows, columns)) {
        vterm_set_utf8(vt, 1);
        screen = vterm_obtain_screen(vt);
        static const VTermScreenCallbacks callbacks = {
            nullptr,
            nullptr,
            nullptr,
            [](VTermProp prop, VTermValue*, void* user) {
                if (prop == VTERM_PROP_TITLE || prop == VTERM_PROP_ICONNAME)
                    ++static_cast<Screen*>(user)->titles;
                return 1;
            },
            nullptr,
            nullptr,
            [](int columns, const VTermScreenCell* cells, void* user) {
                static_cast<Screen*>(user)->history.push_back(text(cells, columns));
                return 1;
            },
            nullptr,
        };
        vterm_screen_set_callbacks(screen, &callbacks, this);
        static const VTermParserCallbacks fallbacks = {
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            [](const char*, size_t, void* user) {
                ++static_cast<Screen*>(user)->commands;
                return 1;
            },
            nullptr,
            nullptr,
        };
        vterm_screen_set_unrecognised_fallbacks(screen, &fallbacks, this);
        vterm_screen_reset(screen, 1);
        // A line feed also returns the carriage, as a terminal's output processing makes it.
        feed("\x1b[20h");
    }
    ~Screen() { vterm_free(vt); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    void feed(const std::string& bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }

    // The lines scrolled off the top, then every row of the screen down to the last that holds
    // anything, each without its trailing blanks.
    std::vector<std::string> lines() const {
        std::vector<std::string> all = history;
        for (int r = 0; r < rows_; ++r)
            all.push_back(row(r));
        while (!all.empty() && all.back().empty())
            all.pop_back();
        return all;
    }
    std::string row(int r) const {
        std::vector<VTermScreenCell> cells(columns_);
        for (int c = 0; c < columns_; ++c)
            vterm_screen_get_cell(screen, VTermPos{r, c}, &cells[c]);
        return text(cells.data(), columns_);
    }
    VTermPos cursor() const {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        return pos;
    }

    int titles = 0;   // window title or icon name set
    int commands = 0; // operating system commands left to the host (clipboard, ...)

private:
    static std::string text(const VTermScreenCell* cells, int columns) {
        std::string line;
        for (int c = 0; c < columns; ++c) {
            const uint32_t ch = cells[c].chars[0];
            if (ch == static_cast<uint32_t>(-1)) continue; // the right half of a wide character
            line += ch == 0 ? ' ' : ch < 0x80 ? static_cast<char>(ch) : '#';
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        return line;
    }

    int rows_, columns_;
    VTerm* vt;
    VTermScreen* screen = nullptr;
    std::vector<std::string> history;
};

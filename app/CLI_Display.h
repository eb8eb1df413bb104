// Console implementation of the display: messages to standard output (INFO) and standard error
// (ERROR); the progress bar and spinner are drawn only when standard output is a terminal, so a
// redirected run leaves a clean transcript.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
public:
    // Makes standard output and standard error unbuffered, so that progress lines and messages
    // interleave in the order they are written.
    CLI_Display();

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool spinning, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // For machine-readable output on standard output (--json): every message goes to standard
    // error, and nothing is drawn.
    void set_json_mode(bool on) { json_mode = on; }
    // Every error message shown so far, in order, as shown.
    const std::vector<std::string>& errors() const { return shown_errors; }
    // A run started for one device of a run that updates many: the progress and the spinner's
    // label go, as status lines (app/Handoff.h), to this descriptor as well. -1: none.
    void set_status_fd(int fd) { status_fd = fd; }
    // Writes one status line; failures are ignored, as the parent may be gone.
    void status_line(const std::string& line) const;

private:
    bool json_mode = false;
    int status_fd = -1;
    int status_percent = -1;
    std::string status_phase;
    std::vector<std::string> shown_errors;

    // Next spinner frame; shared by every display of the process.
    static uint8_t spinner_counter;
};

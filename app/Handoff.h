// A run that updates many devices starts one child run of this program per device. What it
// hands the child, in the environment variable UPDATER_HANDOFF, and what the child hands back.
//
// Parent to child, one line of "key=value" words:
//   status=FD            the pipe the child writes its status lines to
//   link=USB serial=HEX  the device's link as the parent's discovery found it, or
//   link=TCPIP serial=HEX ip=A.B.C.D port=N module=N
//   address=N            the device's address behind its router (with -r)
// Child to parent, status lines on that pipe:
//   progress N           the transfer under way is at N percent
//   phase TEXT           what the child waits for (the spinner's label)
//   result JSON          the child's JSON document on one line, last
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "aLinkSpec.h"

inline constexpr const char* kHandoffVariable = "UPDATER_HANDOFF";

struct Handoff {
    int status_fd = -1;
    std::optional<linkSpec> link;
    uint8_t address = 0;
};

// The text for a child; spec null: no link (the child looks for the device itself).
std::string FormatHandoff(int status_fd, const linkSpec* spec, uint8_t address);
// Null for a text that is not one FormatHandoff makes: an unknown key, a bad number, a TCP/IP
// link without address or port, a link without serial number.
std::optional<Handoff> ParseHandoff(std::string_view text);

struct StatusLine {
    enum Kind { PROGRESS, PHASE, RESULT } kind = PHASE;
    int percent = 0;  // PROGRESS: 0 to 100
    std::string text; // PHASE: the label; RESULT: the JSON text
};

// One status line without its line feed; null when it is none of the three.
std::optional<StatusLine> ParseStatusLine(std::string_view line);

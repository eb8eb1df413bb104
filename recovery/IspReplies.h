// What an LPC boot ROM sent back while its state is being found out: its lines sorted by kind.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

enum class IspReply { Synchronized, Resend, Ok, Number, Data, Echo, Other };

struct IspHeard {
    std::vector<IspReply> lines; // one for each line ended by "\r\n", in order
    bool noise = false;          // bytes that are no text (another rate, another device)
    bool any = false;

    bool has(IspReply k) const { return std::find(lines.begin(), lines.end(), k) != lines.end(); }
};

// Lines equal to one of `sent` are its echo; a line not yet ended is left out.
IspHeard hearIsp(std::string_view got, const std::vector<std::string_view>& sent);

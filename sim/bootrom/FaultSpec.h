// A --fault option of the boot ROM simulators: "KIND[,key=value]...".
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace sim {

struct FaultSpec {
    std::string kind;
    std::map<std::string, std::string> items;

    // The kind's value in a table of kind names.
    template <typename Kind> Kind kindIn(const std::map<std::string, Kind>& kinds) const {
        const auto it = kinds.find(kind);
        if (it == kinds.end()) throw std::invalid_argument("unknown fault " + kind);
        return it->second;
    }

    // The item's number (decimal or 0x hexadecimal), or `fallback` when it is not given.
    unsigned long number(const std::string& key, unsigned long fallback) const {
        const auto it = items.find(key);
        return it == items.end() ? fallback : std::stoul(it->second, nullptr, 0);
    }
};

inline FaultSpec parseFaultSpec(const std::string& text) {
    FaultSpec spec;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (spec.kind.empty()) {
            spec.kind = item;
        } else {
            const size_t eq = item.find('=');
            if (eq == std::string::npos || eq == 0)
                throw std::invalid_argument("bad fault item " + item);
            spec.items[item.substr(0, eq)] = item.substr(eq + 1);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (spec.kind.empty()) throw std::invalid_argument("a fault needs a kind");
    return spec;
}

} // namespace sim

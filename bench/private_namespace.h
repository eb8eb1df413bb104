// Benchmarks whose tool runs may discover, multicast or beacon start themselves again inside a
// private network namespace (scripts/netns-run, NETNS_RUN), so nothing they send leaves the host.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace benchns {

// The first argument of the run inside the namespace.
constexpr const char* kInside = "--inside";

inline bool inside(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], kInside) == 0;
}

// This executable's path; empty (with the reason on standard error) when /proc does not say.
inline std::string self(const char* name) {
    char path[4096] = {};
    if (::readlink("/proc/self/exe", path, sizeof path - 1) <= 0) {
        std::fprintf(stderr, "%s: /proc/self/exe: %s\n", name, std::strerror(errno));
        return {};
    }
    return path;
}

// Runs this executable again inside a private namespace, under the wrappers given (such as
// umockdev-wrapper), with kInside as its first argument. Returns only when that failed: 1.
inline int reenter(const char* name, const char* netnsRun, std::vector<const char*> wrappers = {}) {
    const std::string path = self(name);
    if (path.empty()) return 1;
    std::vector<char*> args{const_cast<char*>(netnsRun)};
    for (const char* wrapper : wrappers)
        args.push_back(const_cast<char*>(wrapper));
    args.push_back(const_cast<char*>(path.c_str()));
    args.push_back(const_cast<char*>(kInside));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::fprintf(stderr, "%s: %s: %s\n", name, netnsRun, std::strerror(errno));
    return 1;
}

} // namespace benchns

// What several benchmarks measure alike: the median of their rounds, the wall time of one run
// of a program, and links made with or without callers reading for themselves.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchmeasure {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the command to its end; its wall time in seconds, or a negative number when it could not
// be started or failed. Its standard output goes to `out` when given, else with its standard
// error to /dev/null.
inline double timedRun(const std::vector<std::string>& command, std::string* out = nullptr) {
    int pipeFds[2] = {-1, -1};
    if (out != nullptr && ::pipe(pipeFds) != 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        if (out != nullptr) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return -1;
    }
    if (child == 0) {
        if (out != nullptr) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        } else {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const std::string& a : command)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (out != nullptr) {
        ::close(pipeFds[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            out->append(buffer, static_cast<size_t>(n));
        ::close(pipeFds[0]);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Links made from now on let a caller awaiting a reply read the stream itself (the default), or
// leave the stream to their input threads alone; the library reads this at a link's creation.
inline void linkReader(bool callersRead) {
    if (callersRead)
        ::unsetenv("VORLIXANE_LINK_READER");
    else
        ::setenv("VORLIXANE_LINK_READER", "input", 1);
}

} // namespace benchmeasure

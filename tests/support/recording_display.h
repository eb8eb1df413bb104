// A display that records every call made on it, and the thread each came from.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/UpdaterDisplayInterface.h"

class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool show) override { note(show ? "progress on" : "progress off"); }
    // Fills fractions and calls under separate locks, so a reader can see a fraction before its
    // "progress" entry; the label is not kept.
    void update_progress(double fraction, const char*) override {
        {
            std::lock_guard<std::mutex> hold(lock);
            fractions.push_back(fraction);
        }
        note("progress");
    }
    void update_spinner(bool spinning, const char* label) override {
        // The label is appended to a std::string, so it must not be null.
        note(std::string(spinning ? "spin " : "stop ") + label);
    }
    void info_message(const char* text) override { note(std::string("INFO ") + text); }
    void error_message(const char* text) override { note(std::string("ERROR ") + text); }

    // rfind with position 0 tests only the prefix: "ERROR disk" is kept, "progress" is not; the
    // order of calls is preserved.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("INFO ", 0) == 0 || c.rfind("ERROR ", 0) == 0) out.push_back(c);
        return out;
    }

    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("ERROR ", 0) == 0) out.push_back(c);
        return out;
    }
    // Counts exact matches only, e.g. count("progress on") ignores "progress".
    size_t count(const std::string& call) const {
        size_t n = 0;
        for (const auto& c : calls)
            n += c == call;
        return n;
    }

    // note() appends to calls and threads together, so threads[i] is the thread of calls[i];
    // fractions grows only in update_progress.
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    std::vector<double> fractions;

private:
    void note(std::string call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(std::move(call));
        threads.push_back(std::this_thread::get_id());
    }
    std::mutex lock;
};

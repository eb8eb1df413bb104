// The debug log of the given packages, captured for the life of the object.
#pragma once

#include "app/Log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testlog {

// Only the packages given are on while it lives; the mask and the stream are put back after.
// Kept in memory, so that a file size limit set by a test does not swallow it. Threads of the
// code under test may write to it while the test reads.
class LogCapture {
public:
    explicit LogCapture(unsigned packages) : file_(open_memstream(&buffer_, &size_)) {
        saved_mask_ = Log::package_bitmask;
        saved_fh_ = Log::fh;
        Log::package_bitmask = packages;
        Log::SetOutput(file_);
    }
    ~LogCapture() {
        Log::package_bitmask = saved_mask_;
        Log::SetOutput(saved_fh_);
        std::fclose(file_);
        std::free(buffer_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far; later lines append.
    std::string text() const {
        // The stream's lock keeps a writer from moving the buffer while it is copied.
        flockfile(file_);
        std::fflush(file_);
        std::string all(buffer_, size_);
        funlockfile(file_);
        return all;
    }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
    uint32_t saved_mask_;
    FILE* saved_fh_;
};

} // namespace testlog

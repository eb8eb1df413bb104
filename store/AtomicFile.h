// Whole-file replacement that never leaves a truncated file behind.
//
// The bytes go to a temporary file in the target's own folder, ".<name>.tmp-<pid>-<n>" (the
// leading "." keeps store listings off it), are flushed to the disk, and the temporary file is
// then renamed over the target. A crash or a full disk at any point leaves either the old file
// or the complete new one. A crash also leaves the temporary file behind; the next write into
// the same folder removes such leftovers. This needs fsync and rename, which the platform file
// layer does not offer, so it calls POSIX directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace store_io {

enum class WriteStage {
    None,   // success
    Create, // the temporary file could not be created (missing folder, no permission, ...)
    Write,  // writing, flushing, closing or renaming failed; the target is untouched
};

struct WriteResult {
    WriteStage stage = WriteStage::None;
    int error = 0; // errno of the failing call
    explicit operator bool() const { return stage == WriteStage::None; }
};

enum class Permissions {
    KeepExisting, // an existing file keeps its permission bits
    Fresh,        // 0666 less the umask, as a plain create gives
};

// Replaces path with length bytes of data. A new file always gets the fresh permission bits.
WriteResult ReplaceFile(const std::string& path, const void* data, size_t length,
                        Permissions permissions = Permissions::KeepExisting);

// True for the name (last path component) of a temporary file of ReplaceFile.
bool IsTemporaryName(std::string_view name);

// A temporary file is a leftover when the process that wrote it is gone, or, as pids are
// reused, when it is older than this: no write takes that long.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Called, when set, once the temporary file is complete and on disk and just before it is
// renamed over the target. Lets a test stop the process at that very point.
extern void (*g_before_rename)(const char* temp_path);

} // namespace store_io

// Whole-file replacement that never leaves a truncated file behind.
//
// The bytes go to a temporary file in the target's own folder, ".<name>.tmp-<pid>-<n>" (the
// leading "." keeps store listings off it), are flushed to the disk, and the temporary file is
// then renamed over the target. A crash or a full disk at any point leaves either the old file
// or the complete new one. A crash also leaves the temporary file behind; the next write into
// the same folder removes such leftovers. This needs fsync and rename, which the platform file
// layer does not offer, so it calls POSIX directly.
#pragma once

#include <cerrno>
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

// An exclusive lock on a folder (flock on the folder itself, so that nothing is added to it),
// held while the object lives: writers of the same file in that folder, in this process or
// another, take turns. Another holder is waited for up to `wait`, never longer.
class FolderLock {
public:
    FolderLock(const std::string& folder, std::chrono::milliseconds wait);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Taken; or, when false, the errno of why not: EWOULDBLOCK when another holder kept it
    // beyond the wait. A folder that cannot be locked at all (a file system without such
    // locks) is no reason to give up a write: writers go on unless timedOut().
    bool held() const { return fd_ >= 0; }
    int error() const { return error_; }
    bool timedOut() const { return error_ == EWOULDBLOCK; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// How long a writer waits for another one's lock: a save takes milliseconds.
inline constexpr std::chrono::seconds kFolderLockWait{10};

// Called, when set, each time a FolderLock finds the folder locked by someone else. Lets a
// test see that a writer waits.
extern void (*g_on_lock_busy)(const char* folder);

// The folder part of a path: "." for a bare name, "/" for a file in the root.
std::string FolderOf(const std::string& path);

} // namespace store_io

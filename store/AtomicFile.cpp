/*
 * Implements ReplaceFile's sequence of writing to a temporary file and renaming it over the
 * target, the name rules for those temporaries, and a folder lock whose wait is bounded.
 * ReplaceFile first sweeps the target's folder for leftovers, using IsTemporaryName and
 * temp_owner. It then creates a uniquely named temporary beside the target, writes and fsyncs it,
 * renames it over the target and fsyncs the folder. The shape ".<name>.tmp-<pid>-<counter>" is
 * produced by temp_name_for and parsed by IsTemporaryName and temp_owner, so the three must change
 * together. FolderLock is not taken by ReplaceFile itself, and the two hooks are plain global
 * function pointers.
 */
#include "store/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace store_io {

// Test hook that ReplaceFile calls with the path of the finished temporary; while it is null
// nothing is called.
void (*g_before_rename)(const char* temp_path) = nullptr;
// Test hook that each FolderLock constructor calls at most once, on its first busy try.
void (*g_on_lock_busy)(const char* folder) = nullptr;

namespace {

// Shared by all threads of the process, so two writes of one path in the same process get
// different names; fetch_add keeps concurrent increments distinct.
std::atomic<unsigned> g_counter{0};

constexpr std::string_view kTempMark = ".tmp-";

// Empty text does not count as digits, so a name like ".x.tmp--1" has no pid part and is rejected.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The pid in a temporary name, 0 when there is none.
long temp_owner(std::string_view name) {
    // rfind takes the last mark, so a target name that itself contains ".tmp-" still parses:
    // ".a.tmp-b.tmp-12-3" yields 12. Digits are not checked here; the nine-digit limit keeps the
    // sum within a long.
    const size_t mark = name.rfind(kTempMark);
    if (mark == std::string_view::npos) return 0;
    std::string_view rest = name.substr(mark + kTempMark.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash > 9) return 0;
    long pid = 0;
    for (char c : rest.substr(0, dash))
        pid = pid * 10 + (c - '0');
    return pid;
}

// Signal 0 only probes. EPERM means the process exists under another user, so only ESRCH counts as
// gone, and a pid of 0 (no owner) is never gone.
bool process_gone(long pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the leftovers of writes that crashed in folder. Temporary files of live writers
// (this process's other threads, or another run of the tool) are left alone unless they are
// too old to belong to any write.
void remove_stale_temporaries(const std::string& folder) {
    // A folder that cannot be listed is skipped; the cleanup is best effort and never fails the
    // write.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const long self = static_cast<long>(::getpid());
    const std::time_t now = std::time(nullptr);
    // 600 seconds with the ten-minute kStaleTemporaryAge.
    const auto stale_age = std::chrono::seconds(kStaleTemporaryAge).count();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!IsTemporaryName(name)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW together with the S_ISREG test keeps symlinks, folders and special
        // files with a matching name from being unlinked.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        const long owner = temp_owner(name);
        // Age goes by modification time: a temporary last written 11 minutes ago is removed even
        // if its pid now belongs to a live process, since that pid may have been reused.
        const bool old = now - st.st_mtime > stale_age;
        if (old || (owner != self && process_gone(owner)))
            (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Example: "/data/store.bin" in process 4321 with counter 7 becomes "/data/.store.bin.tmp-4321-7",
// and a bare "store.bin" gives a name in the current folder. The leading dot and the suffix are
// what IsTemporaryName checks.
std::string temp_name_for(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // 48 bytes hold ".tmp-", a long pid and an unsigned counter with room to spare.
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u", static_cast<long>(getpid()),
                  g_counter.fetch_add(1));
    return folder + "." + base + suffix;
}

// Loops because write may take fewer bytes than asked for; an interrupted write is retried.
bool write_all(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of zero bytes would loop forever, so it becomes an EIO failure.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Examples: "a" gives ".", "/a" gives "/" and "x/y/z" gives "x/y". Unlike the prefix that
// temp_name_for keeps, the result has no trailing slash.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

FolderLock::FolderLock(const std::string& folder, std::chrono::milliseconds wait) {
    // A folder that cannot be opened leaves the lock not held, with that errno; timedOut() is then
    // false unless the errno happens to be EWOULDBLOCK.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool told = false;
    for (;;) {
        // Non-blocking tries with polling, so the wait can end at the deadline.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            error_ = 0;
            return;
        }
        error_ = errno;
        if (error_ == EINTR) continue;
        // Any error other than contention, such as a file system without flock, ends the loop at
        // once with that errno. Contention ends it only after the deadline, which leaves
        // EWOULDBLOCK.
        if (error_ != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
        if (!told && g_on_lock_busy) g_on_lock_busy(folder.c_str());
        told = true;
        // A save holds it for milliseconds; a blocking flock could not be bounded.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_); // closing releases the lock
}

// ".store.bin.tmp-4321-7" is accepted. ".tmp-1-2" is not, because a mark at index 0 or 1 leaves
// <name> empty, and neither is ".a.tmp-12-x".
bool IsTemporaryName(std::string_view name) {
    // ".<name>.tmp-<pid>-<counter>", <name> not empty.
    if (name.size() < 2 || name.front() != '.') return false;
    const size_t mark = name.rfind(kTempMark);
    if (mark == std::string_view::npos || mark < 2) return false;
    const std::string_view rest = name.substr(mark + kTempMark.size());
    const size_t dash = rest.find('-');
    return dash != std::string_view::npos && dash <= 9 && all_digits(rest.substr(0, dash)) &&
           all_digits(rest.substr(dash + 1));
}

WriteResult ReplaceFile(const std::string& path, const void* data, size_t length,
                        Permissions permissions) {
    // First, so that leftovers filling the disk do not fail this write.
    remove_stale_temporaries(FolderOf(path));

    std::string temp;
    int fd = -1;
    // O_EXCL refuses a name that already exists, so a clash takes the next counter value. Up to 16
    // names are tried, and any error other than EEXIST stops at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temp_name_for(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    // errno is still that of the last open, since nothing after it has changed it.
    if (fd < 0) return {WriteStage::Create, errno};

    // Every failure after creation closes the descriptor if it is still open and unlinks the
    // temporary, so the target is untouched and nothing is left behind.
    auto fail = [&](int error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return WriteResult{WriteStage::Write, error};
    };

    struct stat old {};
    // The file was created with 0666 less the umask. For KeepExisting, the bits of an existing
    // regular file, including setuid, setgid and sticky, are copied over. A failing fchmod is
    // ignored, and the fresh bits stay.
    if (permissions == Permissions::KeepExisting && ::stat(path.c_str(), &old) == 0 &&
        S_ISREG(old.st_mode))
        (void)::fchmod(fd, old.st_mode & 07777);
    if (length > 0 && !write_all(fd, data, length)) return fail(errno);
    // The fsync comes before the rename; otherwise a crash could leave the target name on a file
    // whose data never reached the disk.
    if (::fsync(fd) != 0) return fail(errno);
    // close can report delayed write errors, so its result is checked. fd is cleared before fail
    // can run, so fail does not close it a second time.
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);

    if (g_before_rename) g_before_rename(temp.c_str());
    // rename swaps the target in one step, so readers see either the old or the new contents,
    // never a mix.
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

    // Make the rename itself durable; the data is already safe, so a failure here is not one.
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace store_io

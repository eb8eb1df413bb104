#include "store/DeviceLock.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BuildPath.h"

namespace {

pid_t _read_pid(int fd) {
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text, text + n, pid);
    if (ec != std::errc() || (end != text + n && *end != '\n') || pid <= 0) return 0;
    return pid;
}

} // namespace

DeviceLock::DeviceLock(const std::string& store_root, uint32_t serial) {
    const std::string folder = BuildPath(store_root, kFolderName);
    // A folder that cannot be made is found missing by the open below.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) errno = 0;
    char name[9];
    std::snprintf(name, sizeof name, "%08X", serial);
    const std::string path = BuildPath(folder, name);
    bool writable = true;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        // A lock taken through a descriptor opened for reading excludes as well.
        writable = false;
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) return;
    }
    int rc;
    do {
        rc = flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        busy_ = errno == EWOULDBLOCK;
        if (busy_) holder_ = _read_pid(fd_);
        close(fd_);
        fd_ = -1;
        return;
    }
    if (writable) {
        // The process id is only for the message of a refused run: failing to write it changes
        // nothing of the lock.
        char text[24];
        char* end = std::to_chars(text, text + sizeof text - 1, getpid()).ptr;
        *end++ = '\n';
        if (ftruncate(fd_, 0) == 0 && pwrite(fd_, text, static_cast<size_t>(end - text), 0) < 0)
            holder_ = 0;
    }
}

DeviceLock::~DeviceLock() {
    if (fd_ < 0) return;
    // Emptied before unlocking, so that no later reader takes a finished run for the holder;
    // opened read-only it is left to the next holder to rewrite.
    if (ftruncate(fd_, 0) != 0) holder_ = 0;
    close(fd_);
}

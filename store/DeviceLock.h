// One run at a time per device: an advisory lock (flock) on the file ".locks/SERIAL" in the
// store's root folder, held while the object lives and released by the system when the process
// ends, however it ends. The holder writes its process id into the file, so that a refused run
// can name it. The lock files stay (removing one would let a late opener lock a file no one
// else sees); the device's own folder holds only what the store records.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

class DeviceLock {
public:
    // Tries once, never waits: an update takes minutes, a refused run says so at once.
    DeviceLock(const std::string& store_root, uint32_t serial);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // Another process holds the device. A folder where no lock file can be made or opened
    // (a read-only store) is no reason to refuse an update: it is neither held nor busy.
    bool busy() const { return busy_; }
    bool held() const { return fd_ >= 0 && !busy_; }
    // The holder's process id when busy and the holder wrote it; 0 otherwise.
    pid_t holder() const { return holder_; }

    static constexpr const char* kFolderName = ".locks";

private:
    int fd_ = -1;
    bool busy_ = false;
    pid_t holder_ = 0;
};

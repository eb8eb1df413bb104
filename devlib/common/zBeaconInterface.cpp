/*
 * The beacon interface setting: czmq's process-wide interface, a saved copy of it, and the lock
 * held while a beacon relies on it.
 */
#include "zBeaconInterfacePrivate.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>
#include <string>

#include "aDebugPrivate.h"
#include "aZmqPrivate.h"

namespace {

constexpr uint32_t kDebugInterface = aDEBUG_BEACONS;

/* Held by whoever relies on the setting (not recursive). */
std::mutex& sHolderLock() {
    static std::mutex lock;
    return lock;
}

/* Guards the setting's text and the saved copy for the moment they are read or written, so
 * that a plain get never reads a text being replaced. */
std::mutex& sDataLock() {
    static std::mutex lock;
    return lock;
}

std::string& sBackup() {
    static std::string backup;
    return backup;
}

thread_local std::string tCopy;

void sLock(const char* who) {
    LINK_DEBUG(kDebugInterface, "%s PRE-LOCK\n", who);
    sHolderLock().lock();
    LINK_DEBUG(kDebugInterface, "%s LOCKED\n", who);
}

void sSet(const char* value) {
    aZmq_Init();
    std::lock_guard<std::mutex> data(sDataLock());
    zsys_set_interface(value);
}

const char* sCurrent() {
    aZmq_Init();
    std::lock_guard<std::mutex> data(sDataLock());
    const char* value = zsys_interface();
    tCopy.assign(value != nullptr ? value : "");
    return tCopy.c_str();
}

const char* sSaved() {
    std::lock_guard<std::mutex> data(sDataLock());
    tCopy = sBackup();
    return tCopy.c_str();
}

} // namespace

extern "C" {

bool zBeaconInterface_isValid(const char* value) {
    if (value == nullptr) return false;
    if (value[0] == '\0' || std::strcmp(value, "*") == 0) return true;
    in_addr address{};
    return ::inet_pton(AF_INET, value, &address) == 1;
}

bool zBeaconInterface_setAndLock(const char* value) {
    if (!zBeaconInterface_isValid(value)) return false;
    sLock(__func__);
    sSet(value);
    return true;
}

void zBeaconInterface_unlock(void) {
    LINK_DEBUG(kDebugInterface, "%s: UNLOCKING\n", __func__);
    sHolderLock().unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* value) {
    if (!zBeaconInterface_isValid(value)) return false;
    sLock(__func__);
    aZmq_Init();
    {
        std::lock_guard<std::mutex> data(sDataLock());
        std::string& backup = sBackup();
        if (backup.capacity() < _BACKUP_CAPACITY) {
            LINK_DEBUG(kDebugInterface, "%s Reserving memory for _backupInterface\n", __func__);
            backup.reserve(_BACKUP_CAPACITY);
        }
        const char* current = zsys_interface();
        backup.assign(current != nullptr ? current : "");
        zsys_set_interface(value);
    }
    return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
    {
        std::lock_guard<std::mutex> data(sDataLock());
        zsys_set_interface(sBackup().c_str());
    }
    LINK_DEBUG(kDebugInterface, "%s UNLOCKING\n", __func__);
    sHolderLock().unlock();
}

const char* zBeaconInterface_get(void) {
    return sCurrent();
}

const char* zBeaconInterface_getAndLock(void) {
    sLock(__func__);
    return sCurrent();
}

const char* zBeaconInterface_getBackup(void) {
    return sSaved();
}

const char* zBeaconInterface_getBackupAndLock(void) {
    sLock(__func__);
    return sSaved();
}

} // extern "C"

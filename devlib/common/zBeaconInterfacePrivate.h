/*
 * The process-wide interface that UDP beacons use, and the lock held by whoever relies on it.
 *
 * The beacon actor reads one process-wide setting when it is configured, so a packet server
 * creating its beacon and a beacon discovery must not change it under each other: each holds
 * the lock from setting the interface until its beacon no longer needs it. The lock is not
 * recursive.
 *
 * Accepted values: a dotted IPv4 address, the empty text (the first broadcast interface) or "*"
 * (every interface).
 */
#ifndef VORLIXANE_ZBEACONINTERFACEPRIVATE_H
#define VORLIXANE_ZBEACONINTERFACEPRIVATE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room kept for the saved setting. */
#define _BACKUP_CAPACITY 100

/* For a valid value: takes the lock and sets the interface, true; otherwise false, unlocked. */
bool zBeaconInterface_setAndLock(const char* value);
void zBeaconInterface_unlock(void);

/* For a valid value: takes the lock, saves the current setting and sets the new one, true;
 * otherwise false, unlocked. */
bool zBeaconInterface_backupSetAndLock(const char* value);
/* Puts the saved setting back and releases the lock. */
void zBeaconInterface_restoreAndUnlock(void);

/* The current or the saved setting. The text stays valid on the calling thread until its next
 * call of these functions. The AndLock variants take the lock first (release it with
 * zBeaconInterface_unlock). */
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);

/* True for a value the setting accepts. */
bool zBeaconInterface_isValid(const char* value);

#ifdef __cplusplus
}
#endif

#endif

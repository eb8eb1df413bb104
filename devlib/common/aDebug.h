/*
 * The device library's own debug output: lines on standard output about what its parts do,
 * while aVorlixaneDebuggingEnable is not 0, for the parts whose bits aVorlixaneDebuggingLevel
 * has. Both are 0 until a program sets them; the library never does.
 */
#ifndef VORLIXANE_ADEBUG_H
#define VORLIXANE_ADEBUG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int aVorlixaneDebuggingEnable;
extern uint32_t aVorlixaneDebuggingLevel;

/* Bits of aVorlixaneDebuggingLevel. */
#define aDEBUG_LINK 0x01u       /* link engine and link registry, Link objects */
#define aDEBUG_PACKETS 0x02u    /* every packet a link reads and writes */
#define aDEBUG_SERVER 0x04u     /* the local packet server */
#define aDEBUG_MULTICAST 0x08u  /* multicast endpoints */
#define aDEBUG_DISCOVERY 0x10u  /* discovery of local packet servers */
#define aDEBUG_CLIENT 0x20u     /* the client stream to a local packet server */
#define aDEBUG_NETWORKING 0x40u /* a Module's address query after connecting */
#define aDEBUG_BEACONS 0x200u   /* the beacon interface and the server's advertised specifier */
#define aDEBUG_USB 0x400u       /* the USB transport */

#ifdef __cplusplus
}
#endif

#endif

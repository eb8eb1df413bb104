/*
 * UDP multicast endpoints: a receiver bound to a group's port, or a sender to it, both joined to
 * the group on one interface with a TTL of 1, loop-back on and a receive time-out of 1 s.
 *
 * A receiver binds without address reuse, so one port can be held by one receiver only: local
 * packet servers take their discovery slot that way, and probing a slot tells whether it is
 * held.
 */
#ifndef VORLIXANE_AMULTICASTPRIVATE_H
#define VORLIXANE_AMULTICASTPRIVATE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    aMULTICAST_RECEIVER = 0,
    aMULTICAST_SENDER = 1,
};

/* Receive time-out of every endpoint. */
#define aMULTICAST_RECEIVE_TIMEOUT_MS 1000

typedef struct aMulticast aMulticast;

/* interfaceAddress: IPv4, network byte order; 0 and 127.0.0.1 both mean 127.0.0.1. group:
 * dotted text. Null on any failure. */
aMulticast* aMulticast_Create(uint32_t interfaceAddress, const char* groupAddress, uint16_t port,
                              int mode);
/* As aMulticast_Create, also storing the failing call's errno through errorOut (0 on success):
 * EADDRINUSE from a receiver means its port is held by another receiver. */
aMulticast* aMulticast_CreateEx(uint32_t interfaceAddress, const char* groupAddress, uint16_t port,
                                int mode, int* errorOut);

/* Bytes sent; -1 on failure, -2 for a null endpoint, -3 for a receiver. */
int aMulticast_Send(aMulticast* endpoint, const void* data, size_t length);

/* One datagram: its whole length, which is larger than size when the datagram did not fit (the
 * buffer then holds its first size bytes); -1 on failure or time-out, -2 for a null endpoint,
 * -3 for a sender. */
int aMulticast_Receive(aMulticast* endpoint, void* buffer, size_t size);

/* The socket, for waiting on it with poll; -1 for a null endpoint. */
int aMulticast_GetSocket(const aMulticast* endpoint);

/* Closes and frees, clearing the handle; -2 for null, else 0. */
int aMulticast_Destroy(aMulticast** endpointAddress);

#ifdef __cplusplus
}
#endif

#endif

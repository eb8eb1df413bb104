/*
 * The ZeroMQ and czmq setup every user of them in the library goes through first.
 */
#ifndef VORLIXANE_AZMQPRIVATE_H
#define VORLIXANE_AZMQPRIVATE_H

#ifndef __cplusplus
#error "aZmqPrivate.h is C++ only"
#endif

/* Once per process, before the first socket or actor: czmq is told to leave SIGINT and SIGTERM
 * alone (it would otherwise swallow them into a flag that only its own loops read, and the
 * application could no longer be interrupted), then initialised. */
void aZmq_Init();

/* Binds one end of a private pair between two threads of this process and connects the other
 * end to it, in process (never reachable from outside it). Returns the pair's number, unique in
 * the process, or 0 on failure. */
struct _zsock_t;
unsigned aZmq_PrivatePair(_zsock_t* bound, _zsock_t* connecting);

/* Linger of every socket the library makes: long enough for a last frame to leave, short
 * enough that a departed peer never holds anything up. */
constexpr int aZMQ_LINGER_MS = 50;

#endif

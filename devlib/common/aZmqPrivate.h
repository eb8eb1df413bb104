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

/* Linger of every socket the library makes: long enough for a last frame to leave, short
 * enough that a departed peer never holds anything up. */
constexpr int aZMQ_LINGER_MS = 50;

#endif

/*
 * Sets czmq up once per process and joins two sockets into an in-process pair named by a
 * process-wide counter.
 */
#include <czmq.h>

#include <atomic>
#include <mutex>

#include "aZmqPrivate.h"

void aZmq_Init() {
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

unsigned aZmq_PrivatePair(zsock_t* bound, zsock_t* connecting) {
    static std::atomic<unsigned> pairs{0};
    // Pre-increment makes the first pair 1, so 0 stays free to report failure.
    const unsigned number = ++pairs;
    if (zsock_bind(bound, "inproc://vorlixane-pair-%u", number) != 0 ||
        zsock_connect(connecting, "inproc://vorlixane-pair-%u", number) != 0)
        return 0;
    return number;
}

#include <czmq.h>

#include <mutex>

#include "aZmqPrivate.h"

void aZmq_Init() {
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

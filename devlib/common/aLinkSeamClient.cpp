/*
 * Stand-ins for the local packet server, for builds without it: resetting a client link then
 * fails cleanly with aErrNotFound, and no client or server link can be made, so a direct link
 * that should be shared through a server is not made at all. The definitions are weak, so the
 * local server's own definitions replace them wherever both are linked.
 */
#include "aLink.h"

extern "C" __attribute__((weak)) aErr aStream_CreateClient(uint32_t, uint16_t,
                                                           aStream** streamAddress) {
    if (streamAddress != nullptr) *streamAddress = nullptr;
    return aErrNotFound;
}

extern "C" __attribute__((weak)) uint32_t aLink_CreateClient(uint32_t, uint16_t, uint32_t) {
    return 0;
}

extern "C" __attribute__((weak)) uint32_t aLink_CreateServer(uint32_t, uint16_t*, uint32_t*, bool) {
    return 0;
}

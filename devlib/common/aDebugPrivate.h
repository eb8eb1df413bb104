/*
 * Inside the library: writing its debug lines (aDebug.h has the switches).
 */
#ifndef VORLIXANE_ADEBUGPRIVATE_H
#define VORLIXANE_ADEBUGPRIVATE_H

#ifndef __cplusplus
#error "aDebugPrivate.h is C++ only"
#endif

#include <cstdint>

#include "aDebug.h"

void aLink_DebugPrintf(uint32_t levelBit, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* One debug line for the part `bit`, formatted only while that part's output is on. */
#define LINK_DEBUG(bit, ...)                                                                       \
    do {                                                                                           \
        if (aVorlixaneDebuggingEnable && (aVorlixaneDebuggingLevel & (bit)))                       \
            aLink_DebugPrintf((bit), __VA_ARGS__);                                                 \
    } while (0)

#endif

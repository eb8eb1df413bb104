// check(ok): aborts naming the line of the property that failed, so that a reproducer says
// what it shows.
#pragma once

#include <cstdio>
#include <cstdlib>

#define check(ok) checkAt((ok), __LINE__)

inline void checkAt(bool ok, int line) {
    if (ok) return;
    std::fprintf(stderr, "property at line %d does not hold\n", line);
    std::abort();
}

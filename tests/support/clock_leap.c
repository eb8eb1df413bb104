/* Preloaded into the tool by tests (LD_PRELOAD): a wall clock that leaps ten minutes forward at
 * every read, as a clock set by hand or by a time service may jump. The monotonic clocks are
 * left alone. Whatever bounds a wait on the wall clock ends such a wait at its next look. */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static atomic_long leaps;
static const long kLeapSeconds = 600;

int clock_gettime(clockid_t id, struct timespec* ts) {
    const int rc = (int)syscall(SYS_clock_gettime, id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += kLeapSeconds * atomic_fetch_add(&leaps, 1);
    return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    (void)tz;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return 0;
}

// Stopping a run: what each phase makes of a signal, a second signal, signals a run was started
// without, and the waits a stop ends, the retry helper's among them. Each case runs in a child
// process of its own, as the handlers are the process's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "updater/Interruption.h"
#include "updater/UpdaterShared.h"

namespace {

using interruption::Phase;

struct Outcome {
    bool exited = false;
    int status = -1; // exit status when exited
    int signal = 0;  // the signal that ended it otherwise
    std::string err; // what it wrote to standard error
    bool timed_out = false;
};

// Runs body in a child whose standard error is collected; a child still running after 30 s
// (far beyond any wait of these cases) is killed.
Outcome inChild(const std::function<int()>& body) {
    int err[2];
    if (pipe(err) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        _exit(body());
    }
    close(err[1]);
    Outcome o;
    for (int waited = 0;; waited += 10) {
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buffer[512];
            const ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n > 0) o.err.append(buffer, static_cast<size_t>(n));
            if (n > 0) continue;
            break; // the child closed it: ended
        }
        if (waited > 30000) {
            o.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.exited = WIFEXITED(status);
    o.status = o.exited ? WEXITSTATUS(status) : -1;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return o;
}

struct AtOnceCase {
    const char* name;
    Phase phase;
    uint32_t device;
    int signal;
    std::string line;
};

void PrintTo(const AtOnceCase& c, std::ostream* os) {
    *os << c.name;
}

class AtOnce : public ::testing::TestWithParam<AtOnceCase> {};

// Nothing of a device under way: the process ends in the handler, with its line and status 1.
TEST_P(AtOnce, EndsTheProcessWithItsLine) {
    const AtOnceCase& c = GetParam();
    const Outcome o = inChild([&] {
        interruption::Install();
        interruption::Phases phases(c.phase, c.device);
        raise(c.signal);
        return 0; // never reached
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Phases, AtOnce,
    ::testing::Values(AtOnceCase{"no_device", Phase::Idle, 0, SIGINT, "Interrupted"},
                      AtOnceCase{"before_the_device", Phase::Idle, 0x40F5849A, SIGTERM,
                                 "Interrupted: device [40F5849A] was not changed"},
                      AtOnceCase{"download", Phase::Download, 0x40F5849A, SIGHUP,
                                 "Interrupted: nothing was stored for device [40F5849A]"},
                      AtOnceCase{
                          "updated", Phase::Updated, 0x40F5849A, SIGINT,
                          "Interrupted after device [40F5849A] was updated; its record may not be "
                          "saved"}),
    [](const auto& info) { return std::string(info.param.name); });

// A device phase: the stop is recorded, a wait in progress ends at once, later waits end at
// once, and the line is the phase's the stop came in, whatever the run enters afterwards.
TEST(Interruption, ADevicePhaseEndsTheWaitAndKeepsItsLine) {
    const Outcome o = inChild([] {
        interruption::Install();
        interruption::Phases phases(Phase::Idle, 0x40F5849A);
        interruption::Enter(Phase::Firmware);
        if (interruption::Requested() || !interruption::Sleep(1)) return 10;
        const pid_t self = getpid();
        std::thread stopper([self] { kill(self, SIGTERM); });
        const bool slept = interruption::Sleep(60000); // ended by the stop, not by its time
        stopper.join();
        if (slept || !interruption::Requested()) return 11;
        interruption::Enter(Phase::Reboot);
        if (interruption::Sleep(60000)) return 12;
        std::fprintf(stderr, "%s\n", interruption::StopMessage().c_str());
        return 0;
    });
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Interrupted while the firmware was sent: device [40F5849A] waits in its "
                     "boot loader; run -U again to finish the update\n");
}

TEST(Interruption, ASecondSignalEndsTheProcessByThatSignal) {
    const Outcome o = inChild([] {
        interruption::Install();
        interruption::Phases phases(Phase::Idle, 0x40F5849A);
        interruption::Enter(Phase::Loader);
        raise(SIGINT); // recorded
        if (!interruption::Requested()) return 10;
        raise(SIGTERM); // at once
        return 11;
    });
    EXPECT_FALSE(o.exited);
    EXPECT_EQ(o.signal, SIGTERM);
    EXPECT_EQ(o.err, "");
}

// Phases move only within an operation on a device: without one (a recovery) a stop keeps
// ending the run at once.
TEST(Interruption, EnterWithoutADeviceChangesNothing) {
    const Outcome o = inChild([] {
        interruption::Install();
        interruption::Phases phases(Phase::Idle, 0);
        interruption::Enter(Phase::Firmware);
        if (interruption::Current() != Phase::Idle) return 10;
        {
            interruption::Phases device(Phase::Device, 0x11112222);
            interruption::Enter(Phase::Loader);
            if (interruption::Current() != Phase::Loader) return 11;
        }
        return interruption::Current() == Phase::Idle ? 0 : 12;
    });
    EXPECT_EQ(o.status, 0);
}

// A run started with a signal ignored (nohup, a background job) keeps ignoring it, and a
// console whose reader is gone makes a write fail instead of ending the process.
TEST(Interruption, IgnoredSignalsStayIgnoredAndABrokenPipeIsAnError) {
    const Outcome o = inChild([] {
        signal(SIGHUP, SIG_IGN);
        interruption::Install();
        interruption::Phases phases(Phase::Idle, 0);
        raise(SIGHUP);
        if (interruption::Requested()) return 10;
        int p[2];
        if (pipe(p) != 0) return 11;
        close(p[0]);
        const bool failed = write(p[1], "x", 1) < 0 && errno == EPIPE;
        return failed ? 0 : 12;
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
}

// The retry helper: how many tries its counts and bounds allow, what ends them, and which
// pauses it takes. A pause taken shows as the stop it ends (the last try asks for a stop), one
// not taken as the tries spent, so nothing here is measured.
TEST(Retry, TriesAsItsCountsSayAndEndsWhenATryIsDoneOrStops) {
    struct Case {
        const char* name;
        Retry how;
        int done_at, stop_at; // the try that is done, or asks to stop (0: none)
        Retried expected;
        int tries; // at least, for a bound in time
    };
    const Case cases[] = {
        {"count spent", {.attempts = 3}, 0, 0, Retried::Spent, 3},
        {"done", {.attempts = 3}, 2, 0, Retried::Done, 2},
        {"stopped by a try", {.attempts = 3, .pause_ms = 60000}, 0, 1, Retried::Stopped, 1},
        {"bound in time", {.within_ms = 20, .pause_ms = 1}, 0, 0, Retried::Spent, 1},
    };
    for (const Case& c : cases) {
        int tries = 0;
        const Retried r = _retry(c.how, [&](int attempt) {
            tries = attempt;
            if (attempt == c.done_at) return Try::Done;
            return attempt == c.stop_at ? Try::Stop : Try::Again;
        });
        EXPECT_EQ(r, c.expected) << c.name;
        if (c.how.attempts > 0)
            EXPECT_EQ(tries, c.tries) << c.name;
        else
            EXPECT_GE(tries, c.tries) << c.name;
    }
    // Signals: a stop that comes during a try ends the pause after it, the last one's only
    // when it has one.
    struct Stop {
        Retry how;
        Retried expected;
    };
    const Stop stops[] = {
        {{.attempts = 3, .pause_ms = 60000}, Retried::Stopped},
        {{.attempts = 1, .pause_ms = 60000, .pause_after_last = true}, Retried::Stopped},
        {{.attempts = 1, .pause_ms = 60000}, Retried::Spent},
        {{.within_ms = 60000, .pause_ms = 60000, .pause_from_start = true}, Retried::Stopped},
    };
    for (const Stop& c : stops) {
        const Outcome o = inChild([&c] {
            interruption::Install();
            interruption::Phases phases(Phase::Idle, 0x40F5849A);
            interruption::Enter(Phase::Firmware);
            int tries = 0;
            const Retried r = _retry(c.how, [&](int attempt) {
                tries = attempt;
                raise(SIGTERM); // recorded
                return Try::Again;
            });
            return tries == 1 ? static_cast<int>(r) : 9;
        });
        EXPECT_FALSE(o.timed_out);
        EXPECT_EQ(o.status, static_cast<int>(c.expected)) << c.how.attempts;
    }
}

// A wait without end is not turned into one already over.
TEST(Interruption, AnEndlessDeadlineDoesNotWrapIntoThePast) {
    const interruption::Deadline now(0), endless(UINT64_MAX);
    EXPECT_TRUE(now.Passed());
    EXPECT_EQ(now.LeftMs(), 0u);
    EXPECT_FALSE(endless.Passed());
    EXPECT_GT(endless.LeftMs(), uint64_t{1} << 62);
}

} // namespace

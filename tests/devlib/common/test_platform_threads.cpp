// Mutexes, threads, time and the logger thread.
#include "aFile.h"
#include "aLogger.h"
#include "aMutex.h"
#include "aThread.h"
#include "aTime.h"

#include "platform_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/time.h>

using namespace platform_test;

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with this macro and Clang through __has_feature below; either way
// only UNDER_TSAN is tested later, to skip a test that misuses a mutex on purpose.
#define UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_TSAN 1
#endif
#endif

namespace {
// The upper bound for LoggerState::WaitFor; the logger callback sleeps about 1 ms per round, so
// the few rounds a test waits for arrive long before this.
constexpr auto kPatience = std::chrono::seconds(20);
}

// aMUTEX_MAX_NAME characters are accepted and read back verbatim, one more is refused with
// nullptr, and a null or empty name gives a mutex whose identifier reads as empty.
TEST(PlatformMutex, NameLimits) {
    std::string longest(aMUTEX_MAX_NAME, 'm');
    aMutexHandle m = aMutex_Create(longest.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(aMutex_Identifier(m), longest);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
    EXPECT_EQ(m, nullptr);

    EXPECT_EQ(aMutex_Create(std::string(aMUTEX_MAX_NAME + 1, 'm').c_str()), nullptr);

    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        aMutexHandle anon = aMutex_Create(name);
        ASSERT_NE(anon, nullptr);
        EXPECT_STREQ(aMutex_Identifier(anon), "");
        EXPECT_EQ(aMutex_Destroy(&anon), aErrNone);
    }
}

TEST(PlatformMutex, RefusesNullAndInvalidHandles) {
    // A zeroed, aligned block that was never created as a mutex: each call must refuse it with
    // aErrParam just as it refuses nullptr.
    alignas(16) unsigned char zeros[512] = {};
    for (aMutexHandle bad :
         {static_cast<aMutexHandle>(nullptr), reinterpret_cast<aMutexHandle>(zeros)}) {
        EXPECT_EQ(aMutex_Lock(bad), aErrParam);
        EXPECT_EQ(aMutex_TryLock(bad), aErrParam);
        EXPECT_EQ(aMutex_Unlock(bad), aErrParam);
        EXPECT_STREQ(aMutex_Identifier(bad), "");
        // A copy, because a refused Destroy still clears the handle it was given, as the next
        // check shows.
        aMutexHandle copy = bad;
        EXPECT_EQ(aMutex_Destroy(&copy), aErrParam);
        EXPECT_EQ(copy, nullptr);
    }
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
}

TEST(PlatformMutex, TryLockSeesAHolderInAnotherThread) {
    aMutexHandle m = aMutex_Create("held");
    ASSERT_EQ(aMutex_Lock(m), aErrNone);
    aErr seen = aErrNone;
    // TryLock runs in another thread so that it meets a true holder; join() before reading seen
    // means no race on it.
    std::thread([&] { seen = aMutex_TryLock(m); }).join();
    EXPECT_EQ(seen, aErrBusy);
    ASSERT_EQ(aMutex_Unlock(m), aErrNone);
    std::thread([&] {
        seen = aMutex_TryLock(m);
        // Unlock only when the try succeeded, in the same thread that took the lock.
        if (seen == aErrNone) aMutex_Unlock(m);
    }).join();
    EXPECT_EQ(seen, aErrNone);
    aMutex_Destroy(&m);
}

TEST(PlatformMutex, ExcludesConcurrentWriters) {
    aMutexHandle m = aMutex_Create("counter");
    // A plain long, so the total of 4 × 20000 = 80000 is reached only if no two increments ever
    // overlap.
    long counter = 0; // guarded by m only
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // A failing ASSERT returns from this lambda only, ending that thread early; the
                // shortfall then shows in the count below.
                ASSERT_EQ(aMutex_Lock(m), aErrNone);
                ++counter;
                ASSERT_EQ(aMutex_Unlock(m), aErrNone);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
}

TEST(PlatformMutex, DestroyOfAHeldMutexKeepsIt) {
#ifdef UNDER_TSAN
    GTEST_SKIP() << "the sanitizer reports destroying a held mutex by design";
#endif
    aMutexHandle m = aMutex_Create("busy");
    ASSERT_EQ(aMutex_Lock(m), aErrNone);
    // A held mutex is refused with aErrBusy and the handle is kept, so the holder can still unlock
    // it and destroy it afterwards.
    EXPECT_EQ(aMutex_Destroy(&m), aErrBusy);
    ASSERT_NE(m, nullptr) << "the holder still needs it";
    EXPECT_EQ(aMutex_Unlock(m), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
    EXPECT_EQ(m, nullptr);
}

TEST(PlatformThread, RunsJoinsAndClears) {
    struct Job {
        static void* Run(void* arg) {
            auto* v = static_cast<std::atomic<int>*>(arg);
            // 20 × 2 + 1 = 41; reading 41 right after Destroy shows that Destroy joined the thread
            // before returning.
            v->store(v->load() * 2 + 1);
            return nullptr;
        }
    };
    std::atomic<int> value{20};
    aThreadHandle t = aThread_Create(Job::Run, &value);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(aThread_Destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(value.load(), 41) << "joined: the thread's work is done";

    // With the handle already cleared to nullptr, a second Destroy reports the errno value EINVAL,
    // not an aErr code.
    EXPECT_EQ(aThread_Destroy(&t), EINVAL);
    EXPECT_EQ(aThread_Destroy(nullptr), EINVAL);
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
    aThread_Yield();
}

namespace {
// Collects each slice, in microseconds, that the sliced sleep hands to its callback.
void RecordSlice(uint32_t us, void* ref) {
    static_cast<std::vector<uint32_t>*>(ref)->push_back(us);
}
} // namespace

// Each slice stays below one second: whole 999999 µs slices are taken while more remains, then the
// rest. For 2500 ms that is 2500000 − 2 × 999999 = 500002; 0 ms gives no slice at all.
TEST(PlatformTime, SleepIsSlicedBelowOneSecond) {
    struct Case {
        uint64_t ms;
        std::vector<uint32_t> slices;
    } const cases[] = {
        {0, {}},
        {1, {1000}},
        {999, {999000}},
        {1000, {999999, 1}},
        {2500, {999999, 999999, 500002}},
        {3000, {999999, 999999, 999999, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        std::vector<uint32_t> slices;
        aTime_MSSleepSliced(c.ms, RecordSlice, &slices);
        EXPECT_EQ(slices, c.slices);
    }
    EXPECT_EQ(aTime_MSSleep(0), aErrNone);
    EXPECT_EQ(aTime_MSSleep(1), aErrNone);
}

TEST(PlatformTime, TicksFollowTheWallClock) {
    // Both wall readings are truncated to whole milliseconds, so ticks read between them must lie
    // in [before, after] if they count milliseconds on the same clock.
    auto wallMs = [] {
        timeval tv;
        gettimeofday(&tv, nullptr);
        return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
    };
    uint64_t before = wallMs();
    uint64_t ticks = aTime_GetMSTicks();
    uint64_t after = wallMs();
    EXPECT_LE(before, ticks);
    EXPECT_LE(ticks, after);
}

// Logger: the callback reaches its test's state through the context number.
namespace {

// Shared by a test and its logger's thread: every field is read and written under lock, and
// changed is notified after each round.
struct LoggerState {
    std::mutex lock;
    std::condition_variable changed;
    int rounds = 0;
    aLoggerHandle self = nullptr; // for the callback that acts on its own logger
    int actAtRound = -1;
    // These start at aErrUnknown, so a test can tell whether the callback ever acted.
    aErr disableResult = aErrUnknown, destroyResult = aErrUnknown;
    std::thread::id thread;

    template <class Pred> bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, kPatience, pred);
    }
};

// One state per context number, indexed by the context the logger passes to LogRound.
LoggerState gStates[4];

// Runs once per logger round on the logger's thread. The round is counted before the line is
// written, so the file never holds more lines than the count. When the count reaches actAtRound,
// the callback disables and destroys its own logger and stores both results.
void LogRound(aFileHandle file, uint32_t context) {
    LoggerState& s = gStates[context];
    int round;
    {
        std::lock_guard<std::mutex> l(s.lock);
        round = ++s.rounds;
        s.thread = std::this_thread::get_id();
    }
    aFile_Printf(file, "round %d of %u\n", round, context);
    // actAtRound stays −1 by default, which never matches because rounds start at 1.
    if (round == s.actAtRound) {
        aErr d = aLogger_Disable(s.self);
        aLoggerHandle h = s.self;
        aErr x = aLogger_Destroy(&h);
        std::lock_guard<std::mutex> l(s.lock);
        s.disableResult = d;
        s.destroyResult = x;
    }
    s.changed.notify_all();
    // Paces the rounds so a waiting test sees a few per millisecond rather than a flood.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class PlatformLogger : public ScratchDir {
protected:
    // gStates outlives each test, so every context is reset before use.
    void SetUp() override {
        ScratchDir::SetUp();
        for (auto& s : gStates) {
            std::lock_guard<std::mutex> l(s.lock);
            s.rounds = 0;
            s.self = nullptr;
            s.actAtRound = -1;
            s.disableResult = s.destroyResult = aErrUnknown;
        }
    }
    int Rounds(int context) {
        std::lock_guard<std::mutex> l(gStates[context].lock);
        return gStates[context].rounds;
    }
};

// How many of this process's descriptors are open on the file.
int OpenDescriptorsOf(const std::string& path) {
    // canonical() resolves links, so it compares equal to the targets read from /proc/self/fd. A
    // descriptor whose link cannot be read yields an empty path and counts as zero.
    const std::filesystem::path target = std::filesystem::canonical(path);
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(fd.path(), ec) == target;
    }
    return n;
}

// The file as lines "round N of C": their count, checking that they run 1..N in order.
int CountRounds(const std::string& text, unsigned context) {
    int n = 0;
    size_t at = 0;
    // Line k must read exactly "round k of C". Any other line, or text after the last newline,
    // gives −1; for example "round 1 of 1\nround 2 of 1\n" gives 2.
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string want = "round " + std::to_string(n + 1) + " of " + std::to_string(context);
        if (text.substr(at, nl - at) != want) return -1;
        ++n;
    }
    return at == text.size() ? n : -1;
}

} // namespace

TEST_F(PlatformLogger, StartsStopsAndRestarts) {
    std::string path = Path("packets.log");
    WriteAll(path, "");
    aLoggerHandle logger = aLogger_Create(1, LogRound, path.c_str());
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(Rounds(1), 0) << "created stopped";
    // Disabling a logger that is not running is not an error.
    EXPECT_EQ(aLogger_Disable(logger), aErrNone) << "not running";

    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    EXPECT_EQ(aLogger_Enable(logger), aErrNone) << "already running";
    ASSERT_TRUE(gStates[1].WaitFor([] { return gStates[1].rounds >= 3; }));
    EXPECT_NE(gStates[1].thread, std::this_thread::get_id());
    ASSERT_EQ(aLogger_Disable(logger), aErrNone);
    int stopped = Rounds(1);
    // Unbuffered and joined: every round is on disk, and no round runs any more.
    EXPECT_EQ(CountRounds(ReadAll(path), 1), stopped);
    EXPECT_EQ(Rounds(1), stopped);

    // A disabled logger can be enabled again; its new rounds continue the same count in the same
    // file.
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    ASSERT_TRUE(gStates[1].WaitFor([&] { return gStates[1].rounds >= stopped + 2; }));
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone) << "stops a running logger";
    EXPECT_EQ(logger, nullptr);
    int total = Rounds(1);
    EXPECT_EQ(CountRounds(ReadAll(path), 1), total) << "appended after the first run";
}

// From inside its own callback, Disable answers aErrNone yet does not stop the logger, and Destroy
// answers aErrBusy.
TEST_F(PlatformLogger, DisableAndDestroyFromItsOwnThreadDoNothing) {
    std::string path = Path("own.log");
    aLoggerHandle logger = aLogger_Create(2, LogRound, path.c_str());
    ASSERT_NE(logger, nullptr);
    {
        std::lock_guard<std::mutex> l(gStates[2].lock);
        gStates[2].self = logger;
        gStates[2].actAtRound = 2;
    }
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    // The logger goes on after its callback asked it to stop.
    ASSERT_TRUE(gStates[2].WaitFor([] { return gStates[2].rounds >= 5; }));
    {
        std::lock_guard<std::mutex> l(gStates[2].lock);
        EXPECT_EQ(gStates[2].disableResult, aErrNone);
        EXPECT_EQ(gStates[2].destroyResult, aErrBusy);
    }
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    EXPECT_EQ(CountRounds(ReadAll(path), 2), Rounds(2));
}

TEST_F(PlatformLogger, CreateRefusalsAndInvalidLoggers) {
    // Create is refused for a path that cannot be opened, for a null path and for a null callback.
    EXPECT_EQ(aLogger_Create(0, LogRound, Path("no/such/dir/log").c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(0, LogRound, nullptr), nullptr);
    EXPECT_EQ(aLogger_Create(0, nullptr, Path("log").c_str()), nullptr);

    alignas(16) unsigned char zeros[128] = {};
    for (aLoggerHandle bad :
         {static_cast<aLoggerHandle>(nullptr), reinterpret_cast<aLoggerHandle>(zeros)}) {
        EXPECT_EQ(aLogger_Enable(bad), aErrParam);
        EXPECT_EQ(aLogger_Disable(bad), aErrParam);
        aLoggerHandle copy = bad;
        // Unlike aMutex_Destroy, this Destroy answers aErrNone for an invalid handle and leaves
        // the caller's handle as it was.
        EXPECT_EQ(aLogger_Destroy(&copy), aErrNone) << "left alone";
        EXPECT_EQ(copy, bad);
    }

    // Destroying a logger that never ran closes its file.
    const std::string idlePath = Path("idle.log");
    aLoggerHandle idle = aLogger_Create(3, LogRound, idlePath.c_str());
    ASSERT_NE(idle, nullptr);
    EXPECT_TRUE(aFile_Exists(idlePath.c_str()));
    // Create opens the file at once, before any Enable, and Destroy closes that one descriptor.
    EXPECT_EQ(OpenDescriptorsOf(idlePath), 1);
    EXPECT_EQ(aLogger_Destroy(&idle), aErrNone);
    EXPECT_EQ(idle, nullptr);
    EXPECT_EQ(OpenDescriptorsOf(idlePath), 0);
    EXPECT_EQ(Rounds(3), 0);
}

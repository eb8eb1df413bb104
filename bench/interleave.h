// Ways of doing one exchange, set side by side: each is connected throughout to a far end of its
// own, and they take turns in short bursts, so that every side meets the same machine. Rounds
// run one side after the other showed mostly where the scheduler had happened to put the
// threads in each round (the rounds of one run ranged from 0.4 to 1.7 of each other), not what
// the layers cost.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// What one side did: its round trips and the time they took, over the whole run and per round.
struct Tally {
    uint64_t trips = 0;
    double seconds = 0;
    double cpuSeconds = 0;      // of the calling thread: what an exchange costs whatever the load
    long sleeps = 0;            // voluntary context switches of the whole process during its turns
    bool failed = false;        // a trip failed, or
    bool unconnected = false;   // the side could not connect
    std::vector<double> micros; // each round trip
    std::vector<double> rounds; // each round's rate

    double rate() const { return !failed && !unconnected && seconds > 0 ? trips / seconds : 0; }
    double cpuMicros() const { return trips > 0 ? cpuSeconds * 1e6 / trips : 0; }
    double sleepsPerTrip() const { return trips > 0 ? double(sleeps) / trips : 0; }
    double percentile(double p) const {
        if (micros.empty()) return 0;
        std::vector<double> v = micros;
        const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
        std::nth_element(v.begin(), v.begin() + at, v.end());
        return v[at];
    }
};

// One way of doing the exchange: connect, round trips, disconnect.
struct Exchange {
    std::function<bool()> open;
    std::function<bool()> roundTrip;
    std::function<void()> close;
};

struct Side {
    Exchange exchange;
    Tally tally;
};

struct Schedule {
    int rounds = 5;
    // Each side's share of a round, in round-trip time, taken in turns of `turn`...
    std::chrono::duration<double> round{1.0};
    std::chrono::duration<double> turn{0.02};
    // ... or, when tripsPerTurn > 0, that many trips a turn, turnsPerRound turns a round.
    int tripsPerTurn = 0;
    int turnsPerRound = 0;
    // Idle time before each trip: what follows a quiet spell.
    std::chrono::milliseconds gap{};
    // Each turn connects and disconnects, for far ends that serve one host at a time; the
    // sides are otherwise connected from the first turn to the last.
    bool reopen = false;
};

// Voluntary context switches of the whole process so far: its sleeps.
inline long voluntarySwitches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

namespace detail {

inline double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// One side's turn; adds to its tally and to the round's time of it. False when a trip failed.
inline bool turn(Side& side, const Schedule& s, double& roundSeconds, uint64_t& roundTrips) {
    if (s.reopen && !side.exchange.open()) {
        side.tally.unconnected = true;
        return false;
    }
    const long sleepsBefore = voluntarySwitches();
    const double cpuBefore = threadCpuSeconds();
    double spent = 0;
    bool ok = true;
    for (int i = 0; s.tripsPerTurn > 0 ? i < s.tripsPerTurn : spent < s.turn.count(); ++i) {
        if (s.gap.count() > 0) std::this_thread::sleep_for(s.gap);
        const auto before = Clock::now();
        ok = side.exchange.roundTrip();
        const auto after = Clock::now();
        if (!ok) break;
        const double seconds = std::chrono::duration<double>(after - before).count();
        side.tally.micros.push_back(seconds * 1e6);
        spent += seconds;
        ++roundTrips;
    }
    side.tally.cpuSeconds += threadCpuSeconds() - cpuBefore;
    side.tally.sleeps += voluntarySwitches() - sleepsBefore;
    roundSeconds += spent;
    if (s.reopen) side.exchange.close();
    if (!ok) side.tally.failed = true;
    return ok;
}

inline bool rounds(const std::vector<Side*>& sides, const Schedule& s) {
    for (int round = 0; round < s.rounds; ++round) {
        std::vector<double> seconds(sides.size(), 0);
        std::vector<uint64_t> trips(sides.size(), 0);
        // Every order of the sides in turn: each side takes each place, and follows each
        // other side, equally often (what ran before a turn decides where the scheduler has
        // put the threads it starts with).
        std::vector<size_t> order(sides.size());
        std::iota(order.begin(), order.end(), size_t{0});
        for (int t = 0;; ++t) {
            bool done = true;
            for (size_t k = 0; k < sides.size(); ++k)
                done = done &&
                       (s.tripsPerTurn > 0 ? t >= s.turnsPerRound : seconds[k] >= s.round.count());
            if (done) break;
            for (size_t k : order)
                if (!turn(*sides[k], s, seconds[k], trips[k])) return false;
            std::next_permutation(order.begin(), order.end());
        }
        for (size_t k = 0; k < sides.size(); ++k) {
            Tally& tally = sides[k]->tally;
            tally.trips += trips[k];
            tally.seconds += seconds[k];
            tally.rounds.push_back(seconds[k] > 0 ? trips[k] / seconds[k] : 0);
        }
    }
    return true;
}

} // namespace detail

// The sides in turn, in every order, until every side has had its share of each round. False
// when a side could not connect or a trip failed (that side's tally says so); the tallies hold
// what was done until then.
inline bool interleave(const std::vector<Side*>& sides, const Schedule& s) {
    size_t opened = 0;
    if (!s.reopen) {
        for (; opened < sides.size(); ++opened)
            if (!sides[opened]->exchange.open()) {
                sides[opened]->tally.unconnected = true;
                break;
            }
    }
    const bool ok = (s.reopen || opened == sides.size()) && detail::rounds(sides, s);
    while (opened > 0)
        sides[--opened]->exchange.close();
    return ok;
}

// The median of the per-round ratios of a's rate to b's, with their range.
struct Ratio {
    double median = 0, low = 0, high = 0;
};

inline Ratio ratio(const Tally& a, const Tally& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.rounds.size() && i < b.rounds.size(); ++i)
        if (b.rounds[i] > 0) r.push_back(a.rounds[i] / b.rounds[i]);
    if (a.rate() == 0 || b.rate() == 0 || r.empty()) return {};
    std::sort(r.begin(), r.end());
    const size_t n = r.size();
    return {n % 2 != 0 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2, r.front(), r.back()};
}

} // namespace bench

// What the world does to a run of -U or -G: a signal in each phase, a console whose reader went
// away, a wall clock that jumps. The built tool against the simulated module over TCP/IP and
// the simulated update server; runs only inside a private network namespace
// (scripts/netns-run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "update_testing.h"

namespace {

using namespace updatetest;
using View = sim::SimulatedModule::View;
using namespace std::chrono_literals;

// Longer than any wait of the tool: a module restarting for this long is back only when the
// test brings it back with advance().
constexpr auto kAway = std::chrono::minutes(10);

// The module's replies to the first `count` data packets come `ms` late (within the tool's
// wait for each): a window the test can be sure the tool is still inside.
void slowDataReplies(sim::SimulatedModule& module, unsigned count, unsigned ms) {
    for (unsigned nth = 1; nth <= count; ++nth)
        module.addFault(sim::parseFault("late,cmd=95,sub=1,nth=" + std::to_string(nth) +
                                        ",value=" + std::to_string(ms)));
}

class UpdateInterruptions : public ::testing::Test {
protected:
    // Runs the tool and sends it `signal_number` once `ready` holds (false: never sent).
    tooltest::Result interrupt(std::vector<std::string> args, const std::function<bool()>& ready,
                               int signal_number = SIGINT) {
        std::atomic<pid_t> pid{0};
        tooltest::Launch launch;
        launch.started = [&](pid_t p) { pid = p; };
        tooltest::Result r;
        std::thread run([&] { r = session.run(args, launch); });
        signalled = ready();
        if (signalled) {
            while (pid.load() == 0) // set before the tool's output is read
                std::this_thread::yield();
            kill(pid.load(), signal_number);
        }
        run.join();
        return r;
    }

    // Runs the tool, bringing the module back at once whenever it goes away to restart.
    tooltest::Result runBringingBack(sim::SimulatedModule& module, std::vector<std::string> args) {
        std::atomic<bool> done{false};
        tooltest::Result r;
        std::thread run([&] {
            r = session.run(args);
            done = true;
        });
        while (!done)
            if (module.waitFor([](const View& v) { return !v.linkUp; }, 100ms))
                module.advance(kAway);
        run.join();
        return r;
    }

    // The run ended with the stop's one line and status 1, the device was not recorded as
    // updated, and a new -U finishes the update.
    void expectStoppedThenFinished(sim::SimulatedModule& module, const tooltest::Result& r,
                                   const std::string& line, const Firmware& fw,
                                   const fs::path& file) {
        ASSERT_TRUE(signalled) << r.out << r.err;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(errorLines(r.err), std::vector<std::string>{line}) << r.err;
        EXPECT_FALSE(contains(r.out, "Update time"));
        EXPECT_EQ(session.settings(), before);

        const tooltest::Result again =
            runBringingBack(module, {"-U", "-d", kSerialText, "-f", file.string()});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_TRUE(errorLines(again.err).empty()) << again.err;
        const sim::ModuleState state = module.module();
        EXPECT_TRUE(flashHolds(state, fw.expected, true));
        EXPECT_EQ(state.mode, sim::UpgradeMode::Firmware);
        EXPECT_EQ(state.identity.build, fw.build);
        EXPECT_TRUE(contains(session.settings(), "LATEST_TRANSFER=" + file.string() + "\n"));
    }

    Session session;
    std::string before = session.recordEarlierUpdate();
    bool signalled = false;
};

TEST_F(UpdateInterruptions, WhileTheLoaderIsSent) {
    auto module = serve(device());
    slowDataReplies(*module, 30, 100); // 26 payload bytes a packet: the loader takes 100
    const Firmware fw = firmware({.loaderSize = 2600});
    const fs::path file = session.write("generic.bird", fw.file);
    const tooltest::Result r = interrupt({"-U", "-d", kSerialText, "-f", file.string()}, [&] {
        return module->waitFor(hasReceived({0x5F, 0x01}), 60s);
    });
    EXPECT_EQ(framesWith(*module, {0x5F, 0x02}), 0u); // the loader was never started
    expectStoppedThenFinished(*module, r,
                              "Interrupted while the loader was sent: device [40F5849A] waits "
                              "in its boot loader; run -U again to finish the update",
                              fw, file);
}

TEST_F(UpdateInterruptions, WhileTheDeviceRestartsIntoItsLoader) {
    sim::Description d = device();
    d.restartMs = std::chrono::duration_cast<std::chrono::milliseconds>(kAway).count();
    auto module = serve(d);
    const Firmware fw = firmware({});
    const fs::path file = session.write("generic.bird", fw.file);
    const tooltest::Result r = interrupt({"-U", "-d", kSerialText, "-f", file.string()}, [&] {
        return module->waitFor(
            [](const View& v) {
                return hasReceived({0x5F, 0x02})(v) && !v.linkUp;
            },
            60s);
    });
    module->advance(kAway); // back, in its loader
    expectStoppedThenFinished(*module, r,
                              "Interrupted while device [40F5849A] restarted into its boot "
                              "loader; run -U again to finish the update",
                              fw, file);
}

TEST_F(UpdateInterruptions, WhileTheFirmwareIsSent) {
    auto module = serve(device());
    slowDataReplies(*module, 30, 100);
    const Firmware fw = firmware({.loaderSize = 0}); // every data packet is the firmware's
    const fs::path file = session.write("generic.bird", fw.file);
    // Data packets (-m 0), not one byte transfer a chunk.
    const std::vector<std::string> args = {"-U", "-d", kSerialText, "-f", file.string(), "-m", "0"};
    const tooltest::Result r = interrupt(args, [&] {
        return module->waitFor(hasReceived({0x5F, 0x01}), 60s);
    });
    EXPECT_EQ(framesWith(*module, {0x5F, 0x06}), 0u); // never rebooted
    EXPECT_EQ(module->module().mode, sim::UpgradeMode::Loader);
    expectStoppedThenFinished(*module, r,
                              "Interrupted while the firmware was sent: device [40F5849A] waits "
                              "in its boot loader; run -U again to finish the update",
                              fw, file);
}

TEST_F(UpdateInterruptions, WhileTheDeviceRestartsWithItsNewFirmware) {
    sim::Description d = device();
    d.restartMs = std::chrono::duration_cast<std::chrono::milliseconds>(kAway).count();
    auto module = serve(d);
    const Firmware fw = firmware({});
    const fs::path file = session.write("generic.bird", fw.file);
    // The restart into the loader is brought to its end; the one after the reboot is not.
    std::thread loader([&] {
        if (module->waitFor(
                [](const View& v) {
                    return hasReceived({0x5F, 0x02})(v) && !v.linkUp;
                },
                60s))
            module->advance(kAway);
    });
    const tooltest::Result r = interrupt({"-U", "-d", kSerialText, "-f", file.string()}, [&] {
        return module->waitFor(hasReceived({0x5F, 0x06}), 60s);
    });
    loader.join();
    module->advance(kAway); // back with the new firmware, unconfirmed
    EXPECT_TRUE(flashHolds(module->module(), fw.expected, true));
    expectStoppedThenFinished(*module, r,
                              "Interrupted while device [40F5849A] restarted with its new "
                              "firmware; run -D to see that it is back",
                              fw, file);
}

TEST_F(UpdateInterruptions, WhileTheBuildIsDownloaded) {
    const fs::path content = session.dir.path / "content";
    const Firmware fw = firmware({});
    write_bytes(content / kSerialText / "1300.bird", fw.file);
    write_text(content / kSerialText / "device.conf", "firmware=hub-fw\n");
    write_text(content / "faults.conf", "bird trickle\n"); // minutes for the whole reply
    SimServer server(content);
    session.server_url = server.url;
    auto module = serve(device());

    const tooltest::Result r = interrupt({"-G", "-U", "-d", kSerialText}, [&] {
        for (int i = 0; i < 6000; ++i) { // 60 s
            if (contains(server.last_request(), "op=bird")) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    });
    ASSERT_TRUE(signalled);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errorLines(r.err),
              std::vector<std::string>{"Interrupted: nothing was stored for device [40F5849A]"});
    EXPECT_FALSE(fs::exists(session.deviceFolder() / "1300.bird"));
    EXPECT_EQ(session.settings(), before);
    EXPECT_EQ(framesWith(*module, {0x5F}), 0u);

    write_text(content / "faults.conf", "");
    const tooltest::Result again = session.run({"-G", "-U", "-d", kSerialText});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(flashHolds(module->module(), fw.expected, true));
    EXPECT_TRUE(contains(session.settings(), "LATEST_DOWNLOAD=1300.bird\n"));
}

// A reader that stops reading (`Updater -U ... | head -1`) must not end the update half-way.
TEST_F(UpdateInterruptions, AConsoleWhoseReaderWentAwayDoesNotStopTheUpdate) {
    auto module = serve(device());
    const Firmware fw = firmware({});
    const fs::path file = session.write("generic.bird", fw.file);
    tooltest::Launch launch;
    launch.stdout_lines = 1; // the version line, then nobody reads
    const tooltest::Result r = session.run({"-U", "-d", kSerialText, "-f", file.string()}, launch);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(flashHolds(module->module(), fw.expected, true));
    EXPECT_TRUE(contains(session.settings(), "LATEST_TRANSFER=" + file.string() + "\n"));
}

// Every wait is bounded on the monotonic clock: a wall clock leaping ten minutes at every read
// ends no wait early (nor would one going back make it last).
TEST_F(UpdateInterruptions, AWallClockThatJumpsShortensNoWait) {
    auto module = serve(device());
    const Firmware fw = firmware({});
    const fs::path file = session.write("generic.bird", fw.file);
    tooltest::Launch launch;
    const char* asan = std::getenv("ASAN_OPTIONS");
    launch.env = {std::string("LD_PRELOAD=") + CLOCK_LEAP_LIBRARY,
                  // The preloaded library comes before the sanitizer's runtime.
                  std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    const tooltest::Result r = session.run({"-U", "-d", kSerialText, "-f", file.string()}, launch);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(flashHolds(module->module(), fw.expected, true));
}

} // namespace

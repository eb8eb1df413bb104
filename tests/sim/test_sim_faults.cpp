// Faults injected into one run, as the failure tests of the library and the tool use them.
#include <gtest/gtest.h>

#include "sim_host.h"

using simtest::Bytes;
using simtest::hex;
using simtest::Host;

namespace {

// Fault strings are parsed and kept in the order given. Every device here has the same serial and
// a 50 ms restart time.
sim::Description plain(std::initializer_list<const char*> faults) {
    sim::Description d;
    d.module.serial = 0x0000ABCD;
    d.restartMs = 50;
    for (auto f : faults)
        d.faults.push_back(sim::parseFault(f));
    return d;
}

// Command byte 0x17 is 23, the cmd the echo faults match. The reply repeats the request, so the
// tag shows which request a reply answers.
Bytes echo(uint8_t tag) {
    return {0x02, 0x02, 0x17, tag};
}

// Replies to cmd 23 are counted from one by each fault. Echo 1 is untouched, 2 is dropped, 3 is
// held, 5 gets noise in front and 6 is plain again.
TEST(SimFaults, DropLateAndGarbageApplyToTheNthMatchingReply) {
    const std::string late = "late,cmd=23,nth=3,ms=" + simtest::kHeldMs;
    sim::SimulatedModule dev(
        plain({"drop,cmd=23,nth=2", late.c_str(), "garbage,cmd=23,nth=5,bytes=3"}));
    Host host(dev.openInProcess());
    EXPECT_EQ(hex(host.ask(echo(1))), "02 02 17 01");
    host.write(echo(2)); // dropped
    host.write(echo(3)); // late: overtaken by 4
    EXPECT_EQ(hex(host.ask(echo(4))), "02 02 17 04");
    // The held reply waits on the device's own clock, so real waiting does not release it. Only
    // dev.advance by kHeld does, and the reply then arrives after echo 4.
    EXPECT_TRUE(host.frame(std::chrono::milliseconds(50)).empty()) << "held until it is due";
    dev.advance(simtest::kHeld);
    EXPECT_EQ(hex(host.frame()), "02 02 17 03");
    host.write(echo(5));
    EXPECT_EQ(hex(host.read(3)), "00 41 43"); // noise that breaks the host's framing
    // With bytes=3, three noise bytes come first and the fifth reply itself still arrives whole
    // after them.
    EXPECT_EQ(hex(host.frame()), "02 02 17 05");
    EXPECT_EQ(hex(host.ask(echo(6))), "02 02 17 06");
    // Sync replies are never subject to reply faults.
    EXPECT_EQ(hex(host.ask({0xAD, 0x00})), "02 00");
}

TEST(SimFaults, WrongSumWrongCountAndPrepareStatus) {
    sim::SimulatedModule dev(
        plain({"wrong-sum", "wrong-count,nth=2", "prepare-status,nth=2,status=9"}));
    Host host(dev.openInProcess());
    host.ask({0x02, 0x02, 0x5F, 0x00});
    EXPECT_EQ(hex(host.ask({0x02, 0x07, 0x5F, 0x03, 0, 0, 0, 0, 0})), "02 05 5F 07 00 08 00");
    EXPECT_EQ(hex(host.ask({0x02, 0x04, 0x5F, 0x01, 0x10, 0x20})), "02 03 5F 01 02");
    EXPECT_EQ(hex(host.ask({0x02, 0x04, 0x5F, 0x01, 0x01, 0x02})), "02 03 5F 01 01"); // not taken
    // The wrong-sum fault names neither cmd nor nth, yet only this first 0x5F 0x04 reply has its
    // last byte raised.
    EXPECT_EQ(hex(host.ask({0x02, 0x02, 0x5F, 0x04})), "02 07 5F 07 00 00 00 00 31"); // 0x30 + 1
    EXPECT_EQ(hex(host.ask({0x02, 0x02, 0x5F, 0x04})), "02 07 5F 07 00 00 00 00 30"); // only once
    // This is the second 0x5F 0x03 request, so prepare-status,nth=2 hits it: status 9 stands where
    // the first one returned 00.
    EXPECT_EQ(hex(host.ask({0x02, 0x07, 0x5F, 0x03, 0, 0, 0, 0, 0})), "02 05 5F 07 09 00 00");
}

TEST(SimFaults, SlotChecksumOffByOneAndShortReplies) {
    sim::SimulatedModule dev(
        plain({"wrong-sum,cmd=4,sub=7,nth=2", "short,cmd=4,sub=2", "short,cmd=4,sub=6,nth=0"}));
    Host host(dev.openInProcess());
    // Sub 0x04 gives a 7-byte reply whose last byte is the handle h that the later requests pass
    // back.
    Bytes open = host.ask({0x02, 0x04, 0x04, 0x04, 0x00, 0x00});
    ASSERT_EQ(open.size(), 7u);
    const uint8_t h = open[6];
    EXPECT_EQ(hex(host.ask({0x02, 0x05, 0x04, 0x07, h, 0x10, 0x20})),
              hex({0x02, 0x04, 0x04, 0x07, h, 0x30}));
    EXPECT_EQ(hex(host.ask({0x02, 0x05, 0x04, 0x07, h, 0x10, 0x20})),
              hex({0x02, 0x04, 0x04, 0x07, h, 0x31})); // the second write echoes 0x30 + 1
    EXPECT_EQ(hex(host.ask({0x02, 0x05, 0x04, 0x07, h, 0x10, 0x20})),
              hex({0x02, 0x04, 0x04, 0x07, h, 0x30}));
    host.ask({0x02, 0x03, 0x04, 0x08, h});
    // The first size reply loses its value bytes (value 3 by default); the next is whole.
    EXPECT_EQ(hex(host.ask({0x02, 0x04, 0x04, 0x02, 0x00, 0x00})), "02 03 04 02 00");
    EXPECT_EQ(hex(host.ask({0x02, 0x04, 0x04, 0x02, 0x00, 0x00})), "02 06 04 02 00 00 00 06");
    // Every read reply comes without its data.
    Bytes ro = host.ask({0x02, 0x04, 0x04, 0x03, 0x00, 0x00});
    ASSERT_EQ(ro.size(), 7u);
    // The short fault cuts each read reply down to the request's own bytes, so both identical
    // reads come back as exact echoes.
    EXPECT_EQ(hex(host.ask({0x02, 0x03, 0x04, 0x06, ro[6]})), hex({0x02, 0x03, 0x04, 0x06, ro[6]}));
    EXPECT_EQ(hex(host.ask({0x02, 0x03, 0x04, 0x06, ro[6]})), hex({0x02, 0x03, 0x04, 0x06, ro[6]}));
}

TEST(SimFaults, ALostRequestIsNeverSeen) {
    sim::SimulatedModule dev(plain({"lost,cmd=23,nth=2"}));
    Host host(dev.openInProcess());
    EXPECT_EQ(hex(host.ask(echo(1))), "02 02 17 01");
    host.write(echo(2));
    EXPECT_EQ(hex(host.ask(echo(3))), "02 02 17 03");
    // The lost request was never recorded, so only echoes 1 and 3 are in received.
    dev.inspect([](auto& v) { EXPECT_EQ(v.received.size(), 2u); });
}

TEST(SimFaults, DisconnectInTheMiddleOfATransferAndComingBack) {
    const std::string disconnect = "disconnect,cmd=95,sub=1,nth=2,ms=" + simtest::kHeldMs;
    sim::SimulatedModule dev(plain({disconnect.c_str()}));
    Host host(dev.openInProcess());
    host.ask({0x02, 0x02, 0x5F, 0x00});
    host.ask({0x02, 0x07, 0x5F, 0x03, 0, 0, 0, 0, 0});
    EXPECT_EQ(hex(host.ask({0x02, 0x03, 0x5F, 0x01, 0x10})), "02 03 5F 01 01");
    // 95 is 0x5F, so this is the second matching 0x5F 0x01 request and the disconnect fires; its
    // reply never comes.
    host.write({0x02, 0x03, 0x5F, 0x01, 0x11});
    EXPECT_EQ(host.readUntilError(), aErrIO);
    EXPECT_EQ(host.write({0xAD, 0x00}), aErrIO); // nobody on the line
    EXPECT_FALSE(dev.linkUp());
    dev.advance(simtest::kHeld);
    // Advancing by kHeld ends the outage. The old Host is not reused: a new one opens its own
    // stream.
    ASSERT_TRUE(simtest::waitBack(dev, 1));
    Host again(dev.openInProcess());
    EXPECT_EQ(hex(again.ask({0xAD, 0x00})), "02 00");
}

TEST(SimFaults, NeverComingBackAfterReboot) {
    sim::SimulatedModule dev(plain({"no-return,cmd=95,sub=6"}));
    Host host(dev.openInProcess());
    host.write({0x02, 0x02, 0x5F, 0x06});
    EXPECT_EQ(host.readUntilError(), aErrIO);
    // Nothing is scheduled that would bring it back.
    dev.inspect([](auto& v) {
        EXPECT_FALSE(v.linkUp);
        // A next deadline of max() means no timer is pending, so advancing the clock could not
        // bring the link back.
        EXPECT_EQ(v.core.nextDeadline(), sim::Clock::time_point::max());
    });
}

TEST(SimFaults, BusyRefusesTheHostUntilReleased) {
    sim::SimulatedModule dev(plain({"busy"}));
    Host host(dev.openInProcess());
    // While busy, the write and the read both fail with aErrBusy. After setBusy(false) the next
    // exchange works, and received holds only that one sync request.
    EXPECT_EQ(host.write({0xAD, 0x00}), aErrBusy);
    EXPECT_EQ(host.readUntilError(), aErrBusy);
    dev.setBusy(false);
    EXPECT_EQ(hex(host.ask({0xAD, 0x00})), "02 00");
    EXPECT_TRUE(dev.received().size() == 1);
}

} // namespace

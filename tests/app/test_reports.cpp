/*
 * Checks the exact text that the report printers write to standard output through a console
 * display: the version and notice lines, device lists by link type, build lists, fingerprints and
 * tokens. Each test hands a printer to printed(), which builds a CLI_Display, captures standard
 * output around the call and returns what was written, so expectations compare whole strings down
 * to padding and newlines. device() fills a DeviceInfo field by field, and the two header
 * constants are the column lines that a non-empty device list starts with.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aDefs.h"
#include "app/CLI_Display.h"
#include "app/Reports.h"
#include "capture.h"

namespace {

// What a printer writes to standard output through the console display.
std::string printed(const std::function<void(UpdaterDisplayInterface&)>& print) {
    CLI_Display display;
    // The capture starts before the printer runs and Take() comes after it, so the result holds
    // this printer's output alone.
    Capture out(STDOUT_FILENO, Capture::File);
    print(display);
    return out.Take();
}

// Sets the link spec, the firmware version parts, the name and the error; error defaults to
// aErrNone, so only the failing rows pass it.
DeviceInfo device(linkType type, uint32_t serial, uint32_t module, uint32_t router, uint32_t model,
                  uint8_t major, uint8_t minor, uint32_t patch, uint32_t build, const char* name,
                  aErr error = aErrNone) {
    DeviceInfo info;
    info.spec.type = type;
    info.spec.serial_num = serial;
    info.spec.module = module;
    info.spec.router = router;
    info.spec.model = model;
    info.major = major;
    info.minor = minor;
    info.patch = patch;
    info.build = build;
    info.name = name;
    info.error = error;
    return info;
}

// Column header without an address column, which the USB lists below expect.
const char* const kUsbHeader = "    Device    Module   Router  Model          Firmware Version "
                               "(Build)    Device Name\n";
// Header with an address column, which the INVALID router-scan list below expects.
const char* const kIpHeader = "    Device    Module   Router  Model          Firmware Version "
                              "(Build)   [IP address]       Device Name\n";

TEST(Reports, VersionLine) {
    EXPECT_EQ(printed(_display_app_version), "Updater (Version: 2.12.2 Mar 13 2026)\n");
    std::string notice = printed(_display_copyright);
    ASSERT_FALSE(notice.empty());
    // The notice may have any length, but its first newline must be its last character: for
    // "abc\n", find gives 3, which is size() - 1.
    EXPECT_EQ(notice.find('\n'), notice.size() - 1); // one line
}

TEST(Reports, EmptyDeviceListNamesTheLinkType) {
    struct Case {
        linkType type;
        const char* name;
    } cases[] = {{USB, "USB"}, {TCPIP, "TCPIP"}, {INVALID, "Unknown"}, {SERIAL, "Unknown"}};
    for (const Case& c : cases) {
        // With no devices the output is the heading and the no-devices line, without a column
        // header.
        std::string out = printed([&](auto& d) { _display_device_list(d, {}, c.type); });
        EXPECT_EQ(out,
                  std::string("Discovered Devices: (") + c.name + ")\n    No devices found.\n");
    }
}

TEST(Reports, DeviceListLines) {
    DeviceInfo hub = device(USB, 0x40F5849A, 2, 2, aMODEL_HUB4, 2, 12, 3, 1234, "bench hub");
    // A busy device keeps only its serial; the error code and a hint take the place of the other
    // columns.
    DeviceInfo busy = device(USB, 0x2181F0EE, 6, 6, aMODEL_HUB8, 0, 0, 0, 0, "", aErrBusy);
    // Model code 0 prints as Unknown, and module 0xAE prints as two uppercase hex digits.
    DeviceInfo fresh = device(USB, 0x2181F0EE, 0xAE, 4, 0, 10, 0, 0, 0, "");
    // TCP/IP entries always show their fields, even with an error recorded.
    DeviceInfo bridge = device(TCPIP, 0x0012AB34, 0x10, 0x10, aMODEL_ETHERNET, 2, 9, 12,
                               4294967295u, "lab bridge", aErrTimeout);
    const unsigned char ip[4] = {10, 77, 0, 2};
    // The address bytes are copied in memory order, which the expected line shows as 10.77.0.2.
    memcpy(&bridge.spec.ip_address, ip, 4);
    // The printer names the model from the code, not from the stored name.
    hub.model_name = "stale";

    const std::string hub_line = "    40F5849A  02       02      VX-Hub4        2.12.3 (      1234)"
                                 "         bench hub\n";
    // The error code is spliced in with to_string, so the expectation follows the value of
    // aErrBusy.
    const std::string busy_line = "    2181F0EE  [Error (" + std::to_string(aErrBusy) +
                                  "): Is someone else connected to this device?]\n";
    const std::string fresh_line =
        "    2181F0EE  AE       04      Unknown       10.0.0 (         0)         \n";
    const std::string bridge_line = "    0012AB34  10       10      VX-NetBridge   2.9.12 "
                                    "(4294967295)        [10.77.0.2]        lab bridge\n";

    EXPECT_EQ(printed([&](auto& d) {
                  _display_device_list(d, {hub, busy, fresh}, USB);
              }),
              std::string("Discovered Devices: (USB)\n") + kUsbHeader + hub_line + busy_line +
                  fresh_line);
    // Devices this user may not open: with the serial number the system knew, if any.
    DeviceInfo denied = device(USB, 0x0BADBEEF, 0, 0, aMODEL_HUB8, 0, 0, 0, 0, "", aErrPermission);
    // Serial 0 prints as eight question marks in place of the hex serial.
    DeviceInfo unknown = device(USB, 0, 0, 0, aMODEL_HUB8, 0, 0, 0, 0, "", aErrPermission);
    // For a permission error, the two-space error text follows the serial directly, with no other
    // columns.
    const std::string why = "  [Error (" + std::to_string(aErrPermission) +
                            "): Permission denied; see DEVICE ACCESS in man Updater]\n";
    EXPECT_EQ(printed([&](auto& d) {
                  _display_device_list(d, {denied, unknown}, USB);
              }),
              std::string("Discovered Devices: (USB)\n") + kUsbHeader + "    0BADBEEF" + why +
                  "    ????????" + why);
    // A router scan without -t: type 0, so the header has the address column.
    EXPECT_EQ(printed([&](auto& d) {
                  // With INVALID the header has the address column, yet the USB hub row prints
                  // just as it does in the USB list, without an address.
                  _display_device_list(d, {bridge, hub}, INVALID);
              }),
              std::string("Discovered Devices: (Unknown)\n") + kIpHeader + bridge_line + hub_line);
}

TEST(Reports, BuildListNewestFirst) {
    // An empty map prints one line, with the serial as eight uppercase hex digits.
    EXPECT_EQ(printed([](auto& d) { _display_builds(d, {}, 0x40F5849A); }),
              "No builds found for device [40F5849A]\n");
    BuildMap builds = {{"1200", "2.10.3"},
                       {"1201", "2.10.4"},
                       {"1100", "2.9.12"},
                       {"12345678901234567890", "2.8.0-and-more-text"}};
    // Each column is cut or padded to 15 characters: the twenty-digit build keeps its first 15
    // digits, and the long version becomes 2.8.0-and-more-. The expected order is 1201, 1200,
    // 1100, then the twenty-digit build.
    EXPECT_EQ(printed([&](auto& d) { _display_builds(d, builds, 0x0000000A); }),
              "Build List for device [0000000A]:\n\n"
              "Build          \tVersion        \n"
              "1201           \t2.10.4         \n"
              "1200           \t2.10.3         \n"
              "1100           \t2.9.12         \n"
              "123456789012345\t2.8.0-and-more-\n");
}

// Server texts, file names and device names are shown as text: none of them can break a line
// or a column of a report, or reach the terminal as a control sequence.
TEST(Reports, OutsideTextsCannotBreakTheirLines) {
    // Newline, tab, escape and bell bytes in keys and values become ?, so each entry stays on one
    // row with its single tab separator.
    BuildMap builds = {{"12\n00", "2.10\t3"}, {"1201", "\x1b]0;x\x07"}};
    EXPECT_EQ(printed([&](auto& d) { _display_builds(d, builds, 1); }),
              "Build List for device [00000001]:\n\n"
              "Build          \tVersion        \n"
              "12?00          \t2.10?3         \n"
              "1201           \t?]0;x?         \n");
    // The newline, escape and carriage return in the token each become ?, and the printable text
    // around them stays.
    EXPECT_EQ(printed([](auto& d) { _display_jwt(d, "aa.b\nb.\x1b[2Jcc\r"); }), "aa.b?b.?[2Jcc?\n");
    // The tab and newline in a device name become ?, so the row keeps its columns.
    DeviceInfo named = device(USB, 0x40F5849A, 2, 2, aMODEL_HUB4, 2, 12, 3, 1, "a\tb\nc");
    EXPECT_EQ(printed([&](auto& d) { _display_device_list(d, {named}, USB); }),
              std::string("Discovered Devices: (USB)\n") + kUsbHeader +
                  "    40F5849A  02       02      VX-Hub4        2.12.3 (         1)         "
                  "a?b?c\n");
}

TEST(Reports, FingerprintAndToken) {
    Fingerprint fp;
    // Each word prints as eight zero-padded uppercase hex digits, and the four words sit between
    // brackets.
    fp.words = {1, 0xABCDEF01, 0, 0xFFFFFFFF};
    EXPECT_EQ(printed([&](auto& d) { _display_fingerprint(d, fp); }),
              "[ 00000001 ABCDEF01 00000000 FFFFFFFF ]\n");
    // Percent signs in the token come out as written.
    EXPECT_EQ(printed([](auto& d) { _display_jwt(d, "aa.%s%d.cc"); }), "aa.%s%d.cc\n");
    // An empty token still prints its newline.
    EXPECT_EQ(printed([](auto& d) { _display_jwt(d, ""); }), "\n");
}

} // namespace

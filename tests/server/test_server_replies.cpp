// Reply parsing of each server request and the version order of build lists, driven with
// replies made here.
#include "server/UpdateServerRequest.h"
#include "server_testing.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace {

using testlog::LogCapture;
using Map = UpdateServerRequest::BuildMap;

// Builds a reply the way the parsers see it. The fixed URL is what the failure logs print back,
// the status is set before the body is fed through process, and the status defaults to 200 so most
// cases need only a body.
HTTPResponse reply(const std::string& body, int64_t status = 200) {
    HTTPResponse r("http://127.0.0.1:1/cgi/u?op=x&");
    r.set_status(status);
    r.process(body.data(), body.size());
    return r;
}

// Every parser shares one gate. Success needs status 200 and a first non-empty line whose first
// two characters are "ok". So "okay" passes, while " ok", a split "o\nk", a leading NUL or any
// other status, 201 included, fails.
TEST(ServerReplies, StatusAndOkLineDecideEveryRequest) {
    const struct {
        int64_t status;
        std::string body;
        bool ok;
    } cases[] = {
        {200, "ok\n", true},     {200, "okay\n", true},     // only two characters count
        {200, "ok", true},       {200, "\n\n\nok\n", true}, // empty lines give no tokens
        {200, "error\n", false}, {200, "o\nk\n", false},    {200, "", false},
        {200, "\n\n", false},    {200, " ok\n", false},     {404, "ok\n", false},
        {500, "ok\n", false},    {201, "ok\n", false},      {200, std::string("\0ok\n", 4), false},
    };
    for (const auto& c : cases) {
        HTTPResponse r = reply(c.body, c.status);
        // Sentinels reveal any write. s1 goes to both ParseQueryBuild and ParseGetBuild, so they
        // are reset for each case.
        std::string s1 = "keep", s2 = "keep", token = "keep";
        Map builds{{"old", "1.0.0"}};
        uint32_t serial = 7, build = 7;
        EXPECT_EQ(UpdateServerRequest::ParsePing(r), c.ok) << c.status << " " << c.body;
        EXPECT_EQ(UpdateServerRequest::ParseQueryBuild(r, s1, s2), c.ok) << c.body;
        EXPECT_EQ(UpdateServerRequest::ParseGetBuild(r, s1), c.ok) << c.body;
        EXPECT_EQ(UpdateServerRequest::ParseGetBuildList(r, builds), c.ok) << c.body;
        EXPECT_EQ(UpdateServerRequest::ParseGetRecoveryInfo(r, &serial, &build), c.ok) << c.body;
        // Untouched outputs are checked only on failure, because a passing "ok" reply with no
        // further lines still lets ParseGetBuild empty s1.
        if (!c.ok) {
            EXPECT_EQ(s1, "keep");
            EXPECT_EQ(s2, "keep");
            EXPECT_EQ(serial, 7u);
            EXPECT_EQ(build, 7u);
        }
        // No body here carries a token line after "ok". So ParseGetDeviceJWT fails even when the
        // gate passes, and the token keeps its sentinel in every case.
        EXPECT_FALSE(UpdateServerRequest::ParseGetDeviceJWT(r, token)) << "no token line";
        EXPECT_EQ(token, "keep");
    }
}

// The log must match exactly, so each failing call adds only its own lines. A non-200 reply is
// echoed as the operation, the status and the body in brackets, and the ping failure line carries
// the URL that reply used.
TEST(ServerReplies, FailuresLogTheirOwnLines) {
    LogCapture log(DEBUG_ServerComm);
    UpdateServerRequest::ParsePing(reply("down", 503));
    UpdateServerRequest::ParsePing(reply("error\n"));
    std::string b, f;
    UpdateServerRequest::ParseQueryBuild(reply("gone", 404), b, f);
    EXPECT_EQ(log.text(), "PING ==> [503] [down]\n"
                          "ServerCommClass: ping failed [http://127.0.0.1:1/cgi/u?op=x&]\n"
                          "QueryBuild ==> [404] [gone]\n");
}

// Results come from the first and second non-empty lines after "ok". A line ends at LF, and one CR
// right before it is dropped; any other CR stays in the text, as "1234\r" and "12\r34" show.
TEST(ServerReplies, QueryBuildAndGetBuildTakeThePresentLines) {
    const struct {
        std::string body;
        std::string build, firmware;
    } cases[] = {
        {"ok\n1234\nabc\n", "1234", "abc"},
        {"ok\n", "B", "F"}, // missing lines leave both texts unchanged
        {"ok\n1234\n", "1234", "F"},
        {"ok\n\n1234\n\nabc", "1234", "abc"},
        // A line that ends in CR LF is read without its CR; a line of a CR alone is empty.
        {"ok\r\n1234\r\nabc\r\n", "1234", "abc"},
        {"ok\n1234\n\r\nabc\n", "1234", "abc"},
        {"ok\r\n\r\n1234\r\n\r\nabc\r\n", "1234", "abc"},
        {"ok\n1234\r\r\nabc\n", "1234\r", "abc"}, // one CR is the line's end, not two
        {"ok\n12\r34\n", "12\r34", "F"},          // nor one inside the line
    };
    for (const auto& c : cases) {
        std::string build = "B", firmware = "F";
        EXPECT_TRUE(UpdateServerRequest::ParseQueryBuild(reply(c.body), build, firmware));
        EXPECT_EQ(build, c.build) << c.body;
        EXPECT_EQ(firmware, c.firmware) << c.body;
    }
    std::string out = "stale";
    EXPECT_TRUE(UpdateServerRequest::ParseGetBuild(reply("ok\nZm9v\nmore\n"), out));
    EXPECT_EQ(out, "Zm9v");
    EXPECT_TRUE(UpdateServerRequest::ParseGetBuild(reply("ok\r\nZm9v\r\n"), out));
    EXPECT_EQ(out, "Zm9v") << "the payload without the CR of its line's end";
    // Unlike ParseQueryBuild, a reply with no payload line still overwrites the output, here with
    // an empty string.
    EXPECT_TRUE(UpdateServerRequest::ParseGetBuild(reply("ok\n"), out));
    EXPECT_EQ(out, "") << "a reply without payload empties the text";
}

// Each line after "ok" is split at ";" or "\r" into a key and a version. Leading separators are
// skipped and text after a second separator is dropped. Lines shorter than three characters are
// ignored, and a repeated key keeps its first version.
TEST(ServerReplies, BuildListKeepsFirstOfDuplicatesAndSkipsShortLines) {
    const struct {
        std::string body;
        Map expected;
    } cases[] = {
        {"ok\n1200;2.10.3\n1201;2.10.4\n1201;9.9.9\nx\n", {{"1200", "2.10.3"}, {"1201", "2.10.4"}}},
        {"ok\n", {}},
        {"ok\n12\nab\n123\n", {{"123", ""}}},          // under 3 characters skipped
        {"ok\n1300;\n", {{"1300", ""}}},               // no version
        {"ok\r\n1300;2.1.0\r\n", {{"1300", "2.1.0"}}}, // CRLF lines
        {"ok\n;;;\n;1400;3.0.0\n", {{"1400", "3.0.0"}}},
        {"ok\n1500;1.2.3;junk\n", {{"1500", "1.2.3"}}},
        {"ok\n1600\r2.0.0\n", {{"1600", "2.0.0"}}}, // "\r" separates as ";" does
    };
    for (const auto& c : cases) {
        // The stale entry must vanish, so the map is cleared before parsing, even when no entries
        // follow.
        Map builds{{"stale", "0.0.0"}};
        EXPECT_TRUE(UpdateServerRequest::ParseGetBuildList(reply(c.body), builds));
        EXPECT_EQ(builds, c.expected) << c.body;
    }
    // Every line after "ok" is logged as it is read. Only accepted lines get the second line with
    // key and version, so "x" appears once.
    LogCapture log(DEBUG_ServerComm);
    Map builds;
    UpdateServerRequest::ParseGetBuildList(reply("ok\n1200;2.10.3\nx\n"), builds);
    EXPECT_EQ(log.text(), "GetBuildList processing entry: [1200;2.10.3]\n"
                          "GetBuildList [1200][2.10.3]\n"
                          "GetBuildList processing entry: [x]\n");
}

// The serial is read as hex in either case. The build is read in whatever base its prefix picks:
// "0x4D2" is 4*256+13*16+2 = 1234, and octal "02322" is 2*512+3*64+2*8+2 = 1234. A value must fill
// its whole line and fit 32 bits, so nine hex digits, a trailing G, a minus sign or a bare "0x"
// each fail.
TEST(ServerReplies, RecoveryInfoReadsHexSerialAndAnyBaseBuild) {
    const struct {
        std::string body;
        bool ok;
        uint32_t serial, build;
    } cases[] = {
        {"ok\n0012AB34\n0x4D2\n", true, 0x0012AB34, 1234},
        {"ok\n0012ab34\n1234\n", true, 0x0012AB34, 1234},
        {"ok\n40F5849A\n02322\n", true, 0x40F5849A, 1234}, // octal after "0"
        {"ok\nFFFFFFFF\n4294967295\n", true, 0xFFFFFFFF, 0xFFFFFFFF},
        {"ok\r\n0012AB34\r\n1234\r\n", true, 0x0012AB34, 1234},
        {"ok\n0012AB34\n", true, 0x0012AB34, 77}, // no build line: build unchanged
        {"ok\n", true, 77, 77},
        // Garbled numbers fail instead of handing serial 0 or a wrong build to a recovery.
        {"ok\nzz\n1234\n", false, 77, 77},
        {"ok\n0012AB34\nabc\n", false, 77, 77},
        {"ok\n0012AB34G\n1234\n", false, 77, 77},
        {"ok\n100000000\n1234\n", false, 77, 77},
        {"ok\n0012AB34\n-1\n", false, 77, 77},
        {"ok\n0012AB34\n0x\n", false, 77, 77},
    };
    for (const auto& c : cases) {
        // Both outputs stay 77 on every failure, even when the serial alone parsed. A missing
        // build line sets serial and leaves build untouched.
        uint32_t serial = 77, build = 77;
        EXPECT_EQ(UpdateServerRequest::ParseGetRecoveryInfo(reply(c.body), &serial, &build), c.ok)
            << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
    LogCapture log(DEBUG_ServerComm);
    uint32_t serial = 0, build = 0;
    UpdateServerRequest::ParseGetRecoveryInfo(reply("ok\n0012AB34\n0x4D2\n"), &serial, &build);
    // One line holds the three tokens as they appear in the reply, so "0x4D2" is logged, not 1234.
    EXPECT_EQ(log.text(), "GetRecoveryInfo [ok][0012AB34][0x4D2]\n");
}

// A token needs three dot-separated parts of at least two characters each. Everything after the
// second dot counts as the third part, so a fourth part is kept. On failure the old token remains.
TEST(ServerReplies, DeviceTokenNeedsThreePartsOfTwoOrMore) {
    const struct {
        std::string body;
        bool ok;
        std::string token;
    } cases[] = {
        {"ok\naaa.bbb.ccc\n", true, "aaa.bbb.ccc"},
        {"ok\naa.bb.cc\r\n", true, "aa.bb.cc"},
        {"ok\r\n\r\naa.bb.cc\r\n", true, "aa.bb.cc"},
        {"ok\naa.bb.cc.dd\n", true, "aa.bb.cc.dd"}, // the rest of the line is the third part
        {"ok\na.bbb.ccc\n", false, "old"},
        {"ok\naaa.b.ccc\n", false, "old"},
        {"ok\naaa.bbb.c\n", false, "old"},
        {"ok\naaa.bbb\n", false, "old"},
        {"ok\naaabbbccc\n", false, "old"},
        {"ok\nab\n", false, "old"}, // too short to be a token
        {"ok\n", false, "old"},     // "ok" without a token
    };
    for (const auto& c : cases) {
        std::string token = "old";
        EXPECT_EQ(UpdateServerRequest::ParseGetDeviceJWT(reply(c.body), token), c.ok) << c.body;
        EXPECT_EQ(token, c.token) << c.body;
    }
}

// Only the count is checked: exactly three parts come back, even empty or non-numeric ones, and
// any other count gives an empty vector.
TEST(VersionOrder, SplitNeedsExactlyThreeParts) {
    const struct {
        const char* text;
        std::vector<std::string> parts;
    } cases[] = {
        {"2.10.4", {"2", "10", "4"}},
        {"2.10", {}},
        {"2.10.4.1", {}},
        {"", {}},
        {"..", {"", "", ""}},
        {"a.b.c", {"a", "b", "c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateServerRequest::SplitVorlixaneVersion(c.text), c.parts) << c.text;
}

// The result is true only when the first version is strictly newer, compared part by part as
// numbers, so "2.10.0" beats "2.9.12". A version that is not three numbers of at most 255 makes
// the result false both ways.
TEST(VersionOrder, PairwiseComparison) {
    const struct {
        const char* a;
        const char* b;
        bool greater;
    } cases[] = {
        {"2.10.4", "2.10.3", true},  {"2.10.3", "2.10.4", false},
        {"2.10.4", "2.10.4", false}, {"3.0.0", "2.255.255", true},
        {"2.10.0", "2.9.12", true},  {"10.0.0", "9.0.0", true},
        {"2.10", "2.9.0", false},    {"2.9.0", "2.10", false},
        {"2.x.0", "1.0.0", false},   {"", "", false},
        {"2.256.0", "2.1.0", false}, // not a version word
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateServerRequest::_sortVersion({"a", c.a}, {"b", c.b}), c.greater)
            << c.a << " > " << c.b;

    LogCapture log(DEBUG_ServerComm);
    UpdateServerRequest::_sortVersion({"a", "2.x.0"}, {"b", "1.0.0"});
    UpdateServerRequest::_sortVersion({"a", "2.10"}, {"b", "2.11"}); // neither: no line
    // The non-numeric part logs a line, while a wrong part count is rejected silently. The single
    // newline at the very end proves the log holds one line.
    EXPECT_EQ(log.text().rfind("_sortVersion: Exception converting version: ", 0), 0u)
        << log.text();
    EXPECT_EQ(log.text().find("\n"), log.text().size() - 1) << log.text();
}

// Parseable versions come first, newest first. Equal versions and all unparseable entries follow
// in key order, so "1" comes before "5" for the two 1.0.0 entries, and "2" before "4".
TEST(VersionOrder, SortsNewestFirstAndKeepsTheRestInKeyOrder) {
    using V = std::vector<UpdateServerRequest::BuildEntry>;
    EXPECT_EQ(UpdateServerRequest::SortBuildsByVersion(
                  {{"1200", "2.10.3"}, {"1201", "2.10.4"}, {"1100", "2.9.12"}}),
              (V{{"1201", "2.10.4"}, {"1200", "2.10.3"}, {"1100", "2.9.12"}}));
    EXPECT_EQ(UpdateServerRequest::SortBuildsByVersion(
                  {{"1", "1.0.0"}, {"2", ""}, {"3", "3.0.0"}, {"4", "beta"}, {"5", "1.0.0"}}),
              (V{{"3", "3.0.0"}, {"1", "1.0.0"}, {"5", "1.0.0"}, {"2", ""}, {"4", "beta"}}));
    EXPECT_TRUE(UpdateServerRequest::SortBuildsByVersion({}).empty());
}

TEST(VersionOrder, ManyIncomparableVersionsStayInBounds) {
    // Enough entries for the sort's insertion passes to run unguarded: an ordering that is not
    // strict weak would walk off the vector (caught by the sanitizer builds).
    Map builds;
    // Every third key is "n/a", 100 of the 300, which leaves 200 comparable entries.
    for (int i = 0; i < 300; ++i) {
        char key[8];
        // Four zero-padded digits make key order match numeric order, which the check on the "n/a"
        // tail relies on.
        std::snprintf(key, sizeof key, "%04d", i);
        builds[key] =
            i % 3 == 0 ? "n/a" : std::to_string(i % 7) + "." + std::to_string(i % 5) + ".0";
    }
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    ASSERT_EQ(sorted.size(), builds.size());
    size_t comparable = 0;
    while (comparable < sorted.size() && sorted[comparable].second != "n/a")
        ++comparable;
    EXPECT_EQ(comparable, 200u);
    // Newest first, by the numbers the versions were made from.
    auto numbers = [](const std::string& version) {
        // A part that sscanf cannot read stays -1.
        int major = -1, minor = -1, patch = -1;
        std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch);
        return std::make_tuple(major, minor, patch);
    };
    for (size_t i = 1; i < comparable; ++i)
        EXPECT_GE(numbers(sorted[i - 1].second), numbers(sorted[i].second))
            << sorted[i - 1].second << " before " << sorted[i].second;
    // 6.4.0 is the largest version made: i = 34 gives 34 % 7 = 6 and 34 % 5 = 4, and 34 is not a
    // multiple of 3. In the same way, i = 35 is the smallest i > 0 giving 0.0.0.
    EXPECT_EQ(sorted.front().second, "6.4.0");
    EXPECT_EQ(sorted[comparable - 1].second, "0.0.0");
    for (size_t i = comparable; i < sorted.size(); ++i) {
        EXPECT_EQ(sorted[i].second, "n/a");
        if (i > comparable) {
            EXPECT_LT(sorted[i - 1].first, sorted[i].first);
        }
    }
}

} // namespace

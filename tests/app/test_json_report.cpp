// The JSON document of --json with texts from outside, whatever their bytes, and the build
// list's numbers and versions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/JsonReport.h"

namespace {

using nlohmann::json;

// Texts that are UTF-8 come back as they were, control characters, quotes and zero bytes
// included; bytes that are not UTF-8 are replaced, and the document parses all the same.
TEST(JsonReport, AnyTextKeepsTheDocumentParseable) {
    const struct {
        const char* name;
        std::string text;
        std::string back; // "" : as it was
    } cases[] = {
        {"escape sequences", "ey\x1b]0;t\x07.a\"b\\\\c.\x1b[2J", ""},
        {"zero byte and line feed", std::string("a\0b\nc", 5), ""},
        {"UTF-8", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", ""},
        {"not UTF-8", "Z\xfcrich \xc0\xaf \xed\xa0\x80", "Z\xef\xbf\xbdrich \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonReport report;
        report.jwt(0x40F5849A, c.text);
        report.builds("store", 0x40F5849A, {{c.text, c.text}}, true);
        const json doc = json::parse(report.document(1, {c.text}));
        const json& token = doc.at("jwt").at("token");
        if (c.back.empty()) {
            EXPECT_EQ(token, c.text);
            EXPECT_EQ(doc.at("errors").at(0), c.text);
            EXPECT_EQ(doc.at("builds").at("list").at(0).at("name"), c.text);
        } else {
            EXPECT_EQ(token.get<std::string>().rfind(c.back, 0), 0u) << token;
        }
    }
}

TEST(JsonReport, BuildNumbersAndVersionsAsAScriptReadsThem) {
    JsonReport report;
    report.builds("server", 0x0000BEEF,
                  {{"1300", "2.11.0"},
                   {"0012", "2.10.300"},
                   {"4294967296", "2.10"},
                   {"12a", "x.y.z"},
                   {"", ""}},
                  true);
    const json doc = json::parse(report.document(0, {}));
    const auto version = [](const char* text, json major, json minor, json patch) {
        return json{{"text", text}, {"major", major}, {"minor", minor}, {"patch", patch}};
    };
    EXPECT_EQ(
        doc.at("builds"),
        (json{{"ok", true},
              {"source", "server"},
              {"serial", "0000BEEF"},
              {"list",
               {{{"build", 1300}, {"name", "1300"}, {"version", version("2.11.0", 2, 11, 0)}},
                // The console's order: versions the version order cannot place (not three
                // numbers up to 255) follow, in name order.
                {{"build", nullptr}, {"name", ""}, {"version", nullptr}},
                {{"build", 12}, {"name", "0012"}, {"version", version("2.10.300", 2, 10, 300)}},
                {{"build", nullptr},
                 {"name", "12a"},
                 {"version", version("x.y.z", nullptr, nullptr, nullptr)}},
                {{"build", nullptr},
                 {"name", "4294967296"},
                 {"version", version("2.10", nullptr, nullptr, nullptr)}}}}}));
    EXPECT_EQ(doc.at("status"), 0);
    EXPECT_EQ(doc.at("format"), JsonReport::kFormat);
}

} // namespace

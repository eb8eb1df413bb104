/*
 * Tests command-line parsing. _get_params fills a Parameters from argv, reports each refused
 * option on standard error through a CLI_Display, and returns 1 if any option was refused. Parsing
 * stops at help or version. Other tests cover the number converters _get_hex_arg and _get_int_arg,
 * the command bit set CommandsClass, and the option tables g_rgOptions, g_rgLongOptions and
 * g_rgLaterOptions. parse runs one command line, and run_cases compares the result code, the
 * standard error text, and a check of the parsed fields for each row. -X changes Log's
 * process-wide mask, so the helpers clear that mask around each parse.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/CLI_Display.h"
#include "app/Log.h"
#include "app/Parameters.h"
#include "capture.h"

namespace {

// The outcome of one parse: the return code, the filled Parameters, and everything written to
// standard error.
struct Parsed {
    int result;
    Parameters params;
    std::string errors;
};

// Parses one command line in this process, with the messages captured.
Parsed parse(std::vector<std::string> args) {
    // -X activates Log packages process-wide. Clearing the mask before and after keeps one row
    // from changing later rows and other tests.
    Log::DeactivatePackage(0xFFFFFFFF);
    // argv[0] is a program path. Its last component becomes program_name.
    args.insert(args.begin(), "/opt/tools/Updater");
    std::vector<char*> argv;
    // The pointers aim into args, which outlives the call. argc counts the arguments but not the
    // closing nullptr.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    CLI_Display display;
    Parsed parsed;
    Capture err(STDERR_FILENO, Capture::File);
    parsed.result =
        _get_params(display, static_cast<int>(args.size()), argv.data(), &parsed.params);
    parsed.errors = err.Take();
    Log::DeactivatePackage(0xFFFFFFFF);
    return parsed;
}

TEST(HexAndIntArgs, Conversions) {
    struct Case {
        const char* text;
        bool hex;
        uint32_t value;
        bool end_set;
    } cases[] = {
        {"40F5849A", true, 0x40F5849A, true},
        {"40f5849a", true, 0x40F5849A, true},
        {"deadBEEF", true, 0xDEADBEEF, true},
        {"140F5849A", true, 0x40F5849A, true}, // wider than 32 bits: the low 32 bits
        {"", true, 0, true},
        {"40F5849G", true, 0, false},
        {"0x12", true, 0, false}, // the prefix is the caller's business
        {" 12", true, 0, false},
        {"99", true, 0x99, true},
        {"1234", false, 1234, true},
        {"4294967295", false, 4294967295u, true},
        {"4294967296", false, 0, true}, // kept modulo 2^32
        {"12a", false, 0, false},
        {"-1", false, 0, false},
        {"+1", false, 0, false},
        {"", false, 0, true},
    };
    for (const Case& c : cases) {
        // end starts at a sentinel so the test can tell whether the converter wrote it. On success
        // end points at the text's terminating zero. On refused text it is left alone and the
        // value is 0.
        char sentinel = 0;
        char* end = &sentinel;
        uint32_t v = c.hex ? _get_hex_arg(c.text, &end) : _get_int_arg(c.text, &end);
        EXPECT_EQ(v, c.value) << c.text;
        if (c.end_set)
            EXPECT_EQ(end, c.text + strlen(c.text)) << c.text;
        else
            EXPECT_EQ(end, &sentinel) << c.text;
        // With a null end pointer the result is 0 for every row, valid text included.
        EXPECT_EQ(c.hex ? _get_hex_arg(c.text, nullptr) : _get_int_arg(c.text, nullptr), 0u)
            << c.text;
    }
}

TEST(GetParams, DefaultsWhenNothingIsGiven) {
    Parsed p = parse({});
    EXPECT_EQ(p.result, 0);
    const Parameters& q = p.params;
    EXPECT_EQ(q.commands.Word(), 0u);
    EXPECT_EQ(q.serial_number, 0u);
    EXPECT_EQ(q.router_serial_number, 0u);
    // 1 is the same value "-t USB" yields.
    EXPECT_EQ(q.transport, 1);
    EXPECT_FALSE(q.transport_given);
    EXPECT_EQ(q.baud_rate, 115200u);
    EXPECT_EQ(q.module_address, 0);
    EXPECT_EQ(q.build, "");
    // The default URL is plain http on UPDATER_DEFAULT_HOST.
    EXPECT_EQ(q.server_url, std::string("http://") + UPDATER_DEFAULT_HOST + "/cgi/u");
    // program_name is the last component of "/opt/tools/Updater".
    EXPECT_EQ(q.program_name, "Updater");
    EXPECT_FALSE(q.home_directory.empty());
    EXPECT_EQ(q.log_file, "Updater.log");
    EXPECT_FALSE(q.override_model_check);
    EXPECT_TRUE(q.uei_bytes_load);
    EXPECT_FALSE(q.debug_mask_given);
    EXPECT_FALSE(q.help_requested);
}

using Check = std::function<void(const Parameters&)>;

struct LineCase {
    std::vector<std::string> args;
    int result;
    Check check;
    // An empty errors string means the line must write nothing to standard error.
    std::string errors = "";
};

// Each row is traced with its joined arguments, so a failure shows which command line caused it.
void run_cases(const std::vector<LineCase>& cases) {
    for (const LineCase& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.errors, c.errors);
        c.check(p.params);
    }
}

Check serial(uint32_t expected) {
    return [=](const Parameters& p) { EXPECT_EQ(p.serial_number, expected); };
}

TEST(GetParams, SerialNumbers) {
    // The expected text is built from the same format with the argument as it is shown. For "0x"
    // the shown part is empty, because the prefix is removed first.
    const char* invalid = "Invalid serial number obtained from argument [%s]\n";
    auto refused = [&](const char* shown) {
        char text[128];
        snprintf(text, sizeof text, invalid, shown);
        return std::string(text);
    };
    run_cases({
        {{"-d", "0x40F5849A"}, 0, serial(0x40F5849A)},
        {{"-d", "0X40F5849A"}, 0, serial(0x40F5849A)},
        {{"-d", "40f5849a"}, 0, serial(0x40F5849A)},
        {{"-d=40F5849A"}, 0, serial(0x40F5849A)},
        {{"-d", "1", "-d", "2"}, 0, serial(2)}, // a later value replaces an earlier one
        {{"-d", "40F5849G"}, 1, serial(0), refused("40F5849G")},
        {{"-d", "0"}, 1, serial(0), refused("0")},
        {{"-d", "0x"}, 1, serial(0), refused("")},
        {{"-d="}, 1, serial(0), refused("")},
        {{"-d", "100000000"}, 1, serial(0), refused("100000000")},
        {{"-r", "0xD272031D"},
         0,
         [](const Parameters& p) { EXPECT_EQ(p.router_serial_number, 0xD272031Du); }},
        {{"-r", "0xZZ"},
         1,
         [](const Parameters&) {},
         "Invalid router serial number obtained from argument [ZZ]\n"},
        // A missing argument drops the option; the next argument is examined in turn.
        {{"-d", "-U"},
         0,
         [](const Parameters& p) {
             // "-U" is not taken as the argument of -d: the serial stays 0 and -U sets its
             // command.
             EXPECT_EQ(p.serial_number, 0u);
             EXPECT_EQ(p.commands.Word(), uint32_t(CMD_UPDATE));
         }},
        {{"-d"}, 0, serial(0)},
        {{"-d40F5849A"}, 0, serial(0)}, // glued text: not an option
    });
}

TEST(GetParams, TransportBuildBaudAndSwitches) {
    // Rows that refuse a transport still mark it as given, with the value 0.
    auto transport = [](int32_t t, bool given = true) -> Check {
        return [=](const Parameters& p) {
            EXPECT_EQ(p.transport, t);
            EXPECT_EQ(p.transport_given, given);
        };
    };
    const std::string bad_transport =
        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER\n";
    auto refused = [&](const std::string& arg) {
        std::string t = bad_transport;
        return t.replace(t.find("%s"), 2, arg);
    };
    // Names match exactly and case-sensitively: USB is 1, TCP and TCPIP are 2, RECOVER is 255.
    // Build and baud text that does not convert is not refused. It becomes "0" and 0. -m is true
    // for "1" and "trueish" and false for "0", "tru" and "yes".
    run_cases({
        {{"-t", "USB"}, 0, transport(1)},
        {{"-t", "TCP"}, 0, transport(2)},
        {{"-t", "TCPIP"}, 0, transport(2)},
        {{"-t", "RECOVER"}, 0, transport(255)},
        {{"-t", "RECOVE"}, 1, transport(0), refused("RECOVE")},
        {{"-t", "usb"}, 1, transport(0), refused("usb")},
        {{"-t="}, 1, transport(0), refused("")},
        {{"-b", "99528558"}, 0, [](const Parameters& p) { EXPECT_EQ(p.build, "99528558"); }},
        {{"-b", "12x"}, 0, [](const Parameters& p) { EXPECT_EQ(p.build, "0"); }},
        {{"-o", "9600"}, 0, [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 9600u); }},
        {{"-o", "fast"}, 0, [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 0u); }},
        {{"-m", "1"}, 0, [](const Parameters& p) { EXPECT_TRUE(p.uei_bytes_load); }},
        {{"-m", "trueish"}, 0, [](const Parameters& p) { EXPECT_TRUE(p.uei_bytes_load); }},
        {{"-m", "0"}, 0, [](const Parameters& p) { EXPECT_FALSE(p.uei_bytes_load); }},
        {{"-m", "tru"}, 0, [](const Parameters& p) { EXPECT_FALSE(p.uei_bytes_load); }},
        {{"-m", "yes"}, 0, [](const Parameters& p) { EXPECT_FALSE(p.uei_bytes_load); }},
        {{"-i", "/srv/store", "-f", "a.bird", "-s", "/dev/ttyS0", "-l", "note", "-k", "x.log", "-n",
          "-e"},
         0,
         [](const Parameters& p) {
             // All the options in this row take plain text and keep it as given. -n and -e take no
             // argument.
             EXPECT_EQ(p.store_directory, "/srv/store");
             EXPECT_EQ(p.bird_file, "a.bird");
             EXPECT_EQ(p.serial_port, "/dev/ttyS0");
             EXPECT_EQ(p.log_message, "note");
             EXPECT_EQ(p.log_file, "x.log");
             EXPECT_TRUE(p.n_switch);
             EXPECT_TRUE(p.echo_bytes);
         }},
        {{"-f", ""}, 0, [](const Parameters& p) { EXPECT_EQ(p.bird_file, ""); }},
    });
}

TEST(GetParams, MatchingAndAbbreviations) {
    // Checks both the command bits and the override flag, which defaults to off.
    auto commands = [](uint32_t bits, bool override = false) -> Check {
        return [=](const Parameters& p) {
            EXPECT_EQ(p.commands.Word(), bits);
            EXPECT_EQ(p.override_model_check, override);
        };
    };
    // Any prefix of an option's text matches if it reaches one option only. Longer text, a
    // different case, a different hyphen count, or a "=" on an option without an argument leaves
    // the argument unmatched and silently ignored. Stray words such as "stray" are skipped. -Z
    // needs a following argument to count. -Y, by contrast, is reported and refuses the line,
    // while the other options still take effect.
    run_cases({
        {{"-O"}, 0, commands(0, true)},
        {{"-OV"}, 0, commands(0, true)},
        {{"-OVERRIDE"}, 0, commands(0, true)},
        {{"-OVERRIDEX"}, 0, commands(0)},
        {{"-override"}, 0, commands(0)},  // case-sensitive
        {{"--OVERRIDE"}, 0, commands(0)}, // the hyphens must match too
        {{"-O=1"}, 0, commands(0)},       // "=" argument to an option without one
        {{"-DU"}, 0, commands(0)},        // no clumping
        {{"-", "--", "---help"}, 0, commands(0)},
        {{"--he"},
         0,
         [](const Parameters& p) {
             // "--he" reaches only --help, which sets both the flag and the CMD_HELP bit.
             EXPECT_TRUE(p.help_requested);
             EXPECT_EQ(p.commands.Word(), uint32_t(CMD_HELP));
         }},
        {{"--h"}, 0, commands(0)},  // help, http and https: ambiguous
        {{"--ht"}, 0, commands(0)}, // http and https: ambiguous
        {{"-G", "stray", "-U", "-L", "-J", "-B", "-D", "-I", "-C", "-N", "-Z", "x"},
         0,
         commands(CMD_GET_BUILD | CMD_UPDATE | CMD_LIST_LOCAL_BUILDS | CMD_GET_JWT |
                  CMD_LIST_BUILDS | CMD_DISCOVER | CMD_VIEW_INFO | CMD_CHECK_BIRDFILE |
                  CMD_FINGERPRINT | CMD_OPTION_Z)},
        {{"-Z"}, 0, commands(0)}, // its argument is required even though it is ignored
        {{"-Y", "-D"}, 1, commands(CMD_DISCOVER), "Unhandled command: [-Y]\n"},
        // Every refused option is reported, not only the first.
        {{"-d", "0", "-t", "x", "-Y"},
         1,
         commands(0),
         "Invalid serial number obtained from argument [0]\nInvalid transport type:[x]\nMust be "
         "one of the following: USB, TCPIP, RECOVER\nUnhandled command: [-Y]\n"},
    });
}

TEST(GetParams, HelpEndsParsing) {
    run_cases({
        {{"-h", "-X", "1", "-d", "0"},
         0,
         [](const Parameters& p) {
             // Parsing stops at -h, so the later -X is never applied and "-d 0" is never refused.
             EXPECT_TRUE(p.help_requested);
             EXPECT_FALSE(p.debug_mask_given);
         }},
        {{"-X", "1", "-H"},
         0,
         [](const Parameters& p) {
             // -X comes before -H, so it is applied before parsing stops.
             EXPECT_TRUE(p.help_requested);
             EXPECT_TRUE(p.debug_mask_given);
         }},
        // Help accepts the line at once, also after a refused option and before the URL check.
        {{"-d", "0", "--http", "--https", "--help"},
         0,
         [](const Parameters& p) { EXPECT_TRUE(p.help_requested); },
         "Invalid serial number obtained from argument [0]\n"},
    });
}

// --json and --version follow the table's rules, abbreviations included, and change nothing
// that an option or abbreviation of the table did: "--h" and "--ht" stay ambiguous.
TEST(GetParams, LongOptionsBesideTheTable) {
    // Checks the JSON flag, that version was not requested, and the command bits.
    auto json = [](bool on, uint32_t bits = 0) -> Check {
        return [=](const Parameters& p) {
            EXPECT_EQ(p.json, on);
            EXPECT_FALSE(p.version_requested);
            EXPECT_EQ(p.commands.Word(), bits);
        };
    };
    auto version = [](const Parameters& p) {
        EXPECT_TRUE(p.version_requested);
        EXPECT_FALSE(p.help_requested);
        EXPECT_FALSE(p.json) << "nothing after --version is parsed";
    };
    run_cases({
        {{"--json", "-D"}, 0, json(true, CMD_DISCOVER)},
        {{"-D", "--j"}, 0, json(true, CMD_DISCOVER)},
        {{"--jso"}, 0, json(true)},
        {{"--json=1"}, 0, json(false)}, // no argument to take
        {{"-json"}, 0, json(false)},    // the hyphens must match
        {{"--jsonx"}, 0, json(false)},
        {{"--h"}, 0, json(false)},  // help, http and https: still ambiguous
        {{"--ht"}, 0, json(false)}, // http and https: still ambiguous
        {{"--he", "--json"},
         0,
         [](const Parameters& p) {
             // --he stops parsing, so the --json after it is not seen.
             EXPECT_TRUE(p.help_requested);
             EXPECT_FALSE(p.json);
         }},
        {{"--http", "--json"},
         0,
         [](const Parameters& p) {
             // --json leaves the URL that --http chose, the default host over plain http.
             EXPECT_TRUE(p.json);
             EXPECT_EQ(p.server_url, std::string("http://") + UPDATER_DEFAULT_HOST + "/cgi/u");
         }},
        {{"--version"}, 0, version},
        {{"--v", "--json"}, 0, version},
        // Like help, it takes the line as it stands: after a refused option too.
        {{"-d", "0", "--versio", "-t", "x"},
         0,
         version,
         "Invalid serial number obtained from argument [0]\n"},
        {{"-h", "--version"},
         0,
         [](const Parameters& p) {
             // Whichever of help and version comes first ends the line. Here -h wins.
             EXPECT_TRUE(p.help_requested);
             EXPECT_FALSE(p.version_requested);
         }},
    });
}

// -U of several devices: a list in -d, --all and --jobs; other commands refuse them.
TEST(GetParams, SeveralDevices) {
    // When a list is given, serial_number must equal its first entry. With no list the check
    // compares the field with itself and so always passes.
    const auto many = [](std::vector<uint32_t> serials, bool all, uint32_t jobs) -> Check {
        return [=](const Parameters& p) {
            EXPECT_EQ(p.serial_numbers, serials);
            EXPECT_EQ(p.serial_number, serials.empty() ? p.serial_number : serials.front());
            EXPECT_EQ(p.all_devices, all);
            EXPECT_EQ(p.jobs, jobs);
        };
    };
    const auto nothing = [](const Parameters&) {};
    // Duplicates in a -d list are dropped, keeping the first order. A later single -d leaves
    // serial_numbers empty. "--jo=2" shows that an abbreviation also takes a "=" argument.
    run_cases({
        {{"-U", "-d", "40F5849A,0x12345678,abc"},
         0,
         many({0x40F5849A, 0x12345678, 0xABC}, false, 0)},
        {{"-d=1,2", "-U"}, 0, many({1, 2}, false, 0)},
        {{"-U", "-d", "1,2,1"}, 0, many({1, 2}, false, 0)},      // a device named twice: once
        {{"-U", "-d", "1,2", "-d", "3"}, 0, many({}, false, 0)}, // a later -d replaces it
        {{"-U", "--all", "--jobs", "3"}, 0, many({}, true, 3)},
        {{"-U", "--a", "--jo=2"}, 0, many({}, true, 2)},
        // An abbreviation keeps the option it reached before these were added.
        {{"-U", "--j"},
         0,
         [](const Parameters& p) {
             // "--j" was a prefix of --json alone before --jobs existed, so it still selects
             // --json.
             EXPECT_TRUE(p.json);
             EXPECT_EQ(p.jobs, 0u);
         }},
        {{"-U", "-d", "1,,2"}, 1, nothing, "Invalid serial number obtained from argument [1,,2]\n"},
        {{"-U", "-d", "1,0"}, 1, nothing, "Invalid serial number obtained from argument [1,0]\n"},
        {{"-U", "-d", "1,"}, 1, nothing, "Invalid serial number obtained from argument [1,]\n"},
        // Other commands refuse a list as they always did.
        {{"-B", "-d", "1,2"}, 1, nothing, "Invalid serial number obtained from argument [1,2]\n"},
        {{"-D", "--all"}, 1, nothing, "--all and --jobs go with -U only\n"},
        {{"-U", "--all", "-d", "1"},
         1,
         nothing,
         "Name the devices either with -d or with --all, not with both\n"},
        {{"-U", "--jobs", "0"},
         1,
         nothing,
         "Invalid number of jobs [0]: must be a number from 1 on\n"},
        {{"-U", "--jobs", "x"},
         1,
         nothing,
         "Invalid number of jobs [x]: must be a number from 1 on\n"},
        {{"-U", "-t", "RECOVER", "-d", "1,2"},
         1,
         nothing,
         "-t RECOVER updates one device at a time, through its serial port\n"},
    });
}

TEST(GetParams, ServerUrls) {
    const std::string http = std::string("http://") + UPDATER_DEFAULT_HOST + "/cgi/u";
    const std::string https = std::string("https://") + UPDATER_DEFAULT_HOST + "/cgi/u";
    // Naming the server twice, by any mix of these options or the same option repeated, refuses
    // the line. The later choice is still kept in server_url.
    const std::string multiple = "Multiple update server URLs specified. Choose one of: "
                                 "--https, --http, or -U <host:port>.\n";
    auto url = [](const std::string& u) -> Check {
        return [=](const Parameters& p) { EXPECT_EQ(p.server_url, u); };
    };
    run_cases({
        {{"--https"}, 0, url(https)},
        {{"--http"}, 0, url(http)},
        {{"-u", "http://127.0.0.1:1/cgi/u"}, 0, url("http://127.0.0.1:1/cgi/u")},
        {{"-u=x=y"}, 0, url("x=y")},
        {{"--http", "--https"}, 1, url(https), multiple},
        {{"-u", "a", "-u", "b"}, 1, url("b"), multiple},
        {{"--https", "--https"}, 1, url(https), multiple},
    });
}

// Builds argv by hand instead of calling parse, because parse clears Log's mask before returning
// and this test must read that mask afterwards.
TEST(GetParams, DebugMask) {
    struct Case {
        std::vector<std::string> args;
        uint32_t active; // packages switched on afterwards
        std::string errors;
    } cases[] = {
        {{"-X", "0x400"}, 0x400, ""},
        {{"-X", "0X10001"}, 0x10001, ""},
        {{"-X", "1024"}, 1024, ""},
        {{"-X=0x1", "-X", "2"}, 3, ""}, // packages accumulate
        {{"-X", "12abc"}, 0, "Invalid format for \"-X\" parameter, unprocessed characters [abc]\n"},
        {{"-X", "0x1g"}, 0, "Invalid format for \"-X\" parameter, unprocessed characters [g]\n"},
    };
    for (const Case& c : cases) {
        // The mask is cleared so each row's expected mask reflects that row's -X options alone.
        Log::DeactivatePackage(0xFFFFFFFF);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "Updater");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        CLI_Display display;
        Parameters params;
        Capture err(STDERR_FILENO, Capture::File);
        int result = _get_params(display, static_cast<int>(argv.size()), argv.data(), &params);
        EXPECT_EQ(err.Take(), c.errors) << c.args[1];
        EXPECT_EQ(result, 0) << c.args[1]; // a bad mask does not refuse the line
        EXPECT_TRUE(params.debug_mask_given);
        // Masks are read as hex after 0x or 0X, and as decimal otherwise. Several -X options OR
        // together: 1 and 2 give 3. A row with unconverted characters is reported, activates
        // nothing, and still counts as given.
        EXPECT_EQ(Log::package_bitmask, c.active) << c.args[1];
    }
    // Leaves the process-wide mask cleared for later tests.
    Log::DeactivatePackage(0xFFFFFFFF);
}

// Both '/' and '\' separate components. A path ending in a separator yields an empty name.
TEST(GetParams, ProgramNameIsTheLastPathComponent) {
    struct Case {
        std::string path;
        std::string name;
    } cases[] = {
        {"Updater", "Updater"},
        {"./bin/Updater", "Updater"},
        {"C:\\tools\\Updater.exe", "Updater.exe"},
        {"/mixed\\sep/Up", "Up"},
        {"dir/", ""},
    };
    for (Case& c : cases) {
        // argv holds writable pointers into each row's string. argc is 1, so no options are
        // parsed.
        char* argv[] = {c.path.data(), nullptr};
        CLI_Display display;
        Parameters params;
        EXPECT_EQ(_get_params(display, 1, argv, &params), 0);
        EXPECT_EQ(params.program_name, c.name) << c.path;
    }
}

TEST(Commands, SetAndIsSet) {
    CommandsClass c;
    EXPECT_FALSE(c.IsSet(CMD_ALL));
    c.Set(CMD_GET_BUILD);
    c.Set(CMD_UPDATE);
    EXPECT_TRUE(c.IsSet(CMD_UPDATE));
    // IsSet is true when any bit of its argument is set. It is false for CMD_ALL on an empty set.
    EXPECT_TRUE(c.IsSet(CMD_DISCOVER | CMD_GET_BUILD)); // any bit of the argument
    EXPECT_FALSE(c.IsSet(CMD_DISCOVER | CMD_HELP));
    EXPECT_EQ(c.Word(), uint32_t(CMD_GET_BUILD | CMD_UPDATE));
}

// The table ends with an OPT_END entry whose text is nullptr. The pairwise loop checks that no two
// of the 32 texts are equal.
TEST(OptionTable, ThirtyTwoEntriesAndAnEndMarker) {
    size_t n = 0;
    while (g_rgOptions[n].id != OPT_END)
        ++n;
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(g_rgOptions[32].text, nullptr);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            EXPECT_STRNE(g_rgOptions[i].text, g_rgOptions[j].text);
}

// Every option the table has, and every abbreviation of it, selects what it did before the
// long options were added beside it: none of them begins as an option of the table does, past
// the hyphens.
TEST(OptionTable, LongOptionsBesideItReachNoneOfItsOptions) {
    // Each long option starts with "--". For each table option that also starts with "--", the
    // third character must differ. Any abbreviation of three or more characters can then reach
    // only one side. Single-hyphen table options cannot match text that starts with "--" and are
    // skipped.
    for (const OptionEntry* added = g_rgLongOptions; added->id != OPT_END; ++added) {
        const std::string text = added->text;
        ASSERT_EQ(text.rfind("--", 0), 0u) << text;
        for (const OptionEntry* e = g_rgOptions; e->id != OPT_END; ++e) {
            const std::string old = e->text;
            if (old.rfind("--", 0) != 0) continue;
            EXPECT_NE(old[2], text[2]) << text << " and " << old << " share an abbreviation";
        }
    }
}

// The options added later reach none of the earlier ones either: an abbreviation that reached
// an earlier option still does.
TEST(OptionTable, LaterOptionsTakeNoAbbreviationOfEarlierOnes) {
    for (const OptionEntry* added = g_rgLaterOptions; added->id != OPT_END; ++added) {
        const std::string text = added->text;
        ASSERT_EQ(text.rfind("--", 0), 0u) << text;
        // Abbreviations run from three characters up to the full text. Each is given after -U,
        // with "1" as the argument that --jobs needs.
        for (size_t n = 3; n <= text.size(); ++n) {
            const std::string abbreviation = text.substr(0, n);
            const Parsed p = parse({"-U", abbreviation, "1"});
            // If the abbreviation is also a prefix of an earlier long option, the earlier option
            // or an ambiguity wins, so neither --all nor --jobs may take effect. For example,
            // "--j" prefixes "--json" and must leave jobs at 0, while "--jo" sets jobs to 1.
            const bool earlier_reach = std::string("--json").rfind(abbreviation, 0) == 0 ||
                                       std::string("--version").rfind(abbreviation, 0) == 0 ||
                                       std::string("--help").rfind(abbreviation, 0) == 0 ||
                                       std::string("--http").rfind(abbreviation, 0) == 0;
            SCOPED_TRACE(abbreviation);
            EXPECT_EQ(p.params.all_devices || p.params.jobs != 0, !earlier_reach);
        }
    }
}

} // namespace

/*
 * Turns the command line into a Parameters value. Each argument that starts with a hyphen is
 * looked up in three option tables, by its exact text or by an unambiguous abbreviation. Its value
 * comes either after "=" or from the next argument. Options are stored as they are met, so a
 * repeated option keeps its last value. Errors go to the display and into the result without
 * stopping the loop; help and version alone return at once. After the loop the options that choose
 * several devices are checked against the command, and the arguments are logged with the
 * non-option ones last.
 */
#include "app/Parameters.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "aDirectory.h"
#include "app/CLI_Display.h"
#include "app/Log.h"

#ifndef UPDATER_DEFAULT_HOST
#error "UPDATER_DEFAULT_HOST must name the default update server host[:port]"
#endif

// Both defaults are joined with the host macro at compile time, which the #error above requires.
// --http, --https and -u each replace server_url, and _get_params refuses more than one of them.
const char* const DEFAULT_HTTP_UPDATE_URL = "http://" UPDATER_DEFAULT_HOST "/cgi/u";
const char* const DEFAULT_HTTPS_UPDATE_URL = "https://" UPDATER_DEFAULT_HOST "/cgi/u";

// clang-format off
const OptionEntry g_rgOptions[33] = {
    {OPT_COMMAND, "-B", ARG_NONE},
    {OPT_COMMAND, "-L", ARG_NONE},
    {OPT_COMMAND, "-D", ARG_NONE},
    {OPT_COMMAND, "-G", ARG_NONE},
    {OPT_COMMAND, "-I", ARG_NONE},
    {OPT_COMMAND, "-U", ARG_NONE},
    {OPT_COMMAND, "-OVERRIDE", ARG_NONE},
    {OPT_COMMAND, "-N", ARG_NONE},
    {OPT_COMMAND, "-Y", ARG_NONE},
    {OPT_COMMAND, "-C", ARG_NONE},
    {OPT_COMMAND, "-J", ARG_NONE},
    {OPT_HELP, "-h", ARG_NONE},
    {OPT_HELP, "-H", ARG_NONE},
    {OPT_PARAMETER, "-n", ARG_NONE},
    {OPT_PARAMETER, "-X", ARG_REQUIRED},
    {OPT_PARAMETER, "-Z", ARG_REQUIRED},
    {OPT_PARAMETER, "-m", ARG_REQUIRED},
    {OPT_PARAMETER, "-i", ARG_REQUIRED},
    {OPT_PARAMETER, "-b", ARG_REQUIRED},
    {OPT_PARAMETER, "-d", ARG_REQUIRED},
    {OPT_PARAMETER, "-t", ARG_REQUIRED},
    {OPT_PARAMETER, "-f", ARG_REQUIRED},
    {OPT_PARAMETER, "-r", ARG_REQUIRED},
    {OPT_PARAMETER, "-s", ARG_REQUIRED},
    {OPT_PARAMETER, "-o", ARG_REQUIRED},
    {OPT_PARAMETER, "-e", ARG_NONE},
    {OPT_PARAMETER, "-l", ARG_REQUIRED},
    {OPT_PARAMETER, "-k", ARG_REQUIRED},
    {OPT_PARAMETER, "-u", ARG_REQUIRED},
    {OPT_HELP, "--help", ARG_NONE},
    {OPT_HTTP_URL, "--http", ARG_NONE},
    {OPT_HTTPS_URL, "--https", ARG_NONE},
    {OPT_END, nullptr, ARG_NONE},
};

// Each table ends with an OPT_END entry, where every lookup loop stops, and the declared sizes
// count that entry: g_rgOptions holds 32 options. This table is searched together with
// g_rgOptions.
const OptionEntry g_rgLongOptions[3] = {
    {OPT_JSON, "--json", ARG_NONE},
    {OPT_VERSION, "--version", ARG_NONE},
    {OPT_END, nullptr, ARG_NONE},
};

// Searched only after the two tables above, both for exact texts and for abbreviations, so "--j"
// resolves to "--json" instead of being ambiguous with "--jobs".
const OptionEntry g_rgLaterOptions[3] = {
    {OPT_ALL, "--all", ARG_NONE},
    {OPT_JOBS, "--jobs", ARG_REQUIRED},
    {OPT_END, nullptr, ARG_NONE},
};
// clang-format on

namespace {

// Size of the buffer handed to aDirectory_GetHomeDirectory; the buffer starts as an empty string.
constexpr size_t kHomeDirectorySize = 2048;

// Digits are accumulated modulo 2^32, so a longer text keeps exactly its low 32 bits.
uint32_t _get_digits_arg(const char* text, char** end, const char* digits, uint32_t base) {
    // Every failure returns 0 and leaves *end unchanged, so a caller that sets end to nullptr
    // beforehand can tell rejected text from a real 0. An empty text is accepted, gives 0 and sets
    // *end to its terminator.
    if (text == nullptr || end == nullptr) return 0;
    uint32_t value = 0;
    const char* p = text;
    for (; *p != '\0'; ++p) {
        // Every character must appear in the digit list; a sign, a space or any other character
        // rejects the whole text.
        const char* d = strchr(digits, *p);
        if (d == nullptr) return 0;
        uint32_t digit = static_cast<uint32_t>(d - digits);
        if (digit >= base) digit -= 6; // "abcdef" follow "ABCDEF" in the digit list
        // For base 16, "1f" gives 1, then 'f' at index 21 becomes 15, so 1*16+15 = 31. The base 10
        // list has only ten digits, so the correction above never applies there.
        value = value * base + digit;
    }
    *end = const_cast<char*>(p);
    return value;
}

size_t leading_hyphens(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && text[n] == '-')
        ++n;
    return n;
}

// The tables in the order they came: an abbreviation is looked for in a later group only when
// the earlier ones have no entry for it, so that a new option never takes one from an old one.
constexpr const OptionEntry* kEarlierTables[] = {g_rgOptions, g_rgLongOptions};
constexpr const OptionEntry* kLaterTables[] = {g_rgLaterOptions};

// The one entry of the tables that the name is a proper prefix of, with the same number of
// leading hyphens; *ambiguous when there are several.
template <size_t N>
const OptionEntry* find_abbreviated(std::string_view name, size_t hyphens,
                                    const OptionEntry* const (&tables)[N], bool* ambiguous) {
    // Candidates are collected across all the given tables. A second candidate ends the search at
    // once with null and *ambiguous set, so the caller can tell several matches from none.
    const OptionEntry* found = nullptr;
    for (const OptionEntry* table : tables)
        for (const OptionEntry* e = table; e->id != OPT_END; ++e) {
            std::string_view text = e->text;
            // An entry is a candidate only if it has as many leading hyphens as the name and is
            // longer than it, so an exact text never counts here. "-OV" is a prefix of "-OVERRIDE"
            // alone, while "--h" matches "--help", "--http" and "--https" and is ambiguous.
            if (leading_hyphens(text) != hyphens || text.size() <= name.size()) continue;
            if (text.substr(0, name.size()) != name) continue;
            if (found != nullptr) {
                *ambiguous = true;
                return nullptr;
            }
            found = e;
        }
    return found;
}

// Exact match first; else the one entry that the name is a proper prefix of, with the same
// number of leading hyphens and at least one character after them. Null when none or several.
const OptionEntry* find_option(std::string_view name) {
    // Exact texts in every table win over abbreviations: "--http" is found as itself, though it is
    // also a proper prefix of "--https".
    for (const OptionEntry* table : kEarlierTables)
        for (const OptionEntry* e = table; e->id != OPT_END; ++e)
            if (name == e->text) return e;
    for (const OptionEntry* table : kLaterTables)
        for (const OptionEntry* e = table; e->id != OPT_END; ++e)
            if (name == e->text) return e;
    size_t hyphens = leading_hyphens(name);
    // A name of hyphens alone, such as "-" or "--", matches nothing instead of being tried as a
    // prefix of every option.
    if (hyphens == name.size()) return nullptr;
    bool ambiguous = false;
    const OptionEntry* found = find_abbreviated(name, hyphens, kEarlierTables, &ambiguous);
    // An ambiguity in the earlier tables ends the lookup with null. The later tables are searched
    // only when the earlier ones have no candidate at all.
    if (found != nullptr || ambiguous) return found;
    return find_abbreviated(name, hyphens, kLaterTables, &ambiguous);
}

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Strips a "0x"/"0X" prefix and reads the rest as hexadecimal; 0 for anything unusable.
uint32_t parse_serial(const char*& text, const char* discard_line) {
    // The pointer moves past the prefix through the reference, so the callers' error messages show
    // the text without it. Empty text or any non-hex character gives 0, which every caller treats
    // as invalid.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", discard_line);
        text += 2;
    }
    char* end = nullptr;
    return _get_hex_arg(text, &end);
}

// "A,B,C": each a serial number as -d takes one, none 0; a device named twice is updated once.
bool parse_serial_list(std::string_view text, std::vector<uint32_t>& serials) {
    // Each comma-separated item is copied into its own string, so parse_serial gets a terminated
    // text. An empty item, as in "A,,B" or after a trailing comma, parses as 0 and fails the whole
    // list, leaving serials partly filled.
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        std::string item(text.substr(start, comma == text.npos ? text.npos : comma - start));
        const char* digits = item.c_str();
        const uint32_t serial = parse_serial(digits, "Discarding '0x' serial number prefix\n");
        if (serial == 0) return false;
        // "1A,0x1a,2B" yields {0x1A, 0x2B}, in the order first seen.
        if (std::find(serials.begin(), serials.end(), serial) == serials.end())
            serials.push_back(serial);
        if (comma == text.npos) return true;
        start = comma + 1;
    }
}

} // namespace

// Upper- and lower-case hex digits are both accepted; failure and wrapping follow _get_digits_arg.
uint32_t _get_hex_arg(const char* text, char** end) {
    return _get_digits_arg(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, char** end) {
    return _get_digits_arg(text, end, "0123456789", 10);
}

// Always returns 0; _get_params calls it only when no earlier step failed.
int _validate_params(Parameters*) {
    return 0;
}

// Resets every field to its default value; a null pointer is accepted and left alone.
int _release_params(Parameters* params) {
    if (params != nullptr) *params = Parameters{};
    return 0;
}

int _get_params(CLI_Display& display, int argc, char** argv, Parameters* out) {
    *out = Parameters{};
    out->server_url = DEFAULT_HTTP_UPDATE_URL;
    out->log_file = "Updater.log";
    if (argc > 0 && argv[0] != nullptr) {
        std::string_view path = argv[0];
        size_t slash = path.find_last_of("/\\");
        out->program_name =
            std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    char home[kHomeDirectorySize] = "";
    aDirectory_GetHomeDirectory(home, sizeof home);
    out->home_directory = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", home);

    int result = 0;
    int url_choices = 0;
    // The arguments as the parser leaves them: options in place, the rest moved behind.
    std::vector<const char*> ordered;
    std::vector<const char*> set_aside;
    if (argc > 0) ordered.push_back(argv[0]);

    for (int i = 1; i < argc; ++i) {
        const char* current = argv[i];
        // Arguments without a leading hyphen are never parsed, only logged after the options. A
        // value taken by an option below never reaches this test, because the index moves past it.
        if (current[0] != '-') {
            set_aside.push_back(current);
            continue;
        }
        ordered.push_back(current);

        std::string_view name = current;
        const char* argument = nullptr;
        // With "=", the name ends before it and the value is the rest of the same argument:
        // "--jo=4" gives the name "--jo", which abbreviates "--jobs", and the value "4".
        size_t equals = name.find('=');
        if (equals != std::string_view::npos) {
            argument = current + equals + 1;
            name = name.substr(0, equals);
        }
        const OptionEntry* entry = find_option(name);
        // Unknown and ambiguous names are ignored without a message, though they stay in the
        // logged list.
        if (entry == nullptr) continue;
        // A value given with "=" to an option that takes none drops the whole option, so
        // "--json=1" leaves json unset.
        if (entry->arg == ARG_NONE && argument != nullptr) continue;
        if (entry->arg == ARG_REQUIRED && argument == nullptr) {
            // A value is taken from the next argument only when that argument does not start with
            // a hyphen. Otherwise the option is dropped and the next argument is parsed in its own
            // turn, so "-d -U" names no device but still selects the update command.
            if (i + 1 >= argc || argv[i + 1][0] == '-') continue;
            argument = argv[++i];
            ordered.push_back(argument);
        }

        switch (entry->id) {
        case OPT_HELP:
            out->commands.Set(CMD_HELP);
            out->help_requested = true;
            // Help and version return before the remaining arguments and the checks after the
            // loop, with 0 even if an earlier argument failed.
            return 0;
        case OPT_VERSION: // like help, the line is taken as it stands
            out->version_requested = true;
            return 0;
        case OPT_JSON:
            out->json = true;
            break;
        case OPT_ALL:
            out->all_devices = true;
            break;
        case OPT_JOBS: {
            char* end = nullptr;
            const uint32_t jobs = _get_int_arg(argument, &end);
            // end stays null when a non-digit appears, and the nine-digit cap keeps the value
            // below 2^32. "--jobs=0" and "--jobs=" both give 0 and are refused; "--jobs=12" sets
            // 12.
            if (end == nullptr || jobs == 0 || strlen(argument) > 9) {
                display.message(UpdaterDisplayInterface::ERROR,
                                "Invalid number of jobs [%s]: must be a number from 1 on",
                                argument);
                result = 1;
            } else {
                out->jobs = jobs;
            }
            break;
        }
        case OPT_HTTPS_URL:
            out->server_url = DEFAULT_HTTPS_UPDATE_URL;
            // Counted even when the same choice repeats, so "--https --https" is refused after the
            // loop.
            ++url_choices;
            break;
        case OPT_HTTP_URL:
            out->server_url = DEFAULT_HTTP_UPDATE_URL;
            ++url_choices;
            break;
        case OPT_COMMAND:
        case OPT_PARAMETER:
            // Commands and parameters are told apart by the character after the hyphen, so
            // "-OVERRIDE" lands on 'O'. Case matters, as with 'N' and 'n'.
            switch (entry->text[1]) {
            case 'B':
                out->commands.Set(CMD_LIST_BUILDS);
                break;
            case 'L':
                out->commands.Set(CMD_LIST_LOCAL_BUILDS);
                break;
            case 'D':
                out->commands.Set(CMD_DISCOVER);
                break;
            case 'G':
                out->commands.Set(CMD_GET_BUILD);
                break;
            case 'I':
                out->commands.Set(CMD_VIEW_INFO);
                break;
            case 'U':
                out->commands.Set(CMD_UPDATE);
                break;
            case 'O':
                out->override_model_check = true;
                break;
            case 'N':
                out->commands.Set(CMD_FINGERPRINT);
                break;
            case 'C':
                out->commands.Set(CMD_CHECK_BIRDFILE);
                break;
            case 'J':
                out->commands.Set(CMD_GET_JWT);
                break;
            case 'Y':
                display.message(UpdaterDisplayInterface::ERROR, "Unhandled command: [%s]",
                                entry->text);
                result = 1;
                break;
            case 'n':
                out->n_switch = true;
                break;
            case 'e':
                out->echo_bytes = true;
                break;
            case 'Z':
                out->commands.Set(CMD_OPTION_Z);
                break;
            case 'i':
                out->store_directory = argument;
                break;
            case 'f':
                out->bird_file = argument;
                break;
            case 's':
                out->serial_port = argument;
                break;
            case 'l':
                out->log_message = argument;
                break;
            case 'k':
                out->log_file = argument;
                break;
            case 'u':
                out->server_url = argument;
                ++url_choices;
                break;
            case 'm':
                // True when the value starts with '1' or with "true"; anything else, "True"
                // included, gives false.
                out->uei_bytes_load = argument[0] == '1' || starts_with(argument, "true");
                break;
            case 'b': {
                char* end = nullptr;
                // The build is kept as the decimal text of the parsed number, so "007" becomes "7"
                // and unusable text becomes "0".
                out->build = std::to_string(_get_int_arg(argument, &end));
                break;
            }
            case 'o': {
                char* end = nullptr;
                // Unusable text gives a baud rate of 0 with no message.
                out->baud_rate = _get_int_arg(argument, &end);
                break;
            }
            case 'd': {
                // Both the list and its text are cleared, so the last -d given replaces any
                // earlier one.
                out->serial_numbers.clear();
                out->serial_list.clear();
                if (strchr(argument, ',') != nullptr) {
                    // A list names several devices for -U; any other command refuses it below,
                    // as it refused every list before.
                    if (!parse_serial_list(argument, out->serial_numbers)) {
                        display.message(UpdaterDisplayInterface::ERROR,
                                        "Invalid serial number obtained from argument [%s]",
                                        argument);
                        // On a bad item the serials read before it are dropped as well, and
                        // serial_number is cleared.
                        out->serial_numbers.clear();
                        out->serial_number = 0;
                        result = 1;
                    } else {
                        out->serial_list = argument;
                        // serial_number holds the first device listed. A list that repeats one
                        // device, such as "5,0x5", leaves a single entry and so does not count as
                        // several devices after the loop, though serial_list still records it as a
                        // list.
                        out->serial_number = out->serial_numbers.front();
                    }
                    break;
                }
                const char* text = argument;
                // text is advanced past any "0x", so the error shows the digits alone.
                out->serial_number = parse_serial(text, "Discarding '0x' serial number prefix\n");
                if (out->serial_number == 0) {
                    display.message(UpdaterDisplayInterface::ERROR,
                                    "Invalid serial number obtained from argument [%s]", text);
                    result = 1;
                }
                break;
            }
            case 'r': {
                const char* text = argument;
                out->router_serial_number =
                    parse_serial(text, "Discarding '0x' router serial number prefix\n");
                if (out->router_serial_number == 0) {
                    display.message(UpdaterDisplayInterface::ERROR,
                                    "Invalid router serial number obtained from argument [%s]",
                                    text);
                    result = 1;
                }
                break;
            }
            case 't':
                out->transport_given = true;
                // Only the leading letters are compared, so "TCP", "TCPIP" and any other value
                // starting with "TCP" all select 2.
                if (strncmp(argument, "USB", 3) == 0) {
                    out->transport = 1;
                } else if (strncmp(argument, "TCP", 3) == 0) {
                    out->transport = 2;
                } else if (strncmp(argument, "RECOVER", 7) == 0) {
                    out->transport = TRANSPORT_RECOVER;
                } else {
                    display.message(UpdaterDisplayInterface::ERROR,
                                    "Invalid transport type:[%s]\nMust be one of the following: "
                                    "USB, TCPIP, RECOVER",
                                    argument);
                    out->transport = TRANSPORT_INVALID;
                    result = 1;
                }
                break;
            case 'X': {
                out->debug_mask_given = true;
                const char* digits = argument;
                // Hex needs a "0x" or "0X" prefix; without one the digits are read as decimal.
                bool hex = argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X');
                if (hex) digits += 2;
                const char* valid = hex ? "0123456789ABCDEFabcdef" : "0123456789";
                // Only the run of valid digits is parsed: "0x1Fz" stores 0x1F and reports "z", and
                // "0x" alone gives 0 with nothing left over.
                size_t length = strspn(digits, valid);
                std::string number(digits, length);
                char* end = nullptr;
                out->debug_mask =
                    hex ? _get_hex_arg(number.c_str(), &end) : _get_int_arg(number.c_str(), &end);
                // With characters left over, the mask is still stored but not activated, and
                // result is left as it was.
                if (digits[length] != '\0') {
                    display.message(UpdaterDisplayInterface::ERROR,
                                    "Invalid format for \"%s\" parameter, unprocessed "
                                    "characters [%s]",
                                    entry->text, digits + length);
                } else {
                    Log::ActivatePackage(out->debug_mask);
                }
                break;
            }
            default:
                break;
            }
            break;
        default:
            break;
        }
    }

    if (url_choices > 1) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Multiple update server URLs specified. Choose one of: --https, --http, "
                        "or -U <host:port>.");
        result = 1;
    }

    // Several devices are for -U alone; the options that choose them need it.
    const bool many = out->serial_numbers.size() > 1 || out->all_devices;
    // The checks form one chain, so only the first that applies is reported. A -d list without -U
    // gets the same message as a bad serial number.
    if (!out->serial_list.empty() && !out->commands.IsSet(CMD_UPDATE)) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid serial number obtained from argument [%s]",
                        out->serial_list.c_str());
        result = 1;
    } else if ((out->all_devices || out->jobs != 0) && !out->commands.IsSet(CMD_UPDATE)) {
        display.message(UpdaterDisplayInterface::ERROR, "--all and --jobs go with -U only");
        result = 1;
    } else if (out->all_devices && out->serial_number != 0) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Name the devices either with -d or with --all, not with both");
        result = 1;
    } else if (many && out->transport == TRANSPORT_RECOVER) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "-t RECOVER updates one device at a time, through its serial port");
        result = 1;
    }

    // Non-option arguments are logged after all the options, in the order given.
    ordered.insert(ordered.end(), set_aside.begin(), set_aside.end());
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", out->program_name.c_str());
    for (const char* arg : ordered)
        Log::log(DEBUG_APP, "\t[%s]\n", arg);

    // Validation runs only when every earlier step succeeded; otherwise 1 is returned without it.
    if (result == 0) result = _validate_params(out);
    return result;
}

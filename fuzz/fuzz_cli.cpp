// The command-line parser on any argument list: the input's zero bytes separate the arguments.
// An accepted line is written back in one canonical form ("-x=value" for every option with an
// argument, so no value is taken for an option) which must parse, silently, to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/CLI_Display.h"
#include "app/Log.h"
#include "app/Parameters.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Keeps the messages instead of printing them.
class QuietDisplay : public CLI_Display {
public:
    void info_message(const char* text) override { messages += text; }
    void error_message(const char* text) override { messages += text; }
    std::string messages;
};

struct Parsed {
    int result = 0;
    Parameters params;
    std::string messages;
};

Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "Updater");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QuietDisplay display;
    Parsed parsed;
    parsed.result =
        _get_params(display, static_cast<int>(args.size()), argv.data(), &parsed.params);
    parsed.messages = display.messages;
    Log::DeactivatePackage(0xFFFFFFFFu); // -X switches packages on for the whole process
    return parsed;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

std::vector<std::string> Canonical(const Parameters& p) {
    static const struct {
        COMMANDS bit;
        const char* option;
    } kCommands[] = {
        {CMD_LIST_BUILDS, "-B"}, {CMD_LIST_LOCAL_BUILDS, "-L"}, {CMD_DISCOVER, "-D"},
        {CMD_GET_BUILD, "-G"},   {CMD_VIEW_INFO, "-I"},         {CMD_UPDATE, "-U"},
        {CMD_FINGERPRINT, "-N"}, {CMD_CHECK_BIRDFILE, "-C"},    {CMD_GET_JWT, "-J"},
        {CMD_OPTION_Z, "-Z=z"},
    };
    std::vector<std::string> line;
    for (const auto& c : kCommands)
        if (p.commands.IsSet(c.bit)) line.push_back(c.option);
    if (p.override_model_check) line.push_back("-OVERRIDE");
    if (p.n_switch) line.push_back("-n");
    if (p.echo_bytes) line.push_back("-e");
    if (p.serial_number != 0) line.push_back("-d=" + Hex(p.serial_number));
    if (p.router_serial_number != 0) line.push_back("-r=" + Hex(p.router_serial_number));
    if (p.transport_given)
        line.push_back(p.transport == 1 ? "-t=USB" : p.transport == 2 ? "-t=TCPIP" : "-t=RECOVER");
    line.push_back("-s=" + p.serial_port);
    line.push_back("-o=" + std::to_string(p.baud_rate));
    if (!p.build.empty()) line.push_back("-b=" + p.build);
    line.push_back("-f=" + p.bird_file);
    line.push_back("-l=" + p.log_message);
    line.push_back("-i=" + p.store_directory);
    line.push_back("-k=" + p.log_file);
    line.push_back(std::string("-m=") + (p.uei_bytes_load ? "1" : "0"));
    if (p.debug_mask_given) line.push_back("-X=0x" + Hex(p.debug_mask));
    if (p.server_url != DEFAULT_HTTP_UPDATE_URL) line.push_back("-u=" + p.server_url);
    if (p.json) line.push_back("--json");
    // Last: a help or version option ends the parsing.
    if (p.help_requested) line.push_back("-h");
    if (p.version_requested) line.push_back("--version");
    return line;
}

bool Same(const Parameters& a, const Parameters& b) {
    return a.commands.Word() == b.commands.Word() && a.serial_number == b.serial_number &&
           a.router_serial_number == b.router_serial_number && a.transport == b.transport &&
           a.transport_given == b.transport_given && a.serial_port == b.serial_port &&
           a.baud_rate == b.baud_rate && a.module_address == b.module_address &&
           a.bird_file == b.bird_file && a.log_message == b.log_message && a.build == b.build &&
           a.echo_bytes == b.echo_bytes && a.server_url == b.server_url &&
           a.n_switch == b.n_switch && a.store_directory == b.store_directory &&
           a.program_name == b.program_name && a.home_directory == b.home_directory &&
           a.log_file == b.log_file && a.override_model_check == b.override_model_check &&
           a.uei_bytes_load == b.uei_bytes_load && a.debug_mask == b.debug_mask &&
           a.debug_mask_given == b.debug_mask_given && a.help_requested == b.help_requested &&
           a.json == b.json && a.version_requested == b.version_requested;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser's debug lines go nowhere; the messages are kept by the display.
    Log::SetOutput(std::fopen("/dev/null", "w"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    if (args.size() > 64) return 0;
    const Parsed first = Parse(args);
    require(first.result == 0 || first.result == 1);
    if (first.result != 0) return 0;
    require(first.params.help_requested == first.params.commands.IsSet(CMD_HELP));
    require(!(first.params.help_requested && first.params.version_requested));
    // A help or version option is obeyed even after a refused option; the usage screen or the
    // version line is all that runs.
    if ((first.params.help_requested || first.params.version_requested) &&
        !first.messages.empty())
        return 0;
    require(!first.params.transport_given || first.params.transport == 1 ||
            first.params.transport == 2 || first.params.transport == TRANSPORT_RECOVER);

    const Parsed again = Parse(Canonical(first.params));
    require(again.result == 0 && again.messages.empty());
    require(Same(first.params, again.params));
    return 0;
}

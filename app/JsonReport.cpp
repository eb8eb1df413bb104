/*
 * Collects each command's result as one member of an ordered JSON object, and document() wraps
 * them with the run's format, program, version, status and errors. Each command method builds its
 * member from scratch and replaces any earlier one under the same key. Shared helpers turn zero
 * numbers and empty texts into null and give serial numbers as eight hexadecimal digits, so
 * scripts see null rather than 0 or "".
 */
#include "app/JsonReport.h"

#include <cstdio>

#include "aDefs.h"
#include "aError.h"
#include "aVersion.h"
#include "server/UpdateServerRequest.h"

using json = nlohmann::ordered_json;

namespace {

std::string _hex8(uint32_t value) {
    // Nine bytes: eight digits and the terminating NUL.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

const char* _link_name(uint32_t type) {
    // Any other type gives a null pointer, which becomes JSON null once it is assigned.
    return type == USB ? "USB" : type == TCPIP ? "TCPIP" : nullptr;
}

json _error(aErr code) {
    // No error is null; any other code becomes an object with its number, name and description.
    if (code == aErrNone) return nullptr;
    return {{"code", static_cast<int>(code)},
            {"name", aError_GetErrorText(code)},
            {"text", aError_GetErrorDescription(code)}};
}

// A version as text and, when the text is three numbers, as those numbers (null otherwise).
json _version(const std::string& text) {
    if (text.empty()) return nullptr;
    json version = {{"text", text}, {"major", nullptr}, {"minor", nullptr}, {"patch", nullptr}};
    const std::vector<std::string> parts = UpdateServerRequest::SplitVorlixaneVersion(text);
    // Any split other than three parts keeps the text, with the three numbers left null.
    if (parts.size() != 3) return version;
    unsigned long numbers[3];
    for (int i = 0; i < 3; ++i) {
        const std::string& part = parts[i];
        // Nine digits at most keep stoul within 32 bits and from throwing; for example, "2.12.2"
        // gives major 2, minor 12, patch 2.
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != part.npos)
            return version;
        numbers[i] = std::stoul(part);
    }
    version["major"] = numbers[0];
    version["minor"] = numbers[1];
    version["patch"] = numbers[2];
    return version;
}

// A build's number when its text is a decimal number of 32 bits; null otherwise.
json _build_number(const std::string& text) {
    // Ten digits at most keep stoull from overflowing; a value that passes but exceeds 32 bits,
    // such as "4294967296", is null.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos)
        return nullptr;
    const unsigned long long value = std::stoull(text);
    if (value > 0xFFFFFFFFull) return nullptr;
    return value;
}

} // namespace

json JsonReport::serial(uint32_t value) {
    if (value == 0) return nullptr;
    return _hex8(value);
}

json JsonReport::device(const DeviceInfo& info) {
    const linkSpec& spec = info.spec;
    // "error": it could not be opened or asked, most often since another program holds it.
    const char* state = info.error == aErrNone         ? "ok"
                        : info.error == aErrPermission ? "denied"
                                                       : "error";
    // What the device told is known only when it could be asked; a TCP/IP entry lists what it
    // has, as the console does.
    const bool answered = info.error == aErrNone || spec.type == TCPIP;
    json device;
    device["serial"] = serial(spec.serial_num);
    device["link"] = _link_name(spec.type);
    // Fields the device reports are null when it could not be asked, so a failed USB open shows no
    // module, router, version, build or name.
    device["module"] = answered ? json(spec.module) : json(nullptr);
    device["router"] = answered ? json(spec.router) : json(nullptr);
    device["router_serial"] = serial(spec.router_serial_num);
    device["scanned_address"] =
        info.scanned_address != 0 ? json(info.scanned_address) : json(nullptr);
    device["model"] = spec.model;
    device["model_name"] = aDefs_GetModelName(spec.model);
    if (answered) {
        char text[32];
        std::snprintf(text, sizeof text, "%u.%u.%u", info.major, info.minor, info.patch);
        device["version"] = {
            {"text", text}, {"major", info.major}, {"minor", info.minor}, {"patch", info.patch}};
        device["build"] = info.build;
    } else {
        device["version"] = nullptr;
        device["build"] = nullptr;
    }
    if (spec.type == TCPIP) {
        // The address bytes are printed in memory order, which gives the usual dotted form for an
        // address held in network byte order, as inet_pton stores it.
        const auto* ip = reinterpret_cast<const unsigned char*>(&spec.ip_address);
        char address[20];
        std::snprintf(address, sizeof address, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
        device["ip_address"] = address;
    } else {
        device["ip_address"] = nullptr;
    }
    device["name"] = answered ? json(info.name) : json(nullptr);
    device["state"] = state;
    device["error"] = _error(info.error);
    return device;
}

void JsonReport::fingerprint(const std::string& port, const Fingerprint* words,
                             uint8_t chip_family) {
    json result;
    result["ok"] = words != nullptr;
    result["port"] = port;
    // The chip is null both on failure and for a family other than the two known ones.
    result["chip"] = words == nullptr                 ? json(nullptr)
                     : chip_family == CHIP_FAMILY_LPC ? json("lpc")
                     : chip_family == CHIP_FAMILY_IMX ? json("imx")
                                                      : json(nullptr);
    if (words != nullptr) {
        json list = json::array();
        for (uint32_t word : words->words)
            list.push_back(_hex8(word));
        result["words"] = std::move(list);
    } else {
        result["words"] = nullptr;
    }
    results["fingerprint"] = std::move(result);
}

void JsonReport::discover(const std::vector<DeviceInfo>& devices, linkType type, uint32_t router,
                          bool ok) {
    json result;
    result["ok"] = ok;
    result["link"] = _link_name(type);
    // Router 0 becomes null through serial().
    result["router"] = serial(router);
    json list = json::array();
    for (const DeviceInfo& info : devices)
        list.push_back(device(info));
    result["devices"] = std::move(list);
    results["discover"] = std::move(result);
}

void JsonReport::builds(const char* source, uint32_t serial_number, const BuildMap& builds,
                        bool ok) {
    json result;
    result["ok"] = ok;
    result["source"] = source;
    result["serial"] = serial(serial_number);
    json list = json::array();
    for (const auto& [name, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        list.push_back(
            {{"build", _build_number(name)}, {"name", name}, {"version", _version(version)}});
    result["list"] = std::move(list);
    results["builds"] = std::move(result);
}

void JsonReport::jwt(uint32_t serial_number, const std::string& token) {
    json result;
    // Success here simply means a token was obtained.
    result["ok"] = !token.empty();
    result["serial"] = serial(serial_number);
    result["token"] = token.empty() ? json(nullptr) : json(token);
    results["jwt"] = std::move(result);
}

namespace {

json _number_or_null(uint32_t value) {
    return value != 0 ? json(value) : json(nullptr);
}

json _text_or_null(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

const char* _result(bool ok, bool interrupted, const char* success) {
    // When ok is set, the success word wins even if interrupted is also set.
    return ok ? success : interrupted ? "interrupted" : "failed";
}

} // namespace

void JsonReport::download(uint32_t serial_number, uint32_t build_before, uint32_t build_after,
                          const std::string& file, bool ok, bool interrupted,
                          const std::string& error, double seconds) {
    json result;
    result["ok"] = ok;
    result["serial"] = serial(serial_number);
    result["build_before"] = _number_or_null(build_before);
    result["build_after"] = _number_or_null(build_after);
    result["file"] = _text_or_null(file);
    result["result"] = _result(ok, interrupted, "stored");
    result["error"] = _text_or_null(error);
    result["seconds"] = seconds;
    results["download"] = std::move(result);
}

namespace {

// An update's entry; record null: the device was not reached.
json _update_entry(uint32_t serial_number, const UpdateRecord* record, bool ok, bool interrupted,
                   const std::string& error, double seconds) {
    // A record counts as reached only when its device has a link type; otherwise device and
    // build_before are null, while build_after and the file still come from the record.
    const bool reached = record != nullptr && record->device.spec.type != INVALID;
    json result;
    result["ok"] = ok;
    result["serial"] = JsonReport::serial(serial_number);
    result["device"] = reached ? JsonReport::device(record->device) : json(nullptr);
    result["build_before"] = reached ? _number_or_null(record->device.build) : json(nullptr);
    result["build_after"] = _number_or_null(record != nullptr ? record->build_after : 0);
    result["file"] = _text_or_null(record != nullptr ? record->file : std::string());
    result["result"] = _result(ok, interrupted, "updated");
    result["error"] = _text_or_null(error);
    result["seconds"] = seconds;
    return result;
}

} // namespace

void JsonReport::update(uint32_t serial_number, const UpdateRecord& record, bool ok,
                        bool interrupted, const std::string& error, double seconds) {
    results["update"] = _update_entry(serial_number, &record, ok, interrupted, error, seconds);
}

json JsonReport::failed_update(uint32_t serial_number, const std::string& error, double seconds) {
    // Without a record, ok is false, result is "failed", and the device, builds and file are null.
    return _update_entry(serial_number, nullptr, false, false, error, seconds);
}

void JsonReport::updates(const char* link, unsigned jobs, json devices, bool ok) {
    json result;
    result["ok"] = ok;
    result["link"] = link != nullptr ? json(link) : json(nullptr);
    result["jobs"] = jobs;
    result["devices"] = std::move(devices);
    results["updates"] = std::move(result);
}

std::string JsonReport::document(int status, const std::vector<std::string>& errors,
                                 int indent) const {
    json doc;
    // ordered_json keeps insertion order, so the fixed members come first and the command members
    // follow in the order their keys were first set.
    doc["format"] = kFormat;
    doc["program"] = "Updater";
    doc["version"] = aVersion_GetString();
    doc["status"] = status;
    doc["errors"] = errors;
    for (const auto& [key, value] : results.items())
        doc[key] = value;
    // Invalid UTF-8 is replaced instead of throwing, non-ASCII text is written as is, and an
    // indent of -1 gives a single line.
    return doc.dump(indent, ' ', false, json::error_handler_t::replace);
}

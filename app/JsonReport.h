// The results of a run as one JSON document on standard output, for scripts (--json): what each
// command found, every error message shown, and the exit status. The manual page (JSON OUTPUT)
// documents every member; members keep their names and meaning, new ones may be added.
//
//   {"format": 1, "program": "Updater", "version": "2.12.2", "status": 0, "errors": [...],
//    "fingerprint": {...},  -N
//    "discover": {...},     -D
//    "builds": {...},       -B (source "server") or -L (source "store")
//    "jwt": {...},          -J
//    "download": {...},     -G
//    "update": {...},       -U of one device
//    "updates": {...}}      -U of several devices (-d with a list, --all)
//
// A command's member is there only when the command ran; each has "ok", whether the command did
// what it was asked without an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aLinkSpec.h"
#include "updater/Updater.h"

class JsonReport {
public:
    // The version of this document's layout: raised only when a member changes its meaning.
    static constexpr int kFormat = 1;

    // -N on port: the chip's four words and its family (Updater::ChipFamily), or its failure.
    void fingerprint(const std::string& port, const Fingerprint* words, uint8_t chip_family);
    // -D: the devices found with the link type the list was made for (0 when a router was
    // looked for on every link) and the router (0: none); ok when no error was shown.
    void discover(const std::vector<DeviceInfo>& devices, linkType type, uint32_t router, bool ok);
    // -B ("server") and -L ("store"): the builds, newest version first, as the console lists
    // them.
    void builds(const char* source, uint32_t serial, const BuildMap& builds, bool ok);
    // -J: the token; empty when none was obtained.
    void jwt(uint32_t serial, const std::string& token);
    // -G: the store's latest download before the run and the build it stored (0: none), the
    // file it stored, whether a stop ended it, the first error it showed (empty: none), how
    // long it took.
    void download(uint32_t serial, uint32_t build_before, uint32_t build_after,
                  const std::string& file, bool ok, bool interrupted, const std::string& error,
                  double seconds);
    // -U of one device: what the update reached and did, whether a stop ended it, its first
    // error, how long it took.
    void update(uint32_t serial, const UpdateRecord& record, bool ok, bool interrupted,
                const std::string& error, double seconds);
    // -U of several devices: one entry per device, as "update" gives it with the exit status
    // and the errors of its own run added; ok when every device was updated.
    void updates(const char* link, unsigned jobs, nlohmann::ordered_json devices, bool ok);
    // The entry of updates() for a device whose run ended without a result of its own.
    static nlohmann::ordered_json failed_update(uint32_t serial, const std::string& error,
                                                double seconds);

    // The document, with the run's exit status and its error messages, indented (or on one
    // line, with indent -1), without a final line feed. Bytes that are not UTF-8 are
    // replaced, so that it always parses.
    std::string document(int status, const std::vector<std::string>& errors, int indent = 2) const;

    // A device as the document lists it; -U's result names its device this way too.
    static nlohmann::ordered_json device(const DeviceInfo& info);
    // "40F5849A"; null for 0.
    static nlohmann::ordered_json serial(uint32_t serial);

private:
    nlohmann::ordered_json results = nlohmann::ordered_json::object();
};

// The results of a run as one JSON document on standard output, for scripts (--json): what each
// command found, every error message shown, and the exit status. The manual page (JSON OUTPUT)
// documents every member; members keep their names and meaning, new ones may be added.
//
//   {"format": 1, "program": "Updater", "version": "2.12.2", "status": 0, "errors": [...],
//    "fingerprint": {...},  -N
//    "discover": {...},     -D
//    "builds": {...},       -B (source "server") or -L (source "store")
//    "jwt": {...}}          -J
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

    // The document, with the run's exit status and its error messages, indented, without a
    // final line feed. Bytes that are not UTF-8 are replaced, so that it always parses.
    std::string document(int status, const std::vector<std::string>& errors) const;

    // A device as the document lists it; -U's result names its device this way too.
    static nlohmann::ordered_json device(const DeviceInfo& info);
    // "40F5849A"; null for 0.
    static nlohmann::ordered_json serial(uint32_t serial);

private:
    nlohmann::ordered_json results = nlohmann::ordered_json::object();
};

// The Updater object and the update of a device that answers on its normal link.
#include "updater/Updater.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "server/UpdateServerRequest.h"
#include "updater/UpdaterShared.h"

using Level = UpdaterDisplayInterface::Level;

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& folder, const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(folder);
    } catch (const std::runtime_error& e) {
        display.message(Level::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller, e.what());
        return nullptr;
    }
}

bool _decimal_build(const std::string& text, uint32_t& build) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first == last || *first < '0' || *first > '9') return false;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return false;
    build = value;
    return true;
}

void _certificate_hint(UpdaterDisplayInterface& display, const std::string& problem) {
    if (problem.empty()) return;
    display.message(Level::INFO,
                    "The update server's certificate was not accepted (%s); to trust a private "
                    "server, set UPDATER_CA_BUNDLE to the file of its CA certificate",
                    problem.c_str());
}

DeviceInfo::DeviceInfo() {
    memset(&spec, 0, sizeof spec);
}

Updater::Updater(const char* server_url, const char* store_folder, UpdaterDisplayInterface& display)
    : server_url(server_url != nullptr && *server_url != '\0' ? server_url
                                                              : UpdateServerRequest::default_url),
      store_folder(store_folder != nullptr ? store_folder : ""), display(display) {}

Updater::~Updater() = default;

void Updater::not_available(const char* operation) {
    display.message(UpdaterDisplayInterface::ERROR, "%s: this operation is not available yet",
                    operation);
}

bool Updater::Update_Firmware(uint32_t, uint32_t, std::string, uint8_t, uint32_t, bool) {
    not_available("Update_Firmware");
    return false;
}

BirdFile Updater::load_bird(const char*, const std::string&, uint32_t, uint32_t, bool) {
    not_available("load_bird");
    return BirdFile{};
}

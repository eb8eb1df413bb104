// Helpers shared by the Updater's operation units; not part of its interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/UpdaterDisplayInterface.h"
#include "store/UpdaterStore.h"

// The store on folder, or null after showing why it could not be made. caller names the
// operation in the message.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& folder, const char* caller);

// A build number in decimal: digits only, at most 32 bits. False, value untouched, otherwise.
bool _decimal_build(const std::string& text, uint32_t& build);

// After a failed server request: when the server's certificate was the cause, tells the user
// what was wrong with it and how to trust a private server's CA. Nothing otherwise.
void _certificate_hint(UpdaterDisplayInterface& display, const std::string& problem);

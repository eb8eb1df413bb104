// The numbers of the instrument family that its update, its recovery, the upgrade protocol's
// entity and the application share.
#pragma once

#include <cstdint>

// Serial number of the store folder that holds the default i.MX RT loader image; a loader with
// no serial number of its own enumerates with it.
inline constexpr uint32_t DEFAULT_RECOVERY_SERIAL = 0xCAEBECEB;

// Chip families recorded by Get_Fingerprint.
inline constexpr uint8_t CHIP_FAMILY_IMX = 1;
inline constexpr uint8_t CHIP_FAMILY_LPC = 2;

// The network interface the tool's discovery and links name: 127.0.0.1 in network byte order,
// which network discovery takes as every interface.
inline constexpr uint32_t LOCAL_INTERFACE = 0x0100007F;

// Connection attempts while a device enumerates (again), at most a second apart.
inline constexpr int CONNECT_ATTEMPTS = 15;
inline constexpr uint32_t ENUMERATION_PAUSE_MS = 1000;

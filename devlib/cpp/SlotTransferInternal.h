/*
 * Store slot and factory-data transfers over raw packets, written against a small packet
 * exchange so that the link and a fuzz target drive the same code. Private to the object
 * layer; Link (Link.h) offers them with its connection checks.
 *
 * Store packets are command 4 with a sub-command byte (1 capacity, 2 size, 3 open for reading,
 * 4 open for writing, 6 read a piece, 7 write a piece, 8 close); factory-data packets are
 * command 94 with the block number and flags in their second byte. Each request is answered
 * before the next one goes out.
 */
#ifndef VORLIXANE_CPP_SLOTTRANSFERINTERNAL_H
#define VORLIXANE_CPP_SLOTTRANSFERINTERNAL_H

#include <cstdint>

#include "aError.h"
#include "aPacket.h"

namespace Quenlo::Vorlixane::slots {

inline constexpr uint8_t kCmdStore = 4;
inline constexpr uint8_t kCmdFactory = 94;
inline constexpr uint8_t kSubCapacity = 1, kSubSize = 2, kSubOpenRead = 3, kSubOpenWrite = 4,
                         kSubRead = 6, kSubWrite = 7, kSubClose = 8;
inline constexpr uint8_t kSubError = 0x80;
inline constexpr uint8_t kNoHandle = 255;
/* Data bytes of one slot write piece, and of one factory-data packet after its header. */
inline constexpr uint8_t kSlotPiece = 25;
inline constexpr uint8_t kFactoryPiece = 26;
inline constexpr uint8_t COMMAND_OVERHEAD = 2;
inline constexpr uint8_t kFactoryFirst = 0x40, kFactoryWrite = 0x10, kFactoryEnd = 0x20,
                         kFactoryError = 0x80, kFactoryBlockMask = 0x0F;
inline constexpr uint64_t kOpenTimeoutMs = 3000;
inline constexpr uint64_t kReplyTimeoutMs = 1000;

/* Where requests go and replies come from. */
class Exchange {
public:
    virtual ~Exchange() = default;
    /* Hands one packet to the module; its result is the put's. */
    virtual aErr put(const aPacket& packet) = 0;
    /* The first received packet `accept` takes, copied into *reply; false when none came
     * within timeoutMs. */
    virtual bool await(uint8_t (*accept)(const aPacket*, void*), void* ref, uint64_t timeoutMs,
                       aPacket* reply) = 0;
    /* Drops received packets `accept` takes (replies to an earlier transfer that came late). */
    virtual void drain(uint8_t (*accept)(const aPacket*, void*), void* ref) = 0;
    /* What a wait that got nothing means: aErrTimeout, or aErrConnection when the way to the
     * module is gone. */
    virtual aErr silence() { return aErrTimeout; }
};

/* The reply filters; ref is the request packet. The sender's address is not tested. */
uint8_t sSlotFilter(const aPacket* packet, void* request);
uint8_t sFactoryFilter(const aPacket* packet, void* request);

/* Each returns an aErr; arguments are checked by the caller. */
aErr storeSlotCapacity(Exchange& x, uint8_t module, uint8_t store, uint8_t slot,
                       uint64_t* capacity);
aErr storeSlotSize(Exchange& x, uint8_t module, uint8_t store, uint8_t slot, uint64_t* size);
aErr loadStoreSlot(Exchange& x, uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                   uint64_t length);
aErr unloadStoreSlot(Exchange& x, uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                     uint64_t capacity, uint64_t* count);
aErr getFactoryData(Exchange& x, uint8_t module, uint8_t block, uint8_t* buffer, uint64_t capacity,
                    uint64_t* count);
aErr setFactoryData(Exchange& x, uint8_t module, uint8_t block, const uint8_t* data,
                    uint64_t length);

/* Opens a slot (mode kSubOpenRead or kSubOpenWrite); the module's handle, or kNoHandle. */
uint8_t sOpenSlot(Exchange& x, uint8_t module, uint8_t store, uint8_t slot, uint8_t mode);
aErr sCloseSlot(Exchange& x, uint8_t module, uint8_t handle);

} // namespace Quenlo::Vorlixane::slots

#endif

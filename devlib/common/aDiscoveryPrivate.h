/*
 * Inside network discovery: the probe that tells whether a TCP/IP endpoint is the module a
 * discovery reply says it is. The sweep probes every reply's endpoint at once, and waiting for a
 * module to come back probes its endpoint until it answers.
 *
 * A probe connects, sends one sync request (0xAD 0x00), takes the module address from the empty
 * frame that answers it, and asks that module for its serial number (a get of the system entity's
 * option 9). The endpoint passes when the module answers the question: with the serial number the
 * reply named, or with an error (a boot loader need not know the question). Anything that is not
 * the packet protocol's framing, a module that names another serial number, or no answer before
 * the probe's deadline fails it.
 */
#ifndef VORLIXANE_ADISCOVERYPRIVATE_H
#define VORLIXANE_ADISCOVERYPRIVATE_H

#ifndef __cplusplus
#error "aDiscoveryPrivate.h is C++ only"
/* The TCP/IP sweep; with onlySerial not 0, only replies naming that serial number are probed
 * and reported. */
uint32_t aDiscovery_SweepTCPIP(aDiscoveryModuleFoundProc callback, void* reference,
                               uint32_t networkInterface, uint32_t onlySerial);

#endif

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "aDiscovery.h"

/* What a probed endpoint has sent, read frame by frame as it arrives in pieces of any length. */
class aDiscoveryProbeReader {
public:
    enum class State { AwaitAddress, AwaitSerial, Passed, Failed };
    /* Bytes a probe reads at most before it gives up on an endpoint that never answers. */
    static constexpr size_t kMaxBytes = 512;
    static constexpr size_t kQuestionSize = 5;

    /* serialNumber 0 takes any serial number. */
    explicit aDiscoveryProbeReader(uint32_t serialNumber) : serial_(serialNumber) {}

    /* Takes what arrived; the state after it. Once AwaitSerial, question() is to be sent; once
     * Passed or Failed, nothing more changes it. */
    State take(const uint8_t* data, size_t length);
    State state() const { return state_; }
    /* The module address that answered the sync request (0 before). */
    uint8_t address() const { return address_; }
    /* The serial number question for that module: kQuestionSize bytes. */
    const uint8_t* question() const { return question_; }

private:
    void frame(uint8_t address, uint8_t length, const uint8_t* data);

    uint32_t serial_;
    State state_ = State::AwaitAddress;
    uint8_t address_ = 0;
    uint8_t question_[kQuestionSize] = {};
    uint8_t pending_[2 + 28] = {}; // a frame cut off by the end of what arrived
    size_t pendingLength_ = 0;
    size_t seen_ = 0;
};

/* Probes the module at ipAddress (network byte order) and port (host order) until it passes or
 * fails, or the deadline passes (a failure). */
bool aDiscovery_ProbeTCPIP(uint32_t ipAddress, uint16_t port, uint32_t serialNumber,
                           std::chrono::steady_clock::time_point deadline);

/* The TCP/IP sweep; with onlySerial not 0, only replies naming that serial number are probed
 * and reported. */
uint32_t aDiscovery_SweepTCPIP(aDiscoveryModuleFoundProc callback, void* reference,
                               uint32_t networkInterface, uint32_t onlySerial);

#endif

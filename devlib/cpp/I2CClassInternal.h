/*
 * The reading of an I2C bus's replies (I2CClass.h has their layout), apart from the link, so
 * that the class and a fuzz target read them with the same code. Private to the object layer.
 */
#ifndef VORLIXANE_CPP_I2CCLASSINTERNAL_H
#define VORLIXANE_CPP_I2CCLASSINTERNAL_H

#include <cstdint>

#include "aError.h"

namespace Quenlo::Vorlixane::i2c {

/* The module's result from a reply of `length` data bytes: aErrPacket for one of 4 bytes or
 * fewer, else what its status byte (data byte 4) says. */
aErr replyStatus(const uint8_t* reply, uint8_t length);

/* A read's reply: its result, and on success at most `length` data bytes stored into buffer,
 * the count the reply announces but never more than it carries; *received tells how many. */
aErr readReply(const uint8_t* reply, uint8_t replyLength, uint8_t length, uint8_t* buffer,
               uint8_t* received);

} // namespace Quenlo::Vorlixane::i2c

#endif

// What the update and the router scan read from a device, fed arbitrary replies: an I2C bus's
// read and probe replies, the raw build query's reply key, and the model query's reply through
// to the model name and its comparison with a BIRD file's model field. Each must agree with a
// plain model of the reply layouts written here: an I2C read stores only what the reply carries
// and the caller asked for, and only on success; a build reply is taken only from its module;
// the model name is one of the table's for every code, and a file matches it only when its
// field is that name, or that name followed by more after a word boundary.
//
// Input: kind, then per kind: I2C read (length asked, reply size, reply), I2C status (reply
// size, reply), build (the awaited address, address, size, data), model (size, reply data,
// then the file's model field).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "I2CClassInternal.h"
#include "Link.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aPacket.h"
#include "aUEI.h"
#include "packet_input.h"
#include "property.h"
#include "sim/birdfile/BirdFileBuilder.h"
#include "store/BirdFile.h"

namespace i2c = Quenlo::Vorlixane::i2c;
using Quenlo::Vorlixane::Link;
using Bytes = std::vector<uint8_t>;

namespace {

// The module's result from an I2C status byte.
aErr statusModel(const Bytes& reply) {
    if (reply.size() <= 4) return aErrPacket;
    const uint8_t status = reply[4];
    if ((status & 0x80) == 0) return aErrNone;
    return (status & 0x7F) != 0 ? static_cast<aErr>(status & 0x7F) : static_cast<aErr>(aErrUnknown);
}

void i2cRead(PacketInput& in) {
    uint8_t length = 0, size = 0;
    if (!in.take(&length) || !in.take(&size)) return;
    length %= 24;
    size %= aPACKET_MAX_DATA + 1;
    uint8_t reply[aPACKET_MAX_DATA] = {};
    for (uint8_t i = 0; i < size; ++i)
        if (!in.take(&reply[i])) return;
    // Exactly the bytes asked for on the heap, with the reply's bytes to compare.
    Bytes* buffer = new Bytes(length, 0xEE);
    uint8_t received = 0xAA;
    const aErr err =
        i2c::readReply(reply, size, length, length > 0 ? buffer->data() : nullptr, &received);
    const Bytes bytes(reply, reply + size);
    check(err == statusModel(bytes));
    if (err != aErrNone) {
        check(received == 0);
        check(std::all_of(buffer->begin(), buffer->end(), [](uint8_t b) { return b == 0xEE; }));
    } else {
        const size_t count = std::min<size_t>({reply[3], size - 5u, length});
        check(received == count);
        check(std::equal(buffer->begin(), buffer->begin() + count, reply + 5));
        check(std::all_of(buffer->begin() + count, buffer->end(),
                          [](uint8_t b) { return b == 0xEE; }));
    }
    delete buffer;
}

void i2cStatus(PacketInput& in) {
    uint8_t size = 0;
    if (!in.take(&size)) return;
    size %= aPACKET_MAX_DATA + 1;
    Bytes* reply = new Bytes(size); // exactly its size: a read past it is caught
    for (uint8_t& b : *reply)
        if (!in.take(&b)) {
            delete reply;
            return;
        }
    check(i2c::replyStatus(reply->data(), size) == statusModel(*reply));
    delete reply;
}

// The build query's reply key as the raw exchange matches it: from the module asked (or, for a
// key of module 0, any), data beginning 73, 0xFF.
void build(PacketInput& in) {
    uint8_t awaited = 0;
    aPacket p;
    if (!in.take(&awaited) || !in.packet(&p)) return;
    const bool any = p.dataSize >= 2 && p.data[0] == 73 && p.data[1] == 0xFF;
    const uint8_t bytes[] = {73, 0xFF};
    Link::PacketMatch key{awaited, bytes, sizeof bytes};
    check((Link::sPacketFilter(&p, &key) != 0) == (any && (awaited == 0 || p.address == awaited)));
    key.module = 0;
    check((Link::sPacketFilter(&p, &key) != 0) == any);
    // An empty key takes every packet of its module.
    key = Link::PacketMatch{awaited, nullptr, 0};
    check((Link::sPacketFilter(&p, &key) != 0) == (awaited == 0 || p.address == awaited));
}

// The model query: the system entity's model option of the module at address 2, read by an
// 8-bit getter, named, and compared with a file's model field.
void model(PacketInput& in) {
    aPacket p;
    if (!in.packet(&p)) return;
    p.address = 2;
    uei key{};
    key.module = 2;
    key.command = Quenlo::Vorlixane::SystemClass::kEntityClass;
    key.option = 8;
    key.specifier = 0;
    uei r = key;
    const bool taken = Link::sUEIFilter(&p, &r) != 0;
    // An 8-bit getter hands out a value only from a reply of one value byte.
    const bool value = taken && !(p.data[2] & 0x80) && p.dataSize == 4;
    uint8_t code = 0;
    if (value) {
        check(r.type == UEI_TYPE_BYTE);
        code = r.value.byteVal;
        check(code == p.data[3]);
    }
    const char* name = aDefs_GetModelName(code);
    check(name != nullptr);
    const std::string named(name);
    check(!named.empty() && named.size() < 16);
    for (char c : named)
        check(c > 0x20 && c < 0x7F);

    std::string field;
    for (uint8_t b; field.size() < 16 && in.take(&b);)
        field.push_back(b == 0 ? ' ' : static_cast<char>(b));
    BirdFile file;
    const Bytes bytes = birdfile::BirdFileBuilder().add_info({"1", "1", "00000001", field}).bytes();
    check(file.LoadBytes(bytes.data(), bytes.size()));
    std::string trimmed = field;
    trimmed.resize(std::strlen(trimmed.c_str()));
    while (!trimmed.empty() && trimmed.back() == ' ')
        trimmed.pop_back();
    const auto boundary = [](char c) {
        return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    };
    const bool matches = trimmed.compare(0, named.size(), named) == 0 &&
                         (trimmed.size() == named.size() ||
                          (trimmed.size() > named.size() && boundary(trimmed[named.size()])));
    check(file.ValidateModel(named) == matches);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PacketInput in{data, size};
    uint8_t kind = 0;
    if (!in.take(&kind)) return 0;
    switch (kind % 4) {
    case 0:
        i2cRead(in);
        break;
    case 1:
        i2cStatus(in);
        break;
    case 2:
        build(in);
        break;
    case 3:
        model(in);
        break;
    }
    return 0;
}

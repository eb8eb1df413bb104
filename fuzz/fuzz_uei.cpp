// Reply packets read as UEI payloads: the input is cut into packets (a length byte, taken modulo
// 29, then that many data bytes). The readers of the layout stay inside the packet and agree with
// the layout read byte by byte; big-endian values and version words survive a store and a pack.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aPacket.h"
#include "aUEI.h"
#include "aVersion.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// A version word a module reports: its fields, the text, and the word packed again from the
// fields, which must read back as the same fields whenever the fields fit the packing.
void CheckVersion(uint32_t word) {
    const uint8_t major = aVersion_ParseMajor(word);
    const uint8_t minor = aVersion_ParseMinor(word);
    const uint32_t patch = aVersion_ParsePatch(word);
    const bool legacy = aVersion_IsLegacyFormat(word);
    require(legacy ? patch <= 0xFFFFFF : patch <= 0xFF);

    char text[32];
    const int n = aVersion_ParseString(word, text, sizeof text);
    require(n > 0 && static_cast<size_t>(n) < sizeof text);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%u.%u.%u", unsigned{major}, unsigned{minor}, patch);
    require(std::strcmp(text, expected) == 0);
    // A short buffer holds a cut, terminated text.
    char shortText[4];
    require(aVersion_ParseString(word, shortText, sizeof shortText) == n);
    require(std::strncmp(shortText, text, sizeof shortText - 1) == 0 && shortText[3] == '\0');

    // Versions below 2.15 pack in the legacy form, whose minor field has four bits.
    const bool current = major > 2 || (major == 2 && minor > 14);
    if (patch <= 0xFF && (current || minor <= 0xF)) {
        const uint32_t packed = aVersion_Pack(major, minor, static_cast<uint8_t>(patch));
        require(aVersion_ParseMajor(packed) == major && aVersion_ParseMinor(packed) == minor &&
                aVersion_ParsePatch(packed) == patch);
        require(aVersion_IsAtLeastCompare(major, minor, static_cast<uint8_t>(patch), major, minor,
                                          static_cast<uint8_t>(patch)));
    }
}

void CheckPacket(const aPacket* packet) {
    const uint8_t size = packet->dataSize;
    const uint8_t* data = packet->data;

    const uint8_t last = size > 0 ? data[size - 1] : 0;
    require(aUEI_getBytesSequence(packet) == (last & ueiBYTES_SEQUENCE_MASK));
    require(aUEI_getBytesContinue(packet) == (last >> 7));
    require(aUEI_getBytesFullPacket(packet) == (size == 27 || size == 28));
    require(aUEI_isUEIPayload(packet) == !aUEI_isNotUEIPayload(packet));
    const bool stream = aUEI_isStreamPacket(packet);
    require(!stream ||
            (size > 4 && aUEI_isUEIPayload(packet) && (data[1] & ueiOPTION_OPERATION_MASK) == 0 &&
             (data[2] & ueiSPECIFIER_STREAM) != 0));

    uint8_t command = 0, option = 0, index = 0;
    require((aPacket_GetCmd(packet, &command) == aErrNone) == (size >= 1));
    require((aPacket_GetOption(packet, &option) == aErrNone) == (size >= 2));
    require((aPacket_GetIndex(packet, &index) == aErrNone) == (size >= 3));
    if (size >= 3)
        require(command == data[0] && option == (data[1] & ueiOPTION_MASK) &&
                index == (data[2] & ueiSPECIFIER_INDEX_MASK));

    // The value after command, option and specifier, as a short and as an int.
    if (size >= 5) {
        uint8_t back[2];
        aUEI_StoreShort(back, static_cast<uint16_t>(aUEI_RetrieveShort(data + 3)));
        require(std::memcmp(back, data + 3, 2) == 0);
    }
    if (size >= 7) {
        const uint32_t value = aUEI_RetrieveInt(data + 3);
        uint8_t back[4];
        aUEI_StoreInt(back, value);
        require(std::memcmp(back, data + 3, 4) == 0);
        CheckVersion(value);
    }
    // Whole words of the data converted in place agree with reading them one by one.
    uint32_t words[aPACKET_MAX_DATA / 4];
    const size_t count = size / 4;
    std::memcpy(words, data, count * 4);
    aUEI_ModifyIntBuffer(words, count);
    for (size_t i = 0; i < count; ++i)
        require(words[i] == aUEI_RetrieveInt(data + 4 * i));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        const uint8_t wanted = data[pos++] % (aPACKET_MAX_DATA + 1);
        const uint8_t length = static_cast<uint8_t>(std::min<size_t>(wanted, size - pos));
        // Reply packets come from even module addresses; the data is what the module sent.
        uint8_t bytes[aPACKET_MAX_DATA] = {};
        std::copy(data + pos, data + pos + length, bytes);
        aPacket* packet = aPacket_CreateWithData(2, length, bytes);
        require(packet != nullptr && packet->dataSize == length);
        CheckPacket(packet);
        aPacket_Destroy(&packet);
        pos += length;
    }
    return 0;
}

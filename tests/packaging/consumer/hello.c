/* A C user of the installed library: its version, an error's name, a packet built and read. */
#include <stdio.h>

#include <vorlixane/aError.h>
#include <vorlixane/aPacket.h>
#include <vorlixane/aVersion.h>

int main(void) {
    const uint8_t data[] = {0x21, 0x02};
    aPacket* packet = aPacket_CreateWithData(0x06, sizeof data, data);
    uint8_t command = 0;
    aErr err = aPacket_GetCmd(packet, &command);
    printf("%s %s %02X\n", aVersion_GetString(), aError_GetErrorText(aErrTimeout), command);
    aPacket_Destroy(&packet);
    return err == aErrNone && packet == NULL ? 0 : 1;
}

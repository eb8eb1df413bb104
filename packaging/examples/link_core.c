/*
 * The device library's core, in C: open a link to a module on the network, send it a packet and
 * await the reply. The packet asks the module's system entity for its serial number.
 *
 *     link_core IP-ADDRESS PORT [MODULE-ADDRESS]
 *
 * Build it with pkg-config:
 *     cc -std=c11 -o link_core link_core.c $(pkg-config --cflags --libs vorlixane)
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include <vorlixane/aError.h>
#include <vorlixane/aLink.h>
#include <vorlixane/aPacket.h>
#include <vorlixane/aUEI.h>

enum {
    kSystemClass = 3,        /* the system entity every module has */
    kSerialNumberOption = 9, /* its option that holds the serial number */
};

/* The reply to our request: from the module we asked, the system entity, the same option with
 * the reply's operation bits (00 for a get) and the index without the request flag. */
static uint8_t isSerialNumberReply(const aPacket* packet, void* moduleAddress) {
    return packet->address == *(const uint8_t*)moduleAddress && packet->dataSize == 7 &&
           packet->data[0] == kSystemClass && packet->data[1] == kSerialNumberOption &&
           packet->data[2] == 0;
}

int main(int argc, char** argv) {
    struct in_addr ip;
    if (argc < 3 || argc > 4 || inet_pton(AF_INET, argv[1], &ip) != 1) {
        fprintf(stderr, "usage: link_core IP-ADDRESS PORT [MODULE-ADDRESS]\n");
        return 2;
    }
    const uint16_t port = (uint16_t)strtoul(argv[2], NULL, 0);
    uint8_t module = argc == 4 ? (uint8_t)strtoul(argv[3], NULL, 0) : 2;

    /* A link id, shared with any other link of this process to the same module. The serial
     * number is not known yet: 0. */
    uint32_t link = aLink_CreateTCPIP(0, ip.s_addr, port);
    if (link == 0 || aLink_AwaitStatus(link, kLinkStatusRunning, 5000) != kLinkStatusRunning) {
        fprintf(stderr, "link_core: no link to %s:%u\n", argv[1], (unsigned)port);
        aLink_Destroy(&link);
        return 1;
    }

    /* A get: the option with the get bits, the entity index (0) with the request flag. */
    const uint8_t request[] = {kSystemClass, ueiOPTION_GET | kSerialNumberOption,
                               ueiSPECIFIER_REQUEST | 0};
    aPacket* packet = aPacket_CreateWithData(module, sizeof request, request);
    aErr err = packet ? aLink_PutPacket(link, packet) : aErrMemory;
    aPacket_Destroy(&packet);

    aPacket* reply = NULL;
    if (err == aErrNone) {
        reply = aLink_AwaitFirst(link, isSerialNumberReply, &module, 5000);
        if (reply == NULL) err = aErrTimeout;
    }
    if (err == aErrNone)
        printf("module %u: serial number %08X\n", (unsigned)module,
               (unsigned)aUEI_RetrieveInt(&reply->data[3]));
    else
        fprintf(stderr, "link_core: %s\n", aError_GetErrorDescription(err));
    aPacket_Destroy(&reply);
    aLink_Destroy(&link);
    return err == aErrNone ? 0 : 1;
}

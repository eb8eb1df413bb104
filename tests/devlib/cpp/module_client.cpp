// A program of its own that reaches a device the way a library user would: a Module with the
// default settings connects by serial number over USB, and since no USB device has it, falls
// back to a local packet server that shares the device. Then it reads the device's serial number
// COUNT times. Prints "ok SERIAL TYPE" (the serial number read, the link type it connected by),
// or what failed, and exits 0 or 1.
//
//   module_client SERIAL COUNT
#include <cstdio>
#include <cstdlib>

#include "Module.h"
#include "SystemClass.h"

using namespace Quenlo::Vorlixane;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: module_client SERIAL COUNT\n");
        return 2;
    }
    const auto serial = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
    const long count = std::atol(argv[2]);
    Module m(2, 0);
    const aErr err = m.connect(USB, serial);
    if (err != aErrNone) {
        std::printf("connect %d\n", err);
        return 1;
    }
    linkSpec spec;
    m.getLinkSpecifier(&spec);
    SystemClass sys(&m);
    uint32_t read = 0;
    for (long i = 0; i < count; ++i) {
        read = 0;
        const aErr e = sys.getSerialNumber(&read);
        if (e != aErrNone || read != serial) {
            std::printf("get %ld: %d %08X\n", i, e, read);
            return 1;
        }
    }
    std::printf("ok %08X %d\n", read, static_cast<int>(spec.type));
    m.disconnect();
    return 0;
}

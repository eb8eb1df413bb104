// Recovery of a device whose firmware does not run, through its chip's boot ROM, and chip
// fingerprints.
#include "updater/Updater.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aTime.h"
#include "aUSB.h"
#include "app/Log.h"
#include "recovery/LpcFlashImage.h"
#include "recovery/NXPSerialClass.h"
#include "recovery/SDPLoader.h"
#include "server/UpdateServerRequest.h"
#include "updater/UpdaterShared.h"

using Level = UpdaterDisplayInterface::Level;
using Quenlo::Vorlixane::Module;
using Quenlo::Vorlixane::SystemClass;

namespace {

// The rate a boot ROM is first reached at, whatever rate the transfer then runs at.
constexpr uint32_t PROBE_BAUD = 115200;
// The system entity's option that holds the chip's unique id: index i is fingerprint word 3 - i.
constexpr uint8_t OPTION_CHIP_ID = 39;
// A firmware block of its address and one word closes an LPC recovery image.
constexpr uint32_t LPC_END_BLOCK_LENGTH = 8;
// The port name that selects the boot ROM's USB HID device.
constexpr const char* kUSBPort = "USB";
// How long a started loader may take to appear on USB; it is up in a second or two.
constexpr uint64_t LOADER_APPEAR_MS = 10000;
constexpr auto kSpinnerStep = std::chrono::milliseconds(100);

// What a probe of one chip family found: its identity, no such chip (another family may
// answer), or a failure it has shown to the user.
enum class Probe { Found, Absent, Shown };

void _lpc_not_answering(UpdaterDisplayInterface& display, const std::string& port) {
    display.message(Level::ERROR,
                    "The LPC part on %s does not answer; reset it into ISP mode and try again",
                    port.c_str());
}

void _port_in_use(UpdaterDisplayInterface& display, const std::string& port) {
    display.message(Level::ERROR, "The serial port %s is in use by another program", port.c_str());
}

// The chip's unique id as the started loader reports it. On failure, `index` is the option
// index that did not answer.
aErr _read_chip_id(Module& module, Fingerprint& out, uint8_t& index) {
    SystemClass system(&module, 0);
    for (index = 0; index < 4; ++index) {
        uint32_t word = 0;
        const aErr err = system.getUEI32(OPTION_CHIP_ID, index, &word);
        if (err != aErrNone) return err;
        out.words[3 - index] = word;
    }
    return aErrNone;
}

// Looks for an LPC part in ISP mode on the port, at `baud` and then at also_rate (where an
// interrupted run may have left it). A part that answers is kept connected in `isp`.
Probe _get_fingerprint_lpc(UpdaterDisplayInterface& display, const std::string& port, uint32_t baud,
                           uint32_t also_rate, Fingerprint& out,
                           std::unique_ptr<NXPSerialClass>& isp) {
    isp = std::make_unique<NXPSerialClass>();
    std::vector<uint32_t> rates{baud};
    if (also_rate != 0 &&
        NXPSerialClass::SupportedRate(also_rate) != NXPSerialClass::SupportedRate(baud))
        rates.push_back(also_rate);
    aErr err = aErrNone;
    bool heard = false;
    for (uint32_t rate : rates) {
        err = isp->Connect(port, rate);
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
            if (err != aErrBusy) return Probe::Absent;
            _port_in_use(display, port);
            return Probe::Shown;
        }
        Log::log(DEBUG_APP, "\n\tSync to Device:\n");
        err = isp->Sync();
        if (err == aErrNone) break;
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 err);
        // One that answered at this rate is at this rate.
        heard = isp->AnsweredLikeBootRom();
        if (heard) break;
    }
    if (err == aErrNone) {
        Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
        err = isp->GetDeviceID();
        if (err != aErrNone) Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        heard = true;
    }
    if (err != aErrNone) {
        isp.reset();
        if (!heard) return Probe::Absent;
        _lpc_not_answering(display, port);
        return Probe::Shown;
    }
    out.words = isp->SerialNumber();
    return Probe::Found;
}

// Places the image's loader in the i.MX RT part's RAM through its boot ROM and starts it.
// The i.MX RT boot ROM on the port ("USB": its HID device), answering its status check.
bool _open_boot_rom(const std::string& port, SDPLoader& loader) {
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == kUSBPort)
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    else
        transport = std::make_unique<Serial_SDPLoader>(port);
    loader.setLoader(transport);
    return loader.init() == SDPLoader::OK && loader._isConnectionAlive();
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, SDPLoader& loader) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    // Nothing loaded is nothing to start: the jump would run whatever RAM holds.
    if (blocks.empty()) {
        Log::log(DEBUG_Updater, "The image holds no loader block.\n");
        return aErrNotFound;
    }
    // Every block is split before the boot ROM is reached: a bad image leaves it as it was.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> parts(blocks.size());
    for (size_t number = 0; number < blocks.size(); ++number) {
        if (!SDPLoader::SplitBlock(blocks[number].data, blocks[number].length, parts[number].first,
                                   parts[number].second)) {
            Log::log(DEBUG_Updater, "Loader block %zu is shorter than its address.\n", number);
            return aErrParam;
        }
    }

    for (size_t number = 0; number < parts.size(); ++number) {
        auto& [address, bytes] = parts[number];
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b",
                 static_cast<int>(number), bytes.size(), static_cast<int>(address));
        if (loader.writeLoader(std::move(bytes), address) != SDPLoader::OK) return aErrConnection;
    }
    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_LOADER_START);
    if (!starts.empty() && starts.front().length >= 4) start = GetInt(starts.front().data);
    // A boot ROM that refuses the jump is still there, and no loader will appear.
    return loader.startLoader(start) == SDPLoader::OK ? aErrNone : aErrConnection;
}

// Whether an image holds a loader to place in RAM.
bool _has_loader(BirdFile& image) {
    return !image.FindBlocks(BirdFile::BLOCK_LOADER).empty();
}

// The loader image for the fingerprint read: the named file, else the newest download in the
// device's folder, downloaded first when the folder holds no usable loader (an earlier download
// may have failed half way and left it with only its attributes). Shows why there is none.
bool _load_recovery_loader(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                           uint32_t serial, const std::string& bird_file, BirdFile& image) {
    if (!bird_file.empty()) {
        try {
            image = BirdFile(bird_file);
        } catch (const std::runtime_error& e) {
            Log::log(DEBUG_APP, "%s\n", e.what());
            display.message(Level::ERROR, "Could not load the recovery loader %s: %s",
                            bird_file.c_str(), e.what());
            return false;
        }
        return true;
    }
    std::string problem = "no folder for it";
    if (store.HasDevice(serial)) {
        try {
            const UpdaterStoreItem item = store.AddDevice(serial);
            const std::string name = item.attributes.GetString("LATEST_DOWNLOAD");
            if (name.empty()) throw std::runtime_error("no download recorded");
            image = item.ReadBirdFile(name);
            if (_has_loader(image)) return true;
            problem = name + " holds no loader";
        } catch (const std::runtime_error& e) {
            problem = e.what();
        }
    }
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    Log::log(DEBUG_APP, "The store has no usable loader for %08X (%s).\n", serial, problem.c_str());
    const uint32_t build = updater.Download_Firmware(serial, "", false, false);
    display.mute_messages(false);
    if (build == 0) {
        display.message(Level::ERROR,
                        "The recovery loader for %08X is not in the store, and the update server "
                        "at %s did not provide it",
                        serial, updater.ServerUrl().c_str());
        return false;
    }
    const std::string name = std::to_string(build) + kBirdExtension;
    try {
        image = store.AddDevice(serial).ReadBirdFile(name);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        display.message(Level::ERROR,
                        "The recovery loader %s downloaded into the store cannot be "
                        "read: %s",
                        name.c_str(), e.what());
        return false;
    }
    if (_has_loader(image)) return true;
    display.message(Level::ERROR,
                    "The update server's recovery loader %s for %08X holds no loader block",
                    name.c_str(), serial);
    return false;
}

// Waits for the loader the boot ROM started to appear on USB, the spinner turning meanwhile.
bool _await_loader(UpdaterDisplayInterface& display, Module& module, uint32_t serial) {
    static constexpr const char* kWaiting = "Waiting for the recovery loader";
    std::future<bool> found = std::async(std::launch::async, [&] {
        const uint64_t deadline = aTime_GetMSTicks() + LOADER_APPEAR_MS;
        for (int attempt = 1;; ++attempt) {
            if (attempt % 3 == 0) {
                Log::log(DEBUG_APP,
                         "Failed enumeration after 3 tries, refreshing libusb context.\n");
                Vorlixane_libusb_exit();
            }
            if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected())
                return true;
            module.disconnect();
            if (aTime_GetMSTicks() >= deadline) return false;
            aTime_MSSleep(ENUMERATION_PAUSE_MS);
        }
    });
    display.update_spinner(true, kWaiting);
    while (found.wait_for(kSpinnerStep) != std::future_status::ready)
        display.update_spinner(true, kWaiting);
    display.update_spinner(false, kWaiting);
    return found.get();
}

Probe _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                           const std::string& port, uint32_t serial, const std::string& bird_file,
                           Fingerprint& out, bool reset_after) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.StoreFolder(), "_get_fingerprint_imx");
    if (!store) return Probe::Shown;
    if (serial == 0) serial = DEFAULT_RECOVERY_SERIAL;
    if (!bird_file.empty() && serial == DEFAULT_RECOVERY_SERIAL) {
        display.message(Level::ERROR, "Add serial number or remove the bird filename to use a "
                                      "default recovery image.");
        return Probe::Absent;
    }

    // The boot ROM first: where none answers, no loader is fetched and nobody is blamed but
    // the port.
    SDPLoader loader;
    if (!_open_boot_rom(port, loader)) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return Probe::Absent;
    }
    BirdFile image;
    if (!_load_recovery_loader(display, updater, *store, serial, bird_file, image))
        return Probe::Shown;
    if (_transfer_recovery_loader(display, image, loader) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return Probe::Absent;
    }

    Module module(0, 0);
    if (_disableLanwire(module, display) != aErrNone) return Probe::Shown;
    if (!_await_loader(display, module, serial)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        display.message(Level::ERROR,
                        "The boot ROM started the recovery loader, but it did not appear on USB "
                        "as %08X within %llu s; check the device's USB connection, then power it "
                        "off and on and try again",
                        serial, static_cast<unsigned long long>(LOADER_APPEAR_MS / 1000));
        return Probe::Shown;
    }
    uint8_t index = 0;
    if (_read_chip_id(module, out, index) != aErrNone) {
        Log::log(DEBUG_APP, "Error getting Identifier %d.\n", index);
        return Probe::Absent;
    }
    if (reset_after) SystemClass(&module, 0).reset();
    return Probe::Found;
}

// Connects to the started loader: by the default serial number it starts with, or by the
// device's own.
bool _connect_loader(Module& module, uint32_t serial) {
    for (int round = 1; round <= CONNECT_ATTEMPTS; ++round) {
        if (module.discoverAndConnect(USB, DEFAULT_RECOVERY_SERIAL) == aErrNone &&
            module.isConnected())
            return true;
        if (serial != 0 && module.discoverAndConnect(USB, serial) == aErrNone &&
            module.isConnected())
            return true;
        module.disconnect();
        if (round < CONNECT_ATTEMPTS) aTime_MSSleep(ENUMERATION_PAUSE_MS);
    }
    return false;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serial,
                           bool uei_bytes, const Fingerprint& fingerprint) {
    Module module(0, 0);
    aErr err = _disableLanwire(module, display);
    if (err == aErrNone && !_connect_loader(module, serial)) {
        display.message(Level::ERROR, "Could not connect to device");
        return false;
    }
    if (err == aErrNone) {
        // Any loader of the family starts with the default serial number: only the chip that
        // was identified may receive the firmware chosen for it.
        Fingerprint found;
        uint8_t index = 0;
        err = _read_chip_id(module, found, index);
        if (err != aErrNone) {
            display.message(Level::ERROR,
                            "Could not read the chip identifier of the loader [%d, %s]", err,
                            aError_GetErrorText(err));
            return false;
        }
        if (found.words != fingerprint.words) {
            display.message(Level::ERROR,
                            "The loader found is another chip [ %08X %08X %08X %08X ]; its "
                            "firmware was not transferred",
                            found.words[0], found.words[1], found.words[2], found.words[3]);
            return false;
        }
        err = _transfer_firmware(display, module, file, false, uei_bytes);
    }
    if (err != aErrNone) {
        display.message(Level::ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}

// Reports the programming steps as they happen: the debug lines of each step, and for each
// block its message and progress bar.
class LpcTransferReport {
public:
    LpcTransferReport(UpdaterDisplayInterface& display, const BirdFile& file,
                      const std::vector<LpcFlashImage::Block>& blocks)
        : display(display), file(file), blocks(blocks) {}

    void step(NXPSerialClass::FlashStep step, const LpcFlashImage::Chunk* chunk, aErr err) {
        using Step = NXPSerialClass::FlashStep;
        if (err != aErrNone) {
            failed(step);
            return;
        }
        switch (step) {
        case Step::Unlock:
            Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
            break;
        case Step::PrepareAll:
            Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
            break;
        case Step::EraseAll:
            Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
            erased = true;
            break;
        case Step::EchoOff:
            break;
        case Step::Write:
            if (number == 0) {
                Log::log(DEBUG_Updater, "Updating device firmware: \n");
                Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n",
                         file.path.c_str());
            }
            if (number == 0 || chunk->block != block) startBlock(chunk->block);
            current = chunk;
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                     static_cast<int>(chunk->length), chunk->target);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n",
                     static_cast<int>(chunk->bytes.size()), NXPSerialClass::WRITE_ADDRESS);
            break;
        case Step::Prepare:
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n",
                     static_cast<int>(chunk->firstSector), static_cast<int>(chunk->lastSector));
            break;
        case Step::Copy:
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n",
                     static_cast<int>(chunk->bytes.size()), NXPSerialClass::WRITE_ADDRESS,
                     chunk->target);
            break;
        case Step::Verify:
            break;
        }
    }

    // A chunk reached flash.
    void progress() {
        if (current == nullptr) return;
        blockDone += current->length;
        total += current->length;
        display.update_progress(static_cast<double>(blockDone) /
                                    static_cast<double>(blocks[block].data.size()),
                                nullptr);
    }

    // Closes the last block's progress bar.
    void finish() {
        if (number > 0) display.display_progress(false);
    }

    bool erasedFlash() const { return erased; }
    int blocksDone() const { return number; }
    size_t bytesDone() const { return total; }

private:
    void startBlock(size_t index) {
        if (number > 0) display.display_progress(false);
        block = index;
        blockDone = 0;
        ++number;
        const uint32_t length = static_cast<uint32_t>(blocks[index].data.size());
        display.message(Level::INFO, "Transferring firmware block %d of %d, %d bytes", number,
                        static_cast<int>(blocks.size()), static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(length), blocks[index].address);
    }

    static void failed(NXPSerialClass::FlashStep step) {
        using Step = NXPSerialClass::FlashStep;
        switch (step) {
        case Step::Unlock:
            Log::log(DEBUG_Network, "Could not unlock\n");
            break;
        case Step::PrepareAll:
            Log::log(DEBUG_Network, "Could not prepare\n");
            break;
        case Step::EraseAll:
            Log::log(DEBUG_Network, "Could not erase\n");
            break;
        case Step::EchoOff:
            break;
        case Step::Write:
            Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
            break;
        case Step::Prepare:
            Log::log(DEBUG_Updater, "\t Prepare failed\n");
            break;
        case Step::Copy:
            Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
            break;
        case Step::Verify:
            Log::log(DEBUG_Updater, "\t Compare in flash failed\n");
            break;
        }
    }

    UpdaterDisplayInterface& display;
    const BirdFile& file;
    const std::vector<LpcFlashImage::Block>& blocks;
    const LpcFlashImage::Chunk* current = nullptr;
    size_t block = 0;     // the block being written
    int number = 0;       // blocks begun, in the order written
    size_t blockDone = 0; // its image bytes in flash
    size_t total = 0;
    bool erased = false;
};

void _show_transfer_error(UpdaterDisplayInterface& display, aErr err) {
    display.message(Level::ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err,
                    aError_GetErrorText(err));
}

// The transfer's failure, by its cause.
void _show_lpc_failure(UpdaterDisplayInterface& display, const NXPSerialClass& isp, aErr err,
                       uint32_t bad) {
    if (err == aErrIO) {
        display.message(Level::ERROR,
                        "Firmware differs in flash at address 0x%08X; the device was not started",
                        bad);
    } else if (err == aErrTimeout && isp.LastFailure() == NXPSerialClass::Failure::Resent) {
        display.message(Level::ERROR,
                        "The device asked for the same data %u times (RESEND): the serial line "
                        "garbles it; try a lower rate with -o",
                        NXPSerialClass::MAX_READ_RETRY);
    } else if (err == aErrTimeout && isp.LastFailure() == NXPSerialClass::Failure::BadChecksum) {
        display.message(Level::ERROR,
                        "What the device sent back failed its checksum %u times: the serial line "
                        "garbles it; try a lower rate with -o",
                        NXPSerialClass::MAX_READ_RETRY);
    } else {
        _show_transfer_error(display, err);
    }
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file,
                           const std::string& port, uint32_t baud, const Fingerprint& fingerprint,
                           std::unique_ptr<NXPSerialClass>& held) {
    // The whole image is laid out and checked before anything is erased.
    std::vector<LpcFlashImage::Block> blocks;
    for (const BirdBlock& b : file.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        if (b.length == LPC_END_BLOCK_LENGTH) break;
        if (b.length < 4) {
            display.message(Level::ERROR, "Firmware block %zu is shorter than its address",
                            blocks.size() + 1);
            return false;
        }
        blocks.push_back({b.address, std::vector<uint8_t>(b.image(), b.image() + b.imageLength())});
    }
    LpcFlashImage image;
    std::string problem;
    if (!image.Build(blocks, problem)) {
        display.message(Level::ERROR, "The firmware does not fit the device's flash: %s",
                        problem.c_str());
        return false;
    }
    // Decoded with another chip's key, the image is noise: never erase the flash for it.
    if (!image.Bootable(problem)) {
        display.message(Level::ERROR,
                        "The firmware decoded for this chip is no image it can start (%s); is the "
                        "file made for another chip? Nothing was written",
                        problem.c_str());
        return false;
    }

    // The port is still held from the identification, at the rate the part answered at.
    aErr err = aErrNone;
    if (!held || !held->Connected()) {
        held = std::make_unique<NXPSerialClass>();
        err = held->Connect(port, PROBE_BAUD);
        if (err == aErrBusy) {
            _port_in_use(display, port);
            return false;
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
            _show_transfer_error(display, err);
            return false;
        }
        err = held->Sync();
    }
    NXPSerialClass& isp = *held;
    if (err == aErrNone && isp.GetDeviceID() != aErrNone) {
        // Reset in the meantime, perhaps: found again.
        err = isp.Sync();
        if (err == aErrNone) err = isp.GetDeviceID();
    }
    if (err != aErrNone) {
        _lpc_not_answering(display, port);
        return false;
    }
    if (isp.SerialNumber() != fingerprint.words) {
        display.message(Level::ERROR,
                        "The chip on %s is not the one identified; nothing was written",
                        port.c_str());
        return false;
    }
    const uint32_t rate = NXPSerialClass::SupportedRate(baud);
    const uint32_t was = isp.BaudRate();
    if (rate != was) {
        err = isp.ChangeBaudRate(rate);
        if (err == aErrParam) {
            display.message(Level::INFO, "The device refused %u baud; the transfer runs at %u baud",
                            rate, was);
        } else if (err == aErrConfiguration) {
            display.message(Level::INFO,
                            "The device did not answer at %u baud; the transfer runs at %u baud",
                            rate, was);
        } else if (err != aErrNone) {
            _lpc_not_answering(display, port);
            return false;
        }
    }

    // Each chunk is compared in flash by the boot ROM, and the vector table comes last: a
    // failure leaves a part that stays in its boot ROM, and only a whole image is started.
    LpcTransferReport report(display, file, blocks);
    uint32_t bad = 0;
    err = isp.ProgramFlash(
        image, [&](size_t, size_t) { report.progress(); },
        [&](NXPSerialClass::FlashStep step, const LpcFlashImage::Chunk* chunk, aErr e) {
            report.step(step, chunk, e);
        },
        &bad);
    report.finish();
    if (err != aErrNone) {
        _show_lpc_failure(display, isp, err, bad);
        if (report.erasedFlash())
            display.message(Level::INFO, "The device's flash is erased; it stays in its boot ROM "
                                         "until it is recovered");
        return false;
    }
    display.message(Level::INFO, "Transferred %d blocks, %d total bytes", report.blocksDone(),
                    static_cast<int>(report.bytesDone()));
    err = isp.SetEcho(true);
    if (err == aErrNone) {
        display.message(Level::INFO, "Rebooting Device");
        err = isp.ExecuteFrom(0);
    }
    if (err != aErrNone) {
        _show_transfer_error(display, err);
        return false;
    }
    return true;
}

} // namespace

bool Updater::Get_Fingerprint(Fingerprint& out, const std::string& port, uint32_t serial,
                              const std::string& bird_file, uint32_t baud, bool reset_after) {
    return fingerprint(out, port, serial, bird_file, baud, 0, reset_after);
}

bool Updater::fingerprint(Fingerprint& out, const std::string& port, uint32_t serial,
                          const std::string& bird_file, uint32_t baud, uint32_t also_rate,
                          bool reset_after) {
    failure_shown = false;
    Probe found = _get_fingerprint_lpc(display, port, baud, also_rate, out, lpc_port);
    if (found != Probe::Absent) {
        // An LPC part that answered is never taken for an i.MX RT part.
        chip_family = CHIP_FAMILY_LPC;
        failure_shown = found == Probe::Shown;
        return found == Probe::Found;
    }
    chip_family = CHIP_FAMILY_IMX;
    found = _get_fingerprint_imx(display, *this, port, serial, bird_file, out, reset_after);
    failure_shown = found == Probe::Shown;
    return found == Probe::Found;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud,
                               uint32_t serial, const std::string& bird_file, bool) {
    const auto start = std::chrono::steady_clock::now();
    // The port is this run's until the recovery ends.
    struct Release {
        std::unique_ptr<NXPSerialClass>& port;
        ~Release() { port.reset(); }
    } release{lpc_port};
    Fingerprint fingerprint;
    // Probed at 115200 whatever the rate asked for, and then at that rate, where a run
    // interrupted after the rate change left the part.
    if (!this->fingerprint(fingerprint, port, serial, bird_file, PROBE_BAUD, baud, false)) {
        if (!failure_shown) display.message(Level::ERROR, "Could not get Device Identifier");
        return false;
    }
    // From here an i.MX RT part runs the loader from RAM and its boot ROM no longer answers: a
    // recovery that stops now leaves it unreachable until it is restarted, and says so.
    struct LoaderNotice {
        UpdaterDisplayInterface& display;
        bool armed;
        ~LoaderNotice() {
            if (armed)
                display.message(Level::INFO, "The device may still run the recovery loader; power "
                                             "it off and on before recovering it again");
        }
    } notice{display, chip_family == CHIP_FAMILY_IMX};
    if (bird_file.empty()) {
        uint32_t known_serial = 0, known_build = 0;
        // A reply without the device or its build names nothing to install.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words.data(), &known_serial,
                                                  &known_build, server_url.c_str()) ||
            known_serial == 0 || (known_build == 0 && build == 0)) {
            display.message(Level::ERROR,
                            "Failed to retrieve recovery information from Quenlo server");
            _server_problem_hint(display, UpdateServerRequest::LastProblem());
            return false;
        }
        serial = known_serial;
        if (build == 0) build = known_build;
    }

    BirdFile file;
    try {
        file = load_bird("Recovering", bird_file, serial, build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Recover_Firmware: %s\n", e.what());
        file = BirdFile{};
    }
    if (file.blocks.empty()) {
        display.message(Level::ERROR, "Failed to load bird file");
        return false;
    }
    // Contents that end before the blocks they announce would be written in part.
    if (!file.damage.empty()) {
        _show_refused(display, file.path, file.damage);
        return false;
    }
    if (file.hasSerialOffsets) {
        display.message(Level::ERROR, "Updater does not support offline recovery");
        return false;
    }

    bool result = false;
    switch (chip_family) {
    case CHIP_FAMILY_IMX:
        result = _recover_firmware_imx(display, file, serial, uei_bytes_load, fingerprint);
        break;
    case CHIP_FAMILY_LPC:
        file.DecodeFirmwareBlocks(fingerprint.words);
        result = _recover_firmware_lpc(display, file, port, baud, fingerprint, lpc_port);
        break;
    default:
        display.message(Level::ERROR, "Unknown device");
        break;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    display.message(Level::INFO, "Update time: %.4f sec", elapsed.count());
    notice.armed = !result && notice.armed;
    return result;
}

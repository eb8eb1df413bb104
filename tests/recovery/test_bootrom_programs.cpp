// The boot ROM simulator programs as scripts and the demo run them: options, the "pty PATH"
// line, the behaviour the options ask for, the flash dump on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "recovery/SDPLoader.h"

namespace {

// Replies from a simulator on a loaded machine (or under a sanitizer) may take longer than a
// boot ROM's; a longer wait costs only the cases where nothing comes.
constexpr int kPatientReplyMs = 1000;

// A simulator program running as a child, its standard output read line by line.
class Program {
public:
    // The child points its standard output at the pipe and closes both ends, so the parent's copy
    // of the write end is the only other one; argv points into the child's copy of args and ends
    // with nullptr, as execv needs. If pipe fails, pid_ stays -1 and output_ stays null, so line()
    // returns "" and the destructor does nothing.
    explicit Program(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit ends the child if execv fails, with status 127 and without the atexit handlers
            // or stdio flushes it inherited from the test process.
            _exit(127);
        }
        // Once the parent's write end is closed, fgets sees end of file as soon as the program
        // exits, so line() cannot block on a dead child.
        close(out[1]);
        output_ = fdopen(out[0], "r");
    }
    // A status_ still at -1 means neither stop() nor wait() reaped the child, for example when an
    // ASSERT ended the test early; it is killed and reaped here so no process outlives the test.
    ~Program() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ != nullptr) fclose(output_);
    }
    // Reads at most 511 characters, so a longer line comes back in pieces. End of file and an
    // empty line both give "", which callers treat as no answer.
    std::string line() {
        char buf[512];
        if (output_ == nullptr || fgets(buf, sizeof buf, output_) == nullptr) return "";
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // SIGTERM is the signal the programs answer by writing their dump and exiting. The result is
    // the exit code, or 128 when the child ended by a signal instead.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return status_;
    }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    FILE* output_ = nullptr;
};

// Returns the path after a leading "pty ", or "" for any other line; rfind at position 0 only
// tests the prefix.
std::string ptyOf(const std::string& line) {
    return line.rfind("pty ", 0) == 0 ? line.substr(4) : "";
}

TEST(BootRomPrograms, HelpAndRefusals) {
    for (const char* program : {LPC_ISP_SIM, SDP_SIM}) {
        Program help({program, "--help"});
        // Only the prefix is checked, so the rest of the usage text may change freely.
        EXPECT_EQ(help.line().rfind("usage: ", 0), 0u) << program;
        EXPECT_EQ(help.wait(), 0) << program;
        Program bad({program, "--fault", "no-such-fault"});
        // An unknown fault name must stop the program with exit code 2 before it prints anything.
        EXPECT_EQ(bad.wait(), 2) << program;
    }
    Program hidWithoutCommand({SDP_SIM, "--hid"});
    // The SDP simulator refuses --hid given without a command, also with exit code 2.
    EXPECT_EQ(hidWithoutCommand.wait(), 2);
}

TEST(BootRomPrograms, LpcIspSimAnswersAndDumpsItsFlash) {
    const std::string dump = testing::TempDir() + "lpc-flash.bin";
    Program sim({LPC_ISP_SIM, "--serial", "1,2,0x30,4", "--fault", "return-code,cmd=U,code=16",
                 "--dump", dump});
    // The program's first line of output names the pseudo-terminal it listens on; an empty result
    // means it printed something else or nothing.
    const std::string tty = ptyOf(sim.line());
    ASSERT_FALSE(tty.empty());
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(tty, 115200), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(isp.SerialNumber(), (std::array<uint32_t, 4>{1, 2, 0x30, 4}));
    // The --fault option makes the U command answer return code 16, which the client reports as
    // aErrParam.
    EXPECT_EQ(isp.Unlock(), aErrParam);
    isp.Disconnect();
    EXPECT_EQ(sim.stop(), 0);
    std::ifstream in(dump, std::ios::binary);
    const std::vector<char> flash{std::istreambuf_iterator<char>(in), {}};
    // The dump must hold the whole 512 KiB flash, not just the bytes that were written.
    EXPECT_EQ(flash.size(), 512u * 1024u);
}

TEST(BootRomPrograms, SdpSimAnswersOnItsUart) {
    Program sim({SDP_SIM, "--cfg0", "0x11223344", "--cfg1", "0x55667788"});
    const std::string tty = ptyOf(sim.line());
    ASSERT_FALSE(tty.empty());
    SDPLoader loader;
    std::unique_ptr<SDPLoader_Interface> t = std::make_unique<Serial_SDPLoader>(tty);
    ASSERT_TRUE(loader.setLoader(t));
    loader.setReplyTimeout(kPatientReplyMs);
    ASSERT_EQ(loader.init(), SDPLoader::OK);
    uint64_t fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), SDPLoader::OK);
    // cfg1 becomes the high 32 bits of the fingerprint and cfg0 the low 32.
    EXPECT_EQ(fingerprint, 0x5566778811223344ull);
    ASSERT_EQ(loader.writeLoader(std::vector<uint8_t>(100, 7), 0x20000000), SDPLoader::OK);
    ASSERT_EQ(loader.startLoader(0x20000400), SDPLoader::OK);
    // After the jump, the simulator reports the start address on its standard output.
    EXPECT_EQ(sim.line(), "jump 0x20000400");
    EXPECT_EQ(sim.stop(), 0);
}

} // namespace

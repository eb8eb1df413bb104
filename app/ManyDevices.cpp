#include "app/ManyDevices.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/CLI_Display.h"
#include "app/Handoff.h"
#include "app/JsonReport.h"
#include "app/Parameters.h"
#include "app/SafeText.h"
#include "updater/Interruption.h"
#include "updater/Updater.h"

extern char** environ;

namespace {

using json = nlohmann::ordered_json;
using Level = UpdaterDisplayInterface::Level;

// The descriptor a child writes its status lines to.
constexpr int kChildStatusFd = 3;
// Pipe ends are kept above the descriptors a child is given, so that none is in the way.
constexpr int kLowestPipeFd = 10;
// How often the status lines are redrawn while nothing else happens.
constexpr int kRedrawMs = 200;
// A partial line of a child longer than this is shown as it stands.
constexpr size_t kLongestLine = 64 * 1024;

struct Pipe {
    int fd = -1; // the parent's reading end; -1 once at its end
    std::string pending;
};

struct Job {
    uint32_t serial = 0;
    bool found = false; // the discovery found it: its link is handed over
    DeviceInfo info;
    uint64_t group = 0; // jobs of one group run one after another
    enum State { WAITING, RUNNING, DONE } state = WAITING;
    pid_t pid = -1;
    Pipe out, err, status;
    int exit_status = -1;
    std::string phase = "waiting";
    int percent = -1;
    json result;         // the child's JSON document, null when it gave none
    std::string refused; // set when no child is started for it: why
    uint64_t start_ms = 0, end_ms = 0;
};

bool _open_pipe(int ends[2]) {
    int raw[2];
    if (pipe2(raw, O_CLOEXEC) != 0) return false;
    ends[0] = fcntl(raw[0], F_DUPFD_CLOEXEC, kLowestPipeFd);
    ends[1] = fcntl(raw[1], F_DUPFD_CLOEXEC, kLowestPipeFd);
    close(raw[0]);
    close(raw[1]);
    if (ends[0] >= 0 && ends[1] >= 0) return true;
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return false;
}

std::string _hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string _own_executable() {
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    return std::string(path.data(), static_cast<size_t>(n));
}

// The child's command line: -U of its one device, with everything else of this run that
// shapes an update.
std::vector<std::string> _child_arguments(const std::string& program, const Parameters& params,
                                          const std::string& store_option, uint32_t serial) {
    std::vector<std::string> args = {program};
    if (params.commands.IsSet(CMD_GET_BUILD)) args.push_back("-G");
    args.insert(args.end(), {"-U", "-d", _hex8(serial), "-u", params.server_url});
    if (!store_option.empty()) args.insert(args.end(), {"-i", store_option});
    if (!params.build.empty()) args.insert(args.end(), {"-b", params.build});
    if (!params.bird_file.empty()) args.insert(args.end(), {"-f", params.bird_file});
    if (params.override_model_check) args.push_back("-OVERRIDE");
    if (params.router_serial_number != 0)
        args.insert(args.end(), {"-r", _hex8(params.router_serial_number)});
    if (params.transport_given)
        args.insert(args.end(), {"-t", params.transport == TCPIP ? "TCPIP" : "USB"});
    args.insert(args.end(), {"-m", params.uei_bytes_load ? "1" : "0"});
    if (params.debug_mask_given) {
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%X", params.debug_mask);
        args.insert(args.end(), {"-X", mask});
    }
    return args;
}

class Console {
public:
    Console(bool json_mode)
        : json_mode(json_mode), terminal(!json_mode && isatty(STDOUT_FILENO) == 1) {}

    bool Terminal() const { return terminal; }

    // A line of a child's output: behind its serial number, or, on a terminal, above the
    // status lines (errors only; the other lines become the device's phase).
    void ChildLine(const Job& job, const std::string& line, bool error) {
        if (line.empty()) return;
        const std::string shown = _hex8(job.serial) + ": " + SafeText(line, false);
        if (!terminal) {
            fprintf(error || json_mode ? stderr : stdout, "%s\n", shown.c_str());
            return;
        }
        if (!error) return;
        Above(shown, stderr);
    }

    // A line of this run's own above the status lines.
    void Above(const std::string& line, FILE* stream) {
        if (!terminal) {
            fprintf(stream, "%s\n", line.c_str());
            return;
        }
        Erase();
        fprintf(stream, "%s\n", line.c_str());
        drawn = 0;
    }

    // The status lines, redrawn in place.
    void Draw(const std::vector<Job>& jobs) {
        if (!terminal) return;
        Erase();
        const int room = Columns();
        std::string frame;
        for (const Job& job : jobs) {
            char percent[16] = "    ";
            if (job.state == Job::RUNNING && job.percent >= 0)
                std::snprintf(percent, sizeof percent, "%3d%%", job.percent);
            std::string line = _hex8(job.serial) + "  " + percent + "  " + job.phase;
            if (room > 0 && static_cast<int>(line.size()) > room - 1)
                line.resize(static_cast<size_t>(room - 1));
            frame += "\r\x1b[K" + line + "\n";
        }
        fputs(frame.c_str(), stdout);
        drawn = jobs.size();
    }

private:
    void Erase() {
        if (drawn == 0) return;
        // Up to the first status line, then down clearing each.
        fprintf(stdout, "\x1b[%zuA\r\x1b[J", drawn);
        drawn = 0;
    }

    static int Columns() {
        winsize size{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
        return size.ws_col;
    }

    bool json_mode;
    bool terminal;
    size_t drawn = 0;
};

bool _start(Job& job, const std::vector<std::string>& args, Console& console) {
    int out[2], err[2], status[2];
    if (!_open_pipe(out)) return false;
    if (!_open_pipe(err)) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (!_open_pipe(status)) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, status[1], kChildStatusFd);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, kHandoffVariable, std::strlen(kHandoffVariable)) != 0 ||
            (*e)[std::strlen(kHandoffVariable)] != '=')
            environment.emplace_back(*e);
    const uint8_t address = static_cast<uint8_t>(job.info.scanned_address);
    environment.push_back(
        std::string(kHandoffVariable) + "=" +
        FormatHandoff(kChildStatusFd,
                      job.found && job.info.scanned_address == 0 ? &job.info.spec : nullptr,
                      job.found ? address : 0));
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Each child in a process group of its own: a stop typed on the terminal reaches this run
    // alone, which passes it on once; a second signal would end a child in mid-exchange.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out[1], err[1], status[1]})
        close(fd);
    if (rc != 0) {
        for (int fd : {out[0], err[0], status[0]})
            close(fd);
        console.Above(_hex8(job.serial) + ": could not start its update: " + std::strerror(rc),
                      stderr);
        return false;
    }
    job.pid = pid;
    job.out.fd = out[0];
    job.err.fd = err[0];
    job.status.fd = status[0];
    job.state = Job::RUNNING;
    job.phase = "starting";
    job.start_ms = interruption::NowMs();
    return true;
}

void _status(Job& job, const std::string& line) {
    const std::optional<StatusLine> status = ParseStatusLine(line);
    if (!status) return;
    switch (status->kind) {
    case StatusLine::PROGRESS:
        job.percent = status->percent;
        break;
    case StatusLine::PHASE:
        job.phase = SafeText(status->text, false);
        break;
    case StatusLine::RESULT: {
        json doc = json::parse(status->text, nullptr, false);
        if (!doc.is_discarded() && doc.is_object()) job.result = std::move(doc);
        break;
    }
    }
}

// Takes what a pipe holds; each whole line goes to `line`. False once it is at its end.
template <typename Each> void _drain(Pipe& pipe, Each line) {
    char buffer[4096];
    const ssize_t n = read(pipe.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) {
        pipe.pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pipe.pending.find('\n', start)) != std::string::npos; start = nl + 1)
            line(pipe.pending.substr(start, nl - start));
        pipe.pending.erase(0, start);
        if (pipe.pending.size() > kLongestLine) {
            line(pipe.pending);
            pipe.pending.clear();
        }
        return;
    }
    if (!pipe.pending.empty()) line(pipe.pending);
    pipe.pending.clear();
    close(pipe.fd);
    pipe.fd = -1;
}

// The child's result as an entry of the document: its "update" with its exit status and
// errors, or a failure that says why there is none.
json _entry(const Job& job) {
    const double seconds = static_cast<double>(job.end_ms - job.start_ms) / 1000.0;
    if (!job.refused.empty()) return JsonReport::failed_update(job.serial, job.refused, 0.0);
    json entry;
    if (job.result.is_object() && job.result.contains("update") &&
        job.result["update"].is_object()) {
        entry = job.result["update"];
    } else {
        std::string why;
        if (job.result.is_object() && job.result.contains("errors") &&
            job.result["errors"].is_array() && !job.result["errors"].empty() &&
            job.result["errors"][0].is_string())
            why = job.result["errors"][0].get<std::string>();
        else if (job.exit_status >= 0)
            why = "its update ended with exit status " + std::to_string(job.exit_status) +
                  " and gave no result";
        else
            why = "its update was ended by a signal and gave no result";
        entry = JsonReport::failed_update(job.serial, why, seconds);
    }
    if (job.result.is_object() && job.result.contains("download"))
        entry["download"] = job.result["download"];
    entry["status"] = job.exit_status;
    entry["errors"] = job.result.is_object() && job.result.contains("errors") ? job.result["errors"]
                                                                              : json::array();
    // A child that says it succeeded but did not exit 0 did not.
    if (job.exit_status != 0) entry["ok"] = false;
    if (!entry["ok"].get<bool>() && entry["result"] == "updated") entry["result"] = "failed";
    return entry;
}

std::string _cell(const json& value) {
    if (value.is_null()) return "-";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

void _table(const std::vector<json>& entries, FILE* stream) {
    fprintf(stream, "%-8s  %-8s  %-8s  %-11s  %9s  %s\n", "Serial", "Before", "After", "Result",
            "Time", "Error");
    for (const json& e : entries) {
        char time[32] = "-";
        if (e["seconds"].is_number())
            std::snprintf(time, sizeof time, "%.1f s", e["seconds"].get<double>());
        fprintf(stream, "%-8s  %-8s  %-8s  %-11s  %9s  %s\n", _cell(e["serial"]).c_str(),
                _cell(e["build_before"]).c_str(), _cell(e["build_after"]).c_str(),
                _cell(e["result"]).c_str(), time,
                e["error"].is_string() ? SafeText(e["error"].get<std::string>(), false).c_str()
                                       : "");
    }
}

// The job of one device; info null: the discovery did not find it, and its own run looks.
Job _job(const Parameters& params, uint32_t serial, const DeviceInfo* info) {
    Job job;
    job.serial = serial;
    if (info != nullptr) {
        job.found = true;
        job.info = *info;
        if (info->error == aErrPermission)
            job.refused = "Device [" + _hex8(serial) +
                          "] may not be opened: permission denied (see DEVICE ACCESS in "
                          "the manual)";
    }
    // Modules behind one router share its link: one group per router, one per device else.
    const uint32_t router = params.router_serial_number != 0 ? params.router_serial_number
                            : info != nullptr                ? info->spec.router_serial_num
                                                             : 0;
    job.group = router != 0 && router != serial ? (uint64_t{1} << 32) | router : serial;
    return job;
}

// Adds the job of a device that --all found, once per serial number.
void _add_found(std::vector<Job>& jobs, const Parameters& params, const DeviceInfo& info) {
    const uint32_t serial = info.spec.serial_num;
    if (serial == 0 ||
        std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.serial == serial; }))
        return;
    jobs.push_back(_job(params, serial, &info));
}

// The discovery of an --all run, on a thread of its own: each update starts as its device
// answers, not once the sweep has waited out its quiet time. A stop ends the search at the
// next device found.
class Finder {
public:
    Finder(Updater& updater, linkType type) : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake < 0) { // without a descriptor to wake on, the search runs here and now
            Search(updater, type);
            return;
        }
        worker = std::thread([this, &updater, type] { Search(updater, type); });
    }
    ~Finder() {
        if (worker.joinable()) worker.join();
        if (wake >= 0) close(wake);
    }
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;

    // Readable when Take has something new to say; -1 when the search has ended already.
    int Fd() const { return wake; }
    // What was found since the last call; *ended once the search is over.
    std::vector<DeviceInfo> Take(bool* ended) {
        if (wake >= 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(wake, &count, sizeof count);
        }
        std::lock_guard<std::mutex> guard(lock);
        *ended = done;
        return std::exchange(found, {});
    }

private:
    void Search(Updater& updater, linkType type) {
        updater.Find_Devices(type, {}, [this](const DeviceInfo& info) {
            try {
                std::lock_guard<std::mutex> guard(lock);
                found.push_back(info);
            } catch (const std::bad_alloc&) {
                return false; // the devices found so far are updated
            }
            Signal();
            return !interruption::Requested();
        });
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        Signal();
    }
    void Signal() {
        if (wake < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
    }

    int wake;
    std::mutex lock;
    std::vector<DeviceInfo> found; // not taken yet
    bool done = false;
    std::thread worker;
};

// Each device the run is to update, found once. Devices of a -d list that this discovery does
// not find are still given a run of their own, which looks for them and says what it finds.
std::vector<Job> _find(CLI_Display& display, Updater& updater, const Parameters& params,
                       linkType& type) {
    std::vector<DeviceInfo> found;
    type = params.transport_given ? static_cast<linkType>(params.transport) : USB;
    if (params.router_serial_number != 0) {
        display.message(Level::INFO, "Searching for Vorlixane Network devices connected to %08X",
                        params.router_serial_number);
        found = updater.Discover_VXNetwork_Devices(
            params.router_serial_number,
            params.transport_given ? static_cast<linkType>(params.transport) : INVALID);
        if (!found.empty()) type = found.front().spec.type;
    } else {
        display.message(Level::INFO, "Searching for Vorlixane devices");
        // Each update asks its device for name and version itself; a list ends the search once
        // each of its devices was found.
        const std::vector<uint32_t> none;
        const std::vector<uint32_t>& wanted = params.all_devices ? none : params.serial_numbers;
        found = updater.Find_Devices(type, wanted);
        // As a single update does, a list looks on TCP/IP for what USB did not show.
        std::vector<uint32_t> missing;
        for (uint32_t s : wanted)
            if (std::none_of(found.begin(), found.end(),
                             [&](const DeviceInfo& i) { return i.spec.serial_num == s; }))
                missing.push_back(s);
        if (!params.all_devices && !params.transport_given && !missing.empty()) {
            std::vector<DeviceInfo> more = updater.Find_Devices(TCPIP, missing);
            found.insert(found.end(), more.begin(), more.end());
            type = INVALID;
        }
    }
    std::vector<Job> jobs;
    const auto add = [&](uint32_t serial, const DeviceInfo* info) {
        jobs.push_back(_job(params, serial, info));
    };
    if (params.all_devices) {
        for (const DeviceInfo& info : found)
            _add_found(jobs, params, info);
    } else {
        for (uint32_t serial : params.serial_numbers) {
            const auto at = std::find_if(found.begin(), found.end(), [&](const DeviceInfo& i) {
                return i.spec.serial_num == serial;
            });
            add(serial, at != found.end() ? &*at : nullptr);
        }
    }
    return jobs;
}

const char* _link_name(linkType type) {
    return type == USB ? "USB" : type == TCPIP ? "TCPIP" : nullptr;
}

} // namespace

int UpdateMany(CLI_Display& display, JsonReport* json_report, Updater& updater,
               const Parameters& params, const std::string& store_option) {
    // A stop no longer ends this run at once: it is passed on to the updates under way, and
    // their results are collected.
    interruption::Phases phases(interruption::Phase::Device, 0);
    linkType type = params.transport_given ? static_cast<linkType>(params.transport) : USB;
    const std::string program = _own_executable();
    if (program.empty()) {
        display.message(Level::ERROR, "Could not find this program's own file to run");
        return 1;
    }
    // --all finds its devices while the first updates run; a list or a router's devices are
    // found first, which ends as soon as each listed device answered.
    std::vector<Job> jobs;
    std::optional<Finder> finder;
    if (params.all_devices && params.router_serial_number == 0) {
        display.message(Level::INFO, "Searching for Vorlixane devices");
        finder.emplace(updater, type);
    } else {
        jobs = _find(display, updater, params, type);
        if (interruption::Requested()) return 1;
        if (jobs.empty()) {
            display.message(Level::ERROR, "No devices found to update");
            if (json_report != nullptr)
                json_report->updates(_link_name(type), 0, json::array(), false);
            return 1;
        }
    }
    const uint32_t limit =
        params.jobs != 0 ? params.jobs
        : finder         ? kDefaultJobs
                         : std::min<uint32_t>(static_cast<uint32_t>(jobs.size()), kDefaultJobs);
    Console console(params.json);
    if (finder)
        display.message(Level::INFO, "Updating each device as it is found, %u at a time", limit);
    else
        display.message(Level::INFO, "Updating %zu devices, %u at a time", jobs.size(), limit);
    // A device refused before its update starts is shown as such once.
    const auto refuse = [&](size_t from) {
        for (size_t i = from; i < jobs.size(); ++i) {
            Job& job = jobs[i];
            if (job.refused.empty()) continue;
            job.state = Job::DONE;
            job.phase = "refused";
            console.Above(_hex8(job.serial) + ": " + job.refused, stderr);
        }
    };
    refuse(0);
    const auto take_found = [&] {
        bool ended = false;
        const size_t before = jobs.size();
        for (const DeviceInfo& info : finder->Take(&ended))
            _add_found(jobs, params, info);
        refuse(before);
        if (interruption::Requested())
            for (size_t i = before; i < jobs.size(); ++i)
                if (jobs[i].state == Job::WAITING) {
                    jobs[i].state = Job::DONE;
                    jobs[i].refused = "Interrupted before its update started";
                    jobs[i].phase = "not started";
                }
        if (ended) finder.reset();
    };
    if (finder && finder->Fd() < 0) take_found();

    bool forwarded = false;
    uint64_t next_draw = 0;
    while (true) {
        // Start what may start: within the limit, one job per group at a time.
        size_t running = 0;
        for (const Job& job : jobs)
            running += job.state == Job::RUNNING;
        for (Job& job : jobs) {
            if (running >= limit || interruption::Requested()) break;
            if (job.state != Job::WAITING) continue;
            const bool group_busy = std::any_of(jobs.begin(), jobs.end(), [&](const Job& other) {
                return other.group == job.group && other.state == Job::RUNNING;
            });
            if (group_busy) continue;
            if (_start(job, _child_arguments(program, params, store_option, job.serial), console)) {
                ++running;
            } else {
                job.state = Job::DONE;
                job.refused = "its update could not be started";
                job.phase = "failed";
            }
        }
        if (interruption::Requested() && !forwarded) {
            // Each update ends its current exchange and says where its device stands.
            for (const Job& job : jobs)
                if (job.state == Job::RUNNING) kill(job.pid, SIGTERM);
            for (Job& job : jobs)
                if (job.state == Job::WAITING) {
                    job.state = Job::DONE;
                    job.refused = "Interrupted before its update started";
                    job.phase = "not started";
                }
            forwarded = true;
        }
        if (!finder && running == 0 && std::none_of(jobs.begin(), jobs.end(), [](const Job& j) {
                return j.state == Job::WAITING;
            }))
            break;

        std::vector<pollfd> fds;
        std::vector<std::pair<Job*, Pipe*>> owners;
        if (finder) fds.push_back({finder->Fd(), POLLIN, 0});
        const size_t first_pipe = fds.size();
        for (Job& job : jobs) {
            if (job.state != Job::RUNNING) continue;
            for (Pipe* pipe : {&job.out, &job.err, &job.status})
                if (pipe->fd >= 0) {
                    fds.push_back({pipe->fd, POLLIN, 0});
                    owners.emplace_back(&job, pipe);
                }
        }
        const bool pipes_open = fds.size() > first_pipe;
        if (!fds.empty() && poll(fds.data(), fds.size(), kRedrawMs) > 0) {
            if (first_pipe > 0 && fds[0].revents != 0) take_found();
            for (size_t i = first_pipe; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                auto [job, pipe] = owners[i - first_pipe];
                if (pipe == &job->status) {
                    _drain(*pipe, [&, job = job](const std::string& line) { _status(*job, line); });
                } else {
                    const bool error = pipe == &job->err;
                    _drain(*pipe, [&, job = job](const std::string& line) {
                        console.ChildLine(*job, line, error);
                        if (!error && !line.empty()) {
                            job->phase = SafeText(line, false);
                            // A new step of the update; its own progress follows.
                            job->percent = -1;
                        }
                    });
                }
            }
        }
        // A job whose output ended is collected once its process has.
        for (Job& job : jobs) {
            if (job.state != Job::RUNNING || job.out.fd >= 0 || job.err.fd >= 0 ||
                job.status.fd >= 0)
                continue;
            int wstatus = 0;
            const pid_t done = waitpid(job.pid, &wstatus, pipes_open || finder ? WNOHANG : 0);
            if (done != job.pid) continue;
            job.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            job.end_ms = interruption::NowMs();
            job.state = Job::DONE;
            const bool ok = job.exit_status == 0 && job.result.is_object() &&
                            job.result.value("status", 1) == 0;
            job.phase = ok ? "updated" : "failed";
        }
        if (interruption::NowMs() >= next_draw) {
            console.Draw(jobs);
            next_draw = interruption::NowMs() + kRedrawMs;
        }
    }
    console.Draw(jobs);
    if (jobs.empty() && interruption::Requested()) return 1;
    if (jobs.empty()) {
        display.message(Level::ERROR, "No devices found to update");
        if (json_report != nullptr) json_report->updates(_link_name(type), 0, json::array(), false);
        return 1;
    }

    std::vector<json> entries;
    bool all_ok = true;
    for (const Job& job : jobs) {
        entries.push_back(_entry(job));
        all_ok = all_ok && entries.back()["ok"].get<bool>();
    }
    _table(entries, params.json ? stderr : stdout);
    if (json_report != nullptr) {
        json list = json::array();
        for (json& e : entries)
            list.push_back(std::move(e));
        json_report->updates(_link_name(type), limit, std::move(list), all_ok);
    }
    return all_ok ? 0 : 1;
}

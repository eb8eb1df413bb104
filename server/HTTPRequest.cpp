#include "server/HTTPRequest.h"

#include "app/Log.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex limitsLock;
HTTPRequest::Limits limits;
// The run's allowance of the total time-out: whether it is in force, and the time its requests
// have taken so far.
bool budgetActive = false;
Clock::duration budgetUsed{};

struct Transfer {
    HTTPResponse* response;
    size_t maxBody;
};

// libcurl's global state must exist before any handle, once per process.
void _global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::atexit([] { curl_global_cleanup(); });
    });
}

long _env_seconds(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > 24 * 3600) return fallback;
    return value;
}

const char* _env_nonempty(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? text : nullptr;
}

size_t _rcv_data(char* bytes, size_t size, size_t count, void* data) {
    auto* transfer = static_cast<Transfer*>(data);
    HTTPResponse* response = transfer->response;
    size_t n = size * count;
    if ((Log::package_bitmask & DEBUG_ServerComm) != 0) {
        // The chunk is not terminated: log a terminated copy of its first 100 bytes.
        char head[101];
        size_t shown = std::min<size_t>(n, 100);
        std::memcpy(head, bytes, shown);
        head[shown] = '\0';
        Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n",
                 static_cast<int>(size), static_cast<int>(count),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), head);
    }
    if (response->body().size() + n > transfer->maxBody) {
        Log::log(DEBUG_ServerComm, "rcv_data refuses a body over %zu bytes\n", transfer->maxBody);
        return 0; // libcurl ends the transfer with a write error
    }
    response->process(bytes, n);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(n));
    return n;
}

bool _certificate_failure(CURLcode rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
           rc == CURLE_SSL_ISSUER_ERROR;
}

// What a failed transfer says to the user: which limit ended a time-out (the deadline when it
// had passed, else the connect time-out while unconnected, else the stall rule), or the
// certificate's problem.
TransportProblem _problem(CURLcode rc, CURL* h, const char* detail, const HTTPRequest::Limits& use,
                          Clock::duration elapsed, Clock::duration allowed) {
    TransportProblem problem;
    if (_certificate_failure(rc)) {
        problem.kind = TransportProblem::CERTIFICATE;
        problem.detail = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
        // libcurl's deadline may fire a little before ours has counted it out; and a connect
        // limit beyond the deadline can never be what ended the request.
        const auto timerSlack = std::chrono::milliseconds(100);
        if (elapsed + timerSlack >= allowed ||
            (connected == 0 && std::chrono::seconds(use.connect_timeout_s) >= allowed)) {
            problem.kind = TransportProblem::TOTAL_TIMEOUT;
            problem.seconds = use.total_timeout_s;
        } else if (connected == 0) {
            problem.kind = TransportProblem::CONNECT_TIMEOUT;
            problem.seconds = use.connect_timeout_s;
        } else {
            problem.kind = TransportProblem::STALL_TIMEOUT;
            problem.seconds = use.stall_timeout_s;
        }
    }
    return problem;
}

// The time this request may take: the total time-out, or what the run's budget has left of it.
Clock::duration _allowed(const HTTPRequest::Limits& use) {
    const Clock::duration total = std::chrono::seconds(use.total_timeout_s);
    std::lock_guard<std::mutex> hold(limitsLock);
    return budgetActive ? total - budgetUsed : total;
}

void _spent(Clock::duration elapsed) {
    std::lock_guard<std::mutex> hold(limitsLock);
    if (budgetActive) budgetUsed += elapsed;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

} // namespace

std::string HTTPRequest::BuildURL(const char* url, const Query& query) {
    std::string full = url != nullptr ? url : "";
    if (!query.empty()) full += '?';
    for (const auto& [key, value] : query) {
        full += key;
        full += '=';
        // Values come from the server and the command line too (a firmware identifier with a
        // blank, a "&"): each is percent-encoded, so that it arrives as one value, as it was.
        std::unique_ptr<char, CurlFree> encoded(
            curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())));
        if (!encoded) throw std::runtime_error("Could not encode a query value");
        full += encoded.get();
        full += '&';
    }
    return full;
}

void HTTPRequest::SetLimits(const Limits& newLimits) {
    std::lock_guard<std::mutex> hold(limitsLock);
    limits = newLimits;
}

void HTTPRequest::StartRunBudget() {
    std::lock_guard<std::mutex> hold(limitsLock);
    budgetActive = true;
    budgetUsed = {};
}

void HTTPRequest::StopRunBudget() {
    std::lock_guard<std::mutex> hold(limitsLock);
    budgetActive = false;
    budgetUsed = {};
}

HTTPRequest::Limits HTTPRequest::GetLimits() {
    Limits current;
    {
        std::lock_guard<std::mutex> hold(limitsLock);
        current = limits;
    }
    current.connect_timeout_s =
        _env_seconds("UPDATER_HTTP_CONNECT_TIMEOUT", current.connect_timeout_s);
    current.stall_timeout_s = _env_seconds("UPDATER_HTTP_STALL_TIMEOUT", current.stall_timeout_s);
    current.total_timeout_s = _env_seconds("UPDATER_HTTP_TOTAL_TIMEOUT", current.total_timeout_s);
    return current;
}

HTTPResponse HTTPRequest::GET(const char* url, const Query& query) {
    _global_init();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    HTTPResponse response(BuildURL(url, query));
    if (!curl) throw std::runtime_error("Could not create curl instance");

    const Limits use = GetLimits();
    const Clock::duration allowed = _allowed(use);
    if (allowed <= Clock::duration::zero()) {
        Log::log(DEBUG_ServerComm, "GET(%s) not made: the run's %ld s for requests are used up\n",
                 response.get_request().c_str(), use.total_timeout_s);
        throw HTTPTransportError(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), "",
                                 {TransportProblem::TOTAL_TIMEOUT, "", use.total_timeout_s});
    }
    // libcurl's millisecond limits are longs; at least 1 ms, since 0 means none.
    const long allowed_ms = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(allowed).count()));
    Transfer transfer{&response, use.max_body_bytes};
    const char* caFile = _env_nonempty("UPDATER_CA_BUNDLE");
    if (caFile == nullptr) caFile = _env_nonempty("CURL_CA_BUNDLE");
    if (caFile == nullptr) caFile = _env_nonempty("SSL_CERT_FILE");
    const char* caDir = _env_nonempty("SSL_CERT_DIR");

    CURL* h = curl.get();
    CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, response.get_request().c_str());
    // Firmware from this server is written into devices: the chain and the name must check out.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
    if (rc == CURLE_OK && caFile != nullptr) rc = curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
    if (rc == CURLE_OK && caDir != nullptr) rc = curl_easy_setopt(h, CURLOPT_CAPATH, caDir);
    // Requests run on worker threads: no signals for time-outs.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, use.connect_timeout_s);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, HTTP_LOW_SPEED_BYTES_PER_SECOND);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, use.stall_timeout_s);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, allowed_ms);
    char detail[CURL_ERROR_SIZE] = "";
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

    long status = 0;
    Clock::duration elapsed{};
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
        const Clock::time_point start = Clock::now();
        rc = curl_easy_perform(h);
        elapsed = Clock::now() - start;
        _spent(elapsed);
    }
    if (rc == CURLE_OK) rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        if (detail[0] != '\0') Log::log(DEBUG_ServerComm, "GET failed: %s\n", detail);
        throw HTTPTransportError(curl_easy_strerror(rc), detail,
                                 _problem(rc, h, detail, use, elapsed, allowed));
    }

    response.set_status(status);
    return response;
}

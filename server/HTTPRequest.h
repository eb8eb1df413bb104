// One blocking HTTP or HTTPS GET with a query map, over libcurl's easy interface.
//
// The server's certificate chain and host name are always verified. A private update server's CA
// is trusted through the environment: the first set of
//   UPDATER_CA_BUNDLE, CURL_CA_BUNDLE, SSL_CERT_FILE   (a PEM file of CA certificates)
// replaces the system's bundle, and SSL_CERT_DIR names a hashed certificate folder.
//
// A connection that does not open within the connect time-out, a transfer that moves fewer than
// 16 bytes a second for the stall time-out, or a request not done within the total time-out
// (a server trickling a few bytes a second passes the stall rule) is abandoned with libcurl's
// error text. Each can be set with SetLimits() or, taking precedence, with the environment
// variables
//   UPDATER_HTTP_CONNECT_TIMEOUT, UPDATER_HTTP_STALL_TIMEOUT, UPDATER_HTTP_TOTAL_TIMEOUT
// (whole seconds, at least 1). Once StartRunBudget() was called, the total time-out bounds all
// requests from then on together, not each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

class HTTPResponse {
public:
    explicit HTTPResponse(std::string request) : request(std::move(request)) {}

    // The complete URL that was fetched, query included.
    const std::string& get_request() const { return request; }
    // The HTTP response code; 0 until the transfer has completed.
    int64_t get_status() const { return status; }
    // The body; it may hold any bytes, so readers that stop at a zero byte see only a prefix.
    const char* get_response() const { return response.c_str(); }
    const std::string& body() const { return response; }

    void set_status(int64_t code) { status = code; }
    void process(const char* bytes, size_t count) { response.append(bytes, count); }

private:
    std::string request;
    int64_t status = 0;
    std::string response;
};

// A transfer slower than this many bytes a second, for the stall time-out, is abandoned.
inline constexpr long HTTP_LOW_SPEED_BYTES_PER_SECOND = 16;

// Why a request failed, where the user can do something about it.
struct TransportProblem {
    enum Kind {
        NONE,
        CERTIFICATE,     // the server's certificate was not accepted, or no CA could be read
        CONNECT_TIMEOUT, // no connection within the connect time-out
        STALL_TIMEOUT,   // under the low speed for the stall time-out
        TOTAL_TIMEOUT,   // the total time-out (of the run, once its budget started) was used up
    };
    Kind kind = NONE;
    std::string detail; // CERTIFICATE: libcurl's account of what was wrong
    long seconds = 0;   // a time-out: the limit that ended the request

    bool timeout() const { return kind >= CONNECT_TIMEOUT; }
};

// The transport failure GET throws: what() is libcurl's description of the failure.
class HTTPTransportError : public std::runtime_error {
public:
    HTTPTransportError(const char* what, std::string detail, TransportProblem problem = {})
        : std::runtime_error(what), detail_(std::move(detail)), problem_(std::move(problem)) {}

    // libcurl's own account of this transfer's failure (for a certificate, what was wrong with
    // it); empty when it gave none.
    const std::string& detail() const { return detail_; }
    // The server's certificate could not be verified, or no CA certificates could be read.
    bool certificate() const { return problem_.kind == TransportProblem::CERTIFICATE; }
    const TransportProblem& problem() const { return problem_; }

private:
    std::string detail_;
    TransportProblem problem_;
};

// Whole seconds a request may take from start to end (all of a run's requests together, once
// its budget started).
inline constexpr long HTTP_TOTAL_TIMEOUT_S = 300;

class HTTPRequest {
public:
    using Query = std::map<std::string, std::string>;

    struct Limits {
        long connect_timeout_s = 15;
        long stall_timeout_s = 30;
        long total_timeout_s = HTTP_TOTAL_TIMEOUT_S;
        // Bodies larger than this are refused; firmware files are a few megabytes at most.
        size_t max_body_bytes = 64u << 20;
    };

    // Fetches url followed by "?" and every "key=value&" in key order, each value
    // percent-encoded (letters, digits and "-._~" stay as they are).
    // An HTTP error status is returned as a response; a transport failure throws
    // HTTPTransportError (a std::runtime_error) with libcurl's description of it.
    static HTTPResponse GET(const char* url, const Query& query);

    // The URL GET fetches for these arguments.
    static std::string BuildURL(const char* url, const Query& query);

    static void SetLimits(const Limits& limits);
    // The limits in force: those set, overridden by the environment variables above.
    static Limits GetLimits();

    // From now on every request takes its time from one allowance of the total time-out, so
    // that a command of several requests ends within that time, not within that time for each
    // request; a request that finds the allowance used up fails at once as timed out. Called
    // again, it starts a new allowance; StopRunBudget() gives every request its own again.
    static void StartRunBudget();
    static void StopRunBudget();
};

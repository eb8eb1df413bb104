// Under ThreadSanitizer: ZeroMQ and czmq synchronise their threads in code that is not
// instrumented (lock-free pipes, eventfd signalling), so their own workings look racy to it. Only
// reports with a frame inside those libraries are silenced.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libzmq.so\nrace:libczmq.so\n";
}

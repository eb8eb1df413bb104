// Under ThreadSanitizer: ZeroMQ and czmq synchronise their threads in code that is not
// instrumented (lock-free pipes, eventfd signalling), so their own workings look racy to it. So
// does a CURVE message that libsodium decrypts on ZeroMQ's I/O thread: that stack often ends in
// libsodium, short of ZeroMQ. Only reports with a frame inside those libraries are silenced.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libzmq.so\nrace:libczmq.so\nrace:libsodium.so\n";
}

# The object layer's reply filters, TCP/IP discovery replies and the probe of their endpoints.
updater_add_fuzzer(fuzz_uei_reply
  SOURCES fuzz_uei_reply.cpp
  LIBS vorlixane_cpp)
updater_add_fuzzer(fuzz_discovery_reply
  SOURCES fuzz_discovery_reply.cpp
  LIBS vorlixane_cpp)
# What a probed TCP/IP endpoint answers, against a walk of its frames.
updater_add_fuzzer(fuzz_discovery_probe
  SOURCES fuzz_discovery_probe.cpp
  LIBS vorlixane_cpp
  MAX_LEN 1024)
# Stream samples against a model of their layouts and of the stream table; store slot and
# factory-data transfers fed arbitrary replies.
updater_add_fuzzer(fuzz_stream_samples
  SOURCES fuzz_stream_samples.cpp
  LIBS vorlixane_cpp)
updater_add_fuzzer(fuzz_slot_replies
  SOURCES fuzz_slot_replies.cpp
  LIBS vorlixane_cpp)

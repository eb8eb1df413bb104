# The COBS framing stream's block reads agree with its byte reads.
# A kilobyte holds thirty whole frames and twice the stream's input buffer (see stream.cmake).
updater_add_fuzzer(fuzz_cobs_block
  SOURCES fuzz_cobs_block.cpp
  MAX_LEN 1024
  LIBS vorlixane)

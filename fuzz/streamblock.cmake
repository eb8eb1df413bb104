# The COBS framing stream's block reads agree with its byte reads.
updater_add_fuzzer(fuzz_cobs_block
  SOURCES fuzz_cobs_block.cpp
  LIBS vx_transport vx_stream vx_cobs vx_packet vx_platform vx_error)

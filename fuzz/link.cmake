# The link engine's receiving side over a whole byte stream, against a model of the framing.
updater_add_fuzzer(fuzz_link_frames
  SOURCES fuzz_link_frames.cpp
  MAX_LEN 1024
  RUNS 5000
  LIBS vx_linkregistry vx_link vx_transport vx_stream vx_cobs vx_packetfifo vx_packet vx_platform
       vx_error util)

# The link engine's receiving side over a whole byte stream, against a model of the framing.
updater_add_fuzzer(fuzz_link_frames
  SOURCES fuzz_link_frames.cpp
  MAX_LEN 1024
  RUNS 5000
  LIBS vorlixane util)

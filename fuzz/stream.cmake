# COBS decoding, and the COBS framing stream's receive and transmit paths.
updater_add_fuzzer(fuzz_cobs_decode
  SOURCES fuzz_cobs_decode.cpp
  LIBS vorlixane)
# A frame is at most 33 bytes on the wire: a kilobyte holds thirty of them and twice the
# stream's input buffer, and runs three to four times as fast as the default length.
updater_add_fuzzer(fuzz_cobs_stream
  SOURCES fuzz_cobs_stream.cpp
  MAX_LEN 1024
  LIBS vorlixane)
# Terminated records and strings read through a transport that is not always ready.
updater_add_fuzzer(fuzz_stream_records
  SOURCES fuzz_stream_records.cpp
  MAX_LEN 1024
  LIBS vorlixane)

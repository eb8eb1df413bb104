# The packet assembler fed arbitrary bytes.
updater_add_fuzzer(fuzz_packet_assembler
  SOURCES fuzz_packet_assembler.cpp
  LIBS vorlixane)
# Reply packets read as UEI payloads, and the version words they carry.
updater_add_fuzzer(fuzz_uei
  SOURCES fuzz_uei.cpp
  LIBS vorlixane)

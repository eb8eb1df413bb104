# The command-line parser on any argument list.
updater_add_fuzzer(fuzz_cli
  SOURCES fuzz_cli.cpp
  LIBS upd_cli upd_display vorlixane)

# What a run updating many devices hands each child run, and the status lines it gets back.
updater_add_fuzzer(fuzz_handoff
  SOURCES fuzz_handoff.cpp
  LIBS upd_handoff
  MAX_LEN 512)

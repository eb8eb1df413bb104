# The command-line parser on any argument list.
updater_add_fuzzer(fuzz_cli
  SOURCES fuzz_cli.cpp
  LIBS updater_app)

# What a run updating many devices hands each child run, and the status lines it gets back.
updater_add_fuzzer(fuzz_handoff
  SOURCES fuzz_handoff.cpp
  LIBS updater_app
  MAX_LEN 512)

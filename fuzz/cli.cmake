# The command-line parser on any argument list.
updater_add_fuzzer(fuzz_cli
  SOURCES fuzz_cli.cpp
  LIBS upd_cli upd_display vx_platform vx_error)

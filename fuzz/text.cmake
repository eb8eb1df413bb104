# Text from outside on its way to the console.
updater_add_fuzzer(fuzz_console_text
  SOURCES fuzz_console_text.cpp
  LIBS upd_display
  MAX_LEN 1024)

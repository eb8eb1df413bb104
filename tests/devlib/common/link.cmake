# Link engine and link registry against a scripted far end and the simulated module, over
# loopback TCP and COBS frames on pseudo-terminals.
# Each binary runs as one CTest test (through env): labels given to discovered GoogleTest cases
# lose all but the first, and these must carry "concurrent" to run under ThreadSanitizer.
updater_add_test(test_link_engine
  SOURCES test_link_engine.cpp
  LIBS vorlixane util
  LABELS concurrent
  WRAPPER env
  TIMEOUT 300)
# Against the simulated module.
updater_add_test(test_link_registry
  SOURCES test_link_registry.cpp
  LIBS vorlixane sim_module
  LABELS concurrent
  WRAPPER env
  TIMEOUT 300)
# Calls that block while another thread destroys or resets the link, and damaged COBS frames.
updater_add_test(test_link_safety
  SOURCES test_link_safety.cpp
  LIBS vorlixane sim_module
  LABELS concurrent
  WRAPPER env
  TIMEOUT 300)

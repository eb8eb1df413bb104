# Module, Link and the entity classes against the simulated module over TCP and COBS serial,
# and against a scripted module; the same over emulated USB; TCP/IP discovery in a private
# network namespace.
updater_add_test(test_object_layer
  SOURCES test_object_module.cpp test_object_entity.cpp
  LIBS vorlixane_cpp sim_module
  LABELS concurrent)
# Streams, store slots and factory data against the simulated and the scripted module.
updater_add_test(test_object_streams
  SOURCES test_object_streams.cpp
  LIBS vorlixane_cpp sim_module
  LABELS concurrent)
updater_add_test(test_object_slots
  SOURCES test_object_slots.cpp
  LIBS vorlixane_cpp sim_module
  LABELS concurrent)
# Over emulated USB: umockdev must be preloaded from the process start.
updater_add_test(test_object_usb
  SOURCES test_object_usb.cpp
  LIBS vorlixane_cpp sim_usb
  LABELS concurrent
  WRAPPER umockdev-wrapper)
# Multicast discovery: only inside a private network namespace.
updater_add_test(test_object_discovery
  SOURCES test_object_discovery.cpp
  LIBS vorlixane_cpp sim_module
  LABELS concurrent
  WRAPPER ${PROJECT_SOURCE_DIR}/scripts/netns-run)

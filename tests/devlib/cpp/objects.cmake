# Module, Link and the entity classes against the simulated module over TCP and COBS serial,
# and against a scripted module; the same over emulated USB; TCP/IP discovery in a private
# network namespace.
set(_object_libs vx_cpp_entity vx_cpp_link vx_usb vx_linkregistry vx_link vx_transport
    vx_stream vx_cobs vx_packetfifo vx_packet vx_platform vx_error)
if(TARGET sim_module)
  updater_add_test(test_object_layer
    SOURCES test_object_module.cpp test_object_entity.cpp
    LIBS ${_object_libs} sim_module
    LABELS concurrent)
endif()
# Streams, store slots and factory data against the simulated and the scripted module.
if(TARGET sim_module)
  updater_add_test(test_object_streams
    SOURCES test_object_streams.cpp
    LIBS ${_object_libs} sim_module
    LABELS concurrent)
  updater_add_test(test_object_slots
    SOURCES test_object_slots.cpp
    LIBS ${_object_libs} sim_module
    LABELS concurrent)
endif()
# Over emulated USB: umockdev must be preloaded from the process start.
if(TARGET sim_usb)
  updater_add_test(test_object_usb
    SOURCES test_object_usb.cpp
    LIBS ${_object_libs} sim_usb
    LABELS concurrent
    WRAPPER umockdev-wrapper)
endif()
# Multicast discovery: only inside a private network namespace.
if(TARGET sim_module)
  updater_add_test(test_object_discovery
    SOURCES test_object_discovery.cpp
    LIBS ${_object_libs} sim_module
    LABELS concurrent
    WRAPPER ${PROJECT_SOURCE_DIR}/scripts/netns-run)
endif()

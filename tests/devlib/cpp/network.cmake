# Modules that share a device through the local packet server a default connect makes: in this
# process, in another process, behind a router, found by loopback probing and by beacons. The
# server answers multicast: only inside a private network namespace.
if(TARGET sim_module)
  set(_network_libs vx_cpp_entity vx_cpp_link vx_usb vx_linkregistry vx_link vx_transport
      vx_stream vx_cobs vx_packetfifo vx_packet vx_platform vx_error)
  add_executable(module_client module_client.cpp)
  target_include_directories(module_client PRIVATE ${UPDATER_INCLUDE_DIRS})
  target_link_libraries(module_client PRIVATE ${_network_libs} Threads::Threads)

  updater_add_test(test_object_network
    SOURCES test_object_network.cpp ${PROJECT_SOURCE_DIR}/tests/devlib/common/tsan_zmq.cpp
    LIBS ${_network_libs} sim_module
    LABELS concurrent
    WRAPPER ${PROJECT_SOURCE_DIR}/scripts/netns-run
    TIMEOUT 300)
  target_compile_definitions(test_object_network
    PRIVATE MODULE_CLIENT="$<TARGET_FILE:module_client>")
  add_dependencies(test_object_network module_client)
endif()

# Modules that share a device through the local packet server a default connect makes: in this
# process, in another process, behind a router, found by loopback probing and by beacons. The
# server answers multicast: only inside a private network namespace.
add_executable(module_client module_client.cpp)
target_link_libraries(module_client PRIVATE vorlixane_cpp)

updater_add_test(test_object_network
  SOURCES test_object_network.cpp ${PROJECT_SOURCE_DIR}/tests/devlib/common/tsan_zmq.cpp
  LIBS vorlixane_cpp sim_module
  PROGRAMS MODULE_CLIENT=module_client
  LABELS concurrent
  WRAPPER ${PROJECT_SOURCE_DIR}/scripts/netns-run
  TIMEOUT 300)

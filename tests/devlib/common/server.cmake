# The local packet server, its client stream and packet-server discovery. Everything that
# multicasts or beacons runs inside a private network namespace.

# The server's rules for client frames, without sockets.
updater_add_test(test_server_broker
  SOURCES test_server_broker.cpp
  LIBS vorlixane)

# A client in a process of its own.
add_executable(server_client server_client.cpp tsan_zmq.cpp)
target_link_libraries(server_client PRIVATE vorlixane)

updater_add_test(test_server
  SOURCES test_server.cpp tsan_zmq.cpp
  LIBS vorlixane sim_module
  PROGRAMS SERVER_CLIENT=server_client
  LABELS concurrent
  WRAPPER ${PROJECT_SOURCE_DIR}/scripts/netns-run
  TIMEOUT 300)

# Hostile and heavy load: floods, caps, oversized frames, clients of another user.
updater_add_test(test_server_load
  SOURCES test_server_load.cpp tsan_zmq.cpp
  LIBS vorlixane sim_module
  PROGRAMS SERVER_CLIENT=server_client
  LABELS concurrent
  WRAPPER ${PROJECT_SOURCE_DIR}/scripts/netns-run
  TIMEOUT 300)

updater_add_test(test_discovery_lanwire
  SOURCES test_discovery_lanwire.cpp tsan_zmq.cpp
  LIBS vorlixane sim_module
  PROGRAMS SERVER_CLIENT=server_client
  LABELS concurrent
  WRAPPER ${PROJECT_SOURCE_DIR}/scripts/netns-run
  TIMEOUT 300)

# The local packet server, its client stream and packet-server discovery. Everything here
# multicasts or beacons, so each binary runs inside a private network namespace.
if(TARGET sim_module)
  set(_server_libs vx_linkregistry vx_link vx_transport vx_stream vx_cobs vx_packetfifo
      vx_packet vx_platform vx_error)

  # A client in a process of its own.
  add_executable(server_client server_client.cpp)
  target_link_libraries(server_client PRIVATE ${_server_libs} Threads::Threads)

  updater_add_test(test_server
    SOURCES test_server.cpp
    LIBS ${_server_libs} sim_module
    LABELS concurrent
    WRAPPER ${PROJECT_SOURCE_DIR}/scripts/netns-run
    TIMEOUT 300)
  target_compile_definitions(test_server PRIVATE SERVER_CLIENT="$<TARGET_FILE:server_client>")
  add_dependencies(test_server server_client)
endif()

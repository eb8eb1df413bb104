# The tool's -D with 16 simulated modules on emulated USB beside enumerating the bus alone.
if(TARGET sim_usb)
  add_executable(bench_discover bench_discover.cpp)
  target_link_libraries(bench_discover PRIVATE vx_usb vx_linkregistry vx_link vx_transport
    vx_stream vx_cobs vx_packetfifo vx_packet vx_platform vx_error sim_module sim_usb
    Threads::Threads)
  add_dependencies(bench_discover Updater)
  target_compile_definitions(bench_discover PRIVATE
    UPDATER_BINARY="$<TARGET_FILE:Updater>"
    NETNS_RUN="${PROJECT_SOURCE_DIR}/scripts/netns-run")
endif()

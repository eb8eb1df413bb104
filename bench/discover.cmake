# The tool's -D with 16 simulated modules on emulated USB beside enumerating the bus alone.
add_executable(bench_discover bench_discover.cpp)
target_link_libraries(bench_discover PRIVATE vorlixane sim_usb)
add_dependencies(bench_discover Updater)
target_compile_definitions(bench_discover PRIVATE
  UPDATER_BINARY="$<TARGET_FILE:Updater>"
  NETNS_RUN="${PROJECT_SOURCE_DIR}/scripts/netns-run")

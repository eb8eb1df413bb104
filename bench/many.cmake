# The tool's -U of 16 simulated modules on TCP/IP in one run beside the -U of one of them.
add_executable(bench_many bench_many.cpp)
target_link_libraries(bench_many PRIVATE sim_module sim_birdfile)
add_dependencies(bench_many Updater)
target_compile_definitions(bench_many PRIVATE
  UPDATER_BINARY="$<TARGET_FILE:Updater>"
  NETNS_RUN="${PROJECT_SOURCE_DIR}/scripts/netns-run")

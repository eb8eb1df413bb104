# The upgrade protocol's transfer of a 256 KiB image over loopback TCP and emulated USB, by data
# packets and by byte runs, beside the raw round trips of the same link; the waits of a whole
# update for a restarting device, beside its restart time (in a private network namespace).
add_executable(bench_update bench_update.cpp)
target_link_libraries(bench_update PRIVATE upd_updater sim_birdfile sim_usb)
target_compile_definitions(bench_update PRIVATE
  NETNS_RUN="${PROJECT_SOURCE_DIR}/scripts/netns-run")

# The seed maker behind `make fuzz-seeds` (not a fuzz target): writes the seeds that come from
# the BIRD file builder, the simulated update server and the library's own encoders.
add_executable(fuzz-seeds make_seeds.cpp)
target_link_libraries(fuzz-seeds PRIVATE upd_server sim_birdfile update_server_sim)

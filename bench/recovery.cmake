# Recovery over the simulated boot ROMs on paced pseudo-terminals, beside the line-rate bound.
add_executable(bench_recovery bench_recovery.cpp)
target_link_libraries(bench_recovery PRIVATE upd_recovery sim_bootrom)

# COBS+CRC framing throughput; CPU cost of idle serial and socket read loops.
add_executable(bench_stream bench_stream.cpp)
target_link_libraries(bench_stream PRIVATE vorlixane util)

# UEI gets through the object layer beside a raw ping-pong of the same bytes, over loopback TCP,
# a COBS pseudo-terminal and an emulated USB device.
add_executable(bench_object bench_object.cpp)
target_link_libraries(bench_object PRIVATE vorlixane_cpp sim_usb)
# Stream samples to a callback and the reader's time per sample; store slot throughput beside
# raw round trips of the same size.
add_executable(bench_streams bench_streams.cpp)
target_link_libraries(bench_streams PRIVATE vorlixane_cpp sim_module)

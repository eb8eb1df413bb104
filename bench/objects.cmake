# UEI gets through the object layer beside a raw ping-pong of the same bytes, over loopback TCP,
# a COBS pseudo-terminal and an emulated USB device.
if(TARGET sim_usb)
  add_executable(bench_object bench_object.cpp)
  target_link_libraries(bench_object PRIVATE vx_cpp_entity vx_cpp_link vx_usb vx_linkregistry
    vx_link vx_transport vx_stream vx_cobs vx_packetfifo vx_packet vx_platform vx_error sim_usb
    Threads::Threads)
endif()
# Stream samples to a callback and the reader's time per sample; store slot throughput beside
# raw round trips of the same size.
if(TARGET sim_module)
  add_executable(bench_streams bench_streams.cpp)
  target_link_libraries(bench_streams PRIVATE vx_cpp_entity vx_cpp_link vx_usb vx_linkregistry
    vx_link vx_transport vx_stream vx_cobs vx_packetfifo vx_packet vx_platform vx_error sim_module
    Threads::Threads)
endif()

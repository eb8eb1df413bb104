# Request/reply round trips through the link engine beside a raw ping-pong of the same frames,
# over loopback TCP, a COBS pseudo-terminal, emulated USB and a transport that cannot wait for
# input; CPU of an idle open link.
add_executable(bench_link bench_link.cpp)
target_link_libraries(bench_link PRIVATE vorlixane sim_usb util)

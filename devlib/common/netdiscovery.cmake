# Discovery of local packet servers (loopback multicast slots and UDP beacons), the multicast
# endpoint and the process-wide beacon interface, and the ZeroMQ setup shared with the server.
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq libczmq)

updater_unit(vx_netdiscovery LAYER vorlixane
  SOURCES aDiscoveryLanwire.cpp aMulticast.cpp zBeaconInterface.cpp aZmq.cpp
  DEPS vx_link vx_packet vx_platform vx_error PkgConfig::ZMQ)

# USB discovery dispatches the packet-server types here (usb.cmake links this archive).
add_library(vx_netdiscovery_archive STATIC $<TARGET_OBJECTS:vx_netdiscovery>)
target_link_libraries(vx_netdiscovery_archive PUBLIC PkgConfig::ZMQ Threads::Threads)

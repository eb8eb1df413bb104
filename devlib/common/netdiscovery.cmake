# Discovery of local packet servers (loopback multicast slots and UDP beacons), the multicast
# endpoint and the process-wide beacon interface, and the ZeroMQ setup and CURVE keys shared
# with the server.
#
# libzmq and libczmq are linked by the paths pkg-config gives rather than as pkg-config
# requirements of the installed library: the static link flags Debian's libczmq announces name
# an archive no package ships, so a program linking the device library statically takes these
# two shared.
pkg_check_modules(ZMQ REQUIRED libzmq libczmq)
set(VX_ZMQ_LIBRARIES ${ZMQ_LINK_LIBRARIES})

updater_unit(vx_netdiscovery LAYER vorlixane
  SOURCES aDiscoveryLanwire.cpp aMulticast.cpp zBeaconInterface.cpp aZmq.cpp aServerAccess.cpp
  DEPS vx_link vx_packet vx_platform vx_error ${VX_ZMQ_LIBRARIES})
target_include_directories(vx_netdiscovery PUBLIC ${ZMQ_INCLUDE_DIRS})
target_compile_options(vx_netdiscovery PUBLIC ${ZMQ_CFLAGS_OTHER})

# USB discovery dispatches the packet-server types here (usb.cmake links this archive).
add_library(vx_netdiscovery_archive STATIC $<TARGET_OBJECTS:vx_netdiscovery>)
target_link_libraries(vx_netdiscovery_archive PUBLIC ${VX_ZMQ_LIBRARIES} Threads::Threads)

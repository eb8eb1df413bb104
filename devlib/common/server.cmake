# The local packet server (broker, sync and discovery workers) and its client stream.
updater_unit(vx_server LAYER vorlixane
  SOURCES aServer_ZeroMQ.cpp aServerBroker.cpp aStream_ZeroMQClient.cpp
  DEPS vx_netdiscovery vx_link vx_packetfifo vx_packet vx_platform vx_error ${VX_ZMQ_LIBRARIES})

# The registry makes client links and pairs servers with device links; like the USB transport,
# the server reaches the registry's users as an archive of its objects.
add_library(vx_server_archive STATIC $<TARGET_OBJECTS:vx_server>)
target_link_libraries(vx_server_archive PUBLIC vx_netdiscovery_archive ${VX_ZMQ_LIBRARIES}
                      Threads::Threads)
target_link_libraries(vx_linkregistry INTERFACE vx_server_archive)

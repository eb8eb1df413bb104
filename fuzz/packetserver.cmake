# The local packet server: client frames through the broker's rules, and the answers of
# packet-server discovery.
updater_add_fuzzer(fuzz_packet_server_frames
  SOURCES fuzz_packet_server_frames.cpp
  MAX_LEN 2048
  LIBS vx_server vx_linkregistry vx_link vx_transport vx_stream vx_cobs vx_packetfifo vx_packet
       vx_platform vx_error)
updater_add_fuzzer(fuzz_discovery_replies
  SOURCES fuzz_discovery_replies.cpp
  MAX_LEN 512
  LIBS vx_netdiscovery vx_linkregistry vx_link vx_transport vx_stream vx_cobs vx_packetfifo
       vx_packet vx_platform vx_error)

# The local packet server: client frames through the broker's rules, the device's replies and
# the replies it still owes, the streaming batch, and the client stream's framing; the answers
# of packet-server discovery and what discovery and the servers hear.
updater_add_fuzzer(fuzz_packet_server_frames
  SOURCES fuzz_packet_server_frames.cpp
  MAX_LEN 2048
  LIBS vorlixane)
# A request and a few runs of reply packets: a run of full packets is some 30 bytes a packet.
updater_add_fuzzer(fuzz_packet_server_replies
  SOURCES fuzz_packet_server_replies.cpp
  MAX_LEN 2048
  LIBS vorlixane)
# Enough packets for a couple of batches of 4 KB.
updater_add_fuzzer(fuzz_packet_server_batches
  SOURCES fuzz_packet_server_batches.cpp
  MAX_LEN 12288
  LIBS vorlixane)
updater_add_fuzzer(fuzz_client_frames
  SOURCES fuzz_client_frames.cpp
  MAX_LEN 2048
  LIBS vorlixane)
updater_add_fuzzer(fuzz_discovery_replies
  SOURCES fuzz_discovery_replies.cpp
  MAX_LEN 512
  LIBS vorlixane)
# A few dozen beacons of a specifier's size.
updater_add_fuzzer(fuzz_discovery_requests
  SOURCES fuzz_discovery_requests.cpp
  MAX_LEN 4096
  LIBS vorlixane)

# The upgrade command's replies, driven through the update's own exchanges with a stand-in for
# the device; the replies the update and the router scan read from a device.
set(_fuzz_updater_libs upd_updater upd_recovery upd_store upd_server upd_display vx_cpp_entity
    vx_cpp_link vx_usb vx_linkregistry vx_link vx_transport vx_stream vx_cobs vx_packetfifo
    vx_packet vx_platform vx_error)
updater_add_fuzzer(fuzz_upgrade_replies
  SOURCES fuzz_upgrade_replies.cpp
  LIBS ${_fuzz_updater_libs})
updater_add_fuzzer(fuzz_device_replies
  SOURCES fuzz_device_replies.cpp
  LIBS ${_fuzz_updater_libs} sim_birdfile)

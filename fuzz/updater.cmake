# The upgrade command's replies, driven through the update's own exchanges with a stand-in for
# the device; the replies the update and the router scan read from a device.
set(_fuzz_updater_libs upd_updater upd_recovery upd_store upd_server upd_display vorlixane_cpp)
updater_add_fuzzer(fuzz_upgrade_replies
  SOURCES fuzz_upgrade_replies.cpp
  LIBS ${_fuzz_updater_libs})
updater_add_fuzzer(fuzz_device_replies
  SOURCES fuzz_device_replies.cpp
  LIBS ${_fuzz_updater_libs} sim_birdfile)

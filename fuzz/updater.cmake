# The upgrade command's replies, driven through the update's own exchanges with a stand-in for
# the device; the replies the update and the router scan read from a device.
updater_add_fuzzer(fuzz_upgrade_replies
  SOURCES fuzz_upgrade_replies.cpp
  LIBS upd_updater)
updater_add_fuzzer(fuzz_device_replies
  SOURCES fuzz_device_replies.cpp
  LIBS upd_updater sim_birdfile)

# The i.MX RT serial download protocol client against the simulated boot ROM: on a
# pseudo-terminal here, as an emulated USB HID device under umockdev in test_sdp_hid.
updater_add_test(test_sdp_loader
  SOURCES test_sdp_loader.cpp
  LIBS upd_recovery sim_bootrom util
  LABELS concurrent
  WRAPPER env
  TIMEOUT 300)
updater_add_test(test_sdp_hid
  SOURCES test_sdp_hid.cpp
  LIBS upd_recovery sim_bootrom_hid
  LABELS concurrent
  WRAPPER umockdev-wrapper
  TIMEOUT 300)

# The simulator programs themselves.
updater_add_test(test_bootrom_programs
  SOURCES test_bootrom_programs.cpp
  LIBS upd_recovery
  PROGRAMS LPC_ISP_SIM=lpc-isp-sim SDP_SIM=sdp-sim)

# The LPC17xx serial ISP client and its flash layout, against the simulated boot ROM. One binary
# as one test: the boot ROM runs on its own thread, so the whole set runs under ThreadSanitizer.
updater_add_test(test_nxp_serial
  SOURCES test_nxp_serial.cpp
  LIBS upd_recovery sim_bootrom
  LABELS concurrent
  WRAPPER env
  TIMEOUT 300)

# The simulated boot ROMs against the chips' exchanges written out byte for byte.
updater_add_test(test_bootrom_exchanges
  SOURCES test_bootrom_exchanges.cpp
  LIBS sim_bootrom util
  LABELS concurrent
  TIMEOUT 300)

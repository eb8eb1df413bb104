# USB transport and USB discovery.
# No usbfs at all: runs as it is, without emulation.
updater_add_test(test_usb_nousb
  SOURCES test_usb_nousb.cpp
  LIBS vorlixane)
# Against emulated devices: umockdev must be preloaded from the process start.
updater_add_test(test_usb
  SOURCES test_usb.cpp
  LIBS vorlixane sim_usb
  LABELS concurrent
  WRAPPER umockdev-wrapper)
# The link engine over emulated USB to the simulated module.
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
updater_add_test(test_usb_link
  SOURCES test_usb_link.cpp
  LIBS vorlixane sim_usb PkgConfig::UDEV
  LABELS concurrent
  WRAPPER umockdev-wrapper)
# The probe of a TCP/IP endpoint, and waiting for a module on the loopback to answer again.
updater_add_test(test_discovery_tcpip
  SOURCES test_discovery_tcpip.cpp
  LIBS vorlixane sim_module
  LABELS concurrent
  WRAPPER env)

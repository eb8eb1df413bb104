# The serial number descriptor text of a USB device.
updater_add_fuzzer(fuzz_usb_serial
  SOURCES fuzz_usb_serial.cpp
  MAX_LEN 64
  LIBS vorlixane)
# The configuration a device describes itself with: its interfaces and endpoints. A
# configuration is at most a few hundred bytes.
updater_add_fuzzer(fuzz_usb_descriptors
  SOURCES fuzz_usb_descriptors.cpp
  MAX_LEN 512
  LIBS vorlixane)
# Bulk IN transfers and the reads that take them: a few transfers of the read buffer's size.
updater_add_fuzzer(fuzz_usb_bulk_in
  SOURCES fuzz_usb_bulk_in.cpp
  MAX_LEN 4096
  LIBS vorlixane)

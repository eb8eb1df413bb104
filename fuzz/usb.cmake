# The serial number descriptor text of a USB device.
updater_add_fuzzer(fuzz_usb_serial
  SOURCES fuzz_usb_serial.cpp
  MAX_LEN 64
  LIBS vx_usb vx_linkregistry vx_link vx_transport vx_stream vx_cobs vx_packetfifo vx_packet
       vx_platform vx_error)

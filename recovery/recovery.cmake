# Boot ROM clients for recovery: the LPC17xx serial ISP client with its flash image layout, and
# the i.MX RT serial download protocol over USB HID (hidapi, hidraw backend) or a serial port.
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)

updater_unit(upd_recovery LAYER updater_app
  SOURCES NXPSerialClass.cpp NXPSerialSync.cpp LpcFlashImage.cpp SDPLoader.cpp SDPLoaderHID.cpp SDPLoaderSerial.cpp
  DEPS upd_display vorlixane PkgConfig::HIDAPI)

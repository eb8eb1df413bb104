# Boot ROM clients for recovery: the LPC17xx serial ISP client and its flash image layout.
updater_unit(upd_recovery LAYER updater_app
  SOURCES NXPSerialClass.cpp LpcFlashImage.cpp
  DEPS upd_display vx_transport vx_stream vx_platform vx_error)

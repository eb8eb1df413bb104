# The object layer: Module and Link (connecting, the registry use, the raw module queries, the
# UEI exchange, streams, store slots and factory data), and the entity proxies over them.
updater_unit(vx_cpp_link LAYER vorlixane_cpp
  SOURCES Link.cpp Module.cpp Stream.cpp SlotTransfer.cpp
  DEPS vx_usb vx_linkregistry vx_link vx_packet vx_platform vx_error)
updater_unit(vx_cpp_entity LAYER vorlixane_cpp
  SOURCES Entity.cpp SystemClass.cpp I2CClass.cpp
  DEPS vx_cpp_link vx_packet vx_error)

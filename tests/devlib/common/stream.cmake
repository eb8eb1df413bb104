# Byte streams: the stream object and file streams, COBS coding, serial streams on
# pseudo-terminals, socket streams against a loopback listener.
updater_add_test(test_stream
  SOURCES test_stream.cpp
  LIBS vorlixane)
updater_add_test(test_stream_cobs
  SOURCES test_stream_cobs.cpp
  LIBS vorlixane)
updater_add_test(test_stream_serial
  SOURCES test_stream_serial.cpp
  LIBS vorlixane util)
# Threaded: registered as one whole binary, since cases discovered one by one keep only
# their first label and this one must carry "concurrent" to run under ThreadSanitizer.
updater_add_test(test_stream_socket
  SOURCES test_stream_socket.cpp
  LIBS vorlixane
  LABELS concurrent
  WRAPPER env)
# Block reads: the stream object's, COBS frames a run at a time, serial and socket streams.
updater_add_test(test_stream_block
  SOURCES test_stream_block.cpp
  LIBS vorlixane util)

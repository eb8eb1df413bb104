# Boot ROM replies: the LPC serial ISP text protocol, and the i.MX RT serial download protocol.
updater_add_fuzzer(fuzz_isp_replies
  SOURCES fuzz_isp_replies.cpp
  LIBS upd_recovery)
updater_add_fuzzer(fuzz_sdp_replies
  SOURCES fuzz_sdp_replies.cpp
  LIBS upd_recovery)

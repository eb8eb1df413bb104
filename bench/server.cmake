# UEI gets through the local packet server from client processes beside the direct link, and
# streaming fan-out; runs itself in a private network namespace.
if(TARGET server_client) # made with the tests
  add_executable(bench_server bench_server.cpp)
  target_link_libraries(bench_server PRIVATE vorlixane sim_module)
  target_compile_definitions(bench_server PRIVATE
    SERVER_CLIENT="$<TARGET_FILE:server_client>"
    NETNS_RUN="${PROJECT_SOURCE_DIR}/scripts/netns-run")
  add_dependencies(bench_server server_client)
endif()

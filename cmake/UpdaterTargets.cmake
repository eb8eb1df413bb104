# Build helpers shared by every folder: tests, fuzz targets, and the folders' own CMake files.
#
# Each layer is a library of its folder that carries its include folders, its outside libraries
# and the layers below it, so a program or a test names only the layer it uses:
#   vorlixane      core library     (devlib/common)
#   vorlixane_cpp  object layer     (devlib/cpp)
#   upd_store, upd_server, upd_recovery
#   upd_updater    the orchestration (updater)
#   updater_app    the application (app; its display and log, upd_display, sit below every
#                  application layer)
# Layers depend one way: app -> updater -> store/server/recovery -> devlib/cpp -> devlib/common.

# updater_add_test(<name> SOURCES <src>... [LIBS <target>...] [LABELS <l>...]
#                  [PROGRAMS <MACRO>=<target>...] [WRAPPER <cmd>...] [TIMEOUT <s>])
# LIBS names the layer the test exercises (and the simulators it drives in process).
# PROGRAMS are built programs the test runs: each is built before the test, and its path is
# the string macro <MACRO> in the test's sources.
# Without WRAPPER every GoogleTest case becomes its own CTest test.
# With WRAPPER the whole binary runs as one test under that command (used for
# the private network namespace and for umockdev).
function(updater_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROGRAMS;WRAPPER" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  foreach(program IN LISTS T_PROGRAMS)
    if(NOT program MATCHES "^([A-Z][A-Z0-9_]*)=(.+)$")
      message(FATAL_ERROR "updater_add_test(${name}): PROGRAMS takes MACRO=target, not ${program}")
    endif()
    set(macro ${CMAKE_MATCH_1})
    set(target ${CMAKE_MATCH_2})
    add_dependencies(${name} ${target})
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${target}>")
  endforeach()
  set(labels unit ${T_LABELS})
  if(T_WRAPPER)
    add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${T_TIMEOUT})
    # The discovery script cannot carry a list-valued property, so the labels are set by a
    # second script that CTest runs after it, over the tests it discovered.
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${label_script}"
      "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  endif()
endfunction()

# updater_add_fuzzer(<name> SOURCES <src>... [LIBS <target>...] [RUNS <n>] [MAX_LEN <n>]
#                    [DICT <file>])
# A libFuzzer target with its seed corpus in fuzz/corpus/<name>/ (required) and, when
# fuzz/dict/<name>.dict exists or DICT names a file in fuzz/dict/, a dictionary. CTest of the
# fuzz build replays the corpus and then runs RUNS new inputs (a smoke run); scripts/fuzz runs
# the targets for longer and merges what they find (see fuzz/README.md). Every target is listed
# in <build>/fuzz/targets.tsv for that script (updater_write_fuzz_manifest).
if(UPDATER_FUZZ)
  add_custom_target(fuzzers)
  enable_testing()
endif()
function(updater_add_fuzzer name)
  cmake_parse_arguments(F "" "RUNS;MAX_LEN;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "updater_add_fuzzer(${name}): no seed corpus in fuzz/corpus/${name}/")
  endif()
  if(NOT F_DICT)
    set(F_DICT ${name}.dict)
  endif()
  set(dict ${PROJECT_SOURCE_DIR}/fuzz/dict/${F_DICT})
  if(NOT EXISTS ${dict})
    set(dict "-")
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set_property(GLOBAL APPEND_STRING PROPERTY UPDATER_FUZZ_MANIFEST
    "${name}\t$<TARGET_FILE:${name}>\t${corpus}\t${dict}\t${F_MAX_LEN}\t${F_RUNS}\n")
  add_test(NAME ${name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fuzz smoke ${CMAKE_BINARY_DIR} ${name})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# Writes <build>/fuzz/targets.tsv once every target is declared: name, executable, corpus,
# dictionary ("-" for none), longest input and smoke-run inputs, one target a line.
function(updater_write_fuzz_manifest)
  get_property(lines GLOBAL PROPERTY UPDATER_FUZZ_MANIFEST)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/targets.tsv CONTENT "${lines}")
endfunction()

# Folders grow by files, not by edits to one shared list: every <module>.cmake beside the
# calling CMakeLists.txt is included (in name order), and every subfolder that has a
# CMakeLists.txt is added. Macros, so that the included files share the caller's scope.
macro(updater_include_modules)
  file(GLOB _updater_modules CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _updater_modules)
  foreach(_updater_module IN LISTS _updater_modules)
    include(${_updater_module})
  endforeach()
endmacro()

macro(updater_add_subdirectories)
  file(GLOB _updater_children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _updater_children)
  foreach(_updater_child IN LISTS _updater_children)
    if(IS_DIRECTORY ${_updater_child} AND EXISTS ${_updater_child}/CMakeLists.txt)
      add_subdirectory(${_updater_child})
    endif()
  endforeach()
endmacro()

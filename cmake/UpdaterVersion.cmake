# The version number lives once, in the library's version header; the project, the shared
# library's soname and the Debian package take it from there. Read before project().
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../devlib/common/aVersion.h _updater_version_lines
     REGEX "^#define aVERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
foreach(_updater_part MAJOR MINOR PATCH)
  set(_updater_${_updater_part} "")
  foreach(_updater_line IN LISTS _updater_version_lines)
    if(_updater_line MATCHES "^#define aVERSION_${_updater_part} +([0-9]+)$")
      set(_updater_${_updater_part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(_updater_${_updater_part} STREQUAL "")
    message(FATAL_ERROR "aVersion.h defines no aVERSION_${_updater_part}")
  endif()
endforeach()
set(UPDATER_VERSION "${_updater_MAJOR}.${_updater_MINOR}.${_updater_PATCH}")

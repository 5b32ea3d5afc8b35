# Registers a GoogleTest program's tests with ctest, one ctest test per suite: each process start
# of a sanitized test program loads about a hundred libraries (half a second of processor time),
# so a suite runs in one process. The suites named in SPLIT run one test per process, so ctest
# can spread a slow suite over the processors (and suites that need a fresh process get one).
# The suites named in HEAVY are slow but hold few tests: they run whole, started first.
# The list is read from the built program after each link, as gtest_discover_tests does.
#   qm_add_test_groups(<target> [SPLIT <suite>...] [HEAVY <suite>...] [ENVIRONMENT <NAME=value>...])
function(qm_add_test_groups target)
  cmake_parse_arguments(arg "" "" "SPLIT;HEAVY;ENVIRONMENT" ${ARGN})
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  # The lists go through a file (a command line would split them at their semicolons), written
  # only when they change, so the list is made again when they or the program change.
  set(settings_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_settings.cmake")
  file(CONFIGURE OUTPUT "${settings_file}" @ONLY CONTENT
    "set(SPLIT [==[${arg_SPLIT}]==])\nset(HEAVY [==[${arg_HEAVY}]==])\nset(ENVIRONMENT [==[${arg_ENVIRONMENT}]==])\n")
  set(script "${PROJECT_SOURCE_DIR}/cmake/test_groups_list.cmake")
  add_custom_command(OUTPUT "${list_file}"
    COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${target}>" "-DOUTPUT=${list_file}"
      "-DSETTINGS=${settings_file}" -P "${script}"
    DEPENDS ${target} "${settings_file}" "${script}"
    VERBATIM)
  add_custom_target(${target}_groups ALL DEPENDS "${list_file}")
  file(WRITE "${include_file}"
    "if(EXISTS \"${list_file}\")\n"
    "  include(\"${list_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

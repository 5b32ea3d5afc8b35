# Script half of qm_add_test_groups (test_groups.cmake): lists PROGRAM's tests and writes the
# ctest file OUTPUT with one test per suite, or per test for the suites in SPLIT. The suites in
# HEAVY stay whole but start early, like the split ones.
cmake_minimum_required(VERSION 3.25)
include("${SETTINGS}")

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()

set(props "")
if(ENVIRONMENT)
  string(REPLACE ";" "\\;" env "${ENVIRONMENT}")
  string(APPEND props " ENVIRONMENT [==[${env}]==]")
endif()
set(script "")
# Adds one ctest test named `name` running the program with `filter`; `more` adds properties.
macro(add_one name filter more)
  string(APPEND script "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES${props}${more})\n")
endmacro()

# The listing: "Suite." lines, each followed by its tests indented by two spaces; a parameterised
# suite or test carries a "  # GetParam() = …" comment.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST SPLIT AND NOT suite MATCHES "^DISABLED_")
      if(suite IN_LIST HEAVY)
        add_one("${suite}" "${suite}.*" " COST 50")
      else()
        add_one("${suite}" "${suite}.*" "")
      endif()
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND suite IN_LIST SPLIT)
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_")
      # The slow tests start first (without a record of earlier runs ctest runs by cost).
      add_one("${suite}.${test}" "${suite}.${test}" " COST 50")
    endif()
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")

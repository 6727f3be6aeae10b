# Run after a test program is linked: lists its GoogleTest suites and writes a
# ctest file with one test per suite (its cases run in one process, as a
# developer running the program runs them), or one per case for the suites
# named in PER_CASE_SUITES (cases that need a process of their own).
#   -DTEST_EXECUTABLE=... -DTEST_LABEL=... -DCTEST_FILE=... [-DPER_CASE_SUITES=a,b]
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 120)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${_rc}): ${_err}")
endif()
string(REPLACE "," ";" _per_case "${PER_CASE_SUITES}")
# Suite lines start in the first column and end with a dot (a comment may
# follow); case lines are indented. Parameter texts may hold any character, so
# the output is read with regular expressions, never split into a list.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\.|\n  [^ \n]+" _items "${_out}")
set(_content "")
set(_suite "")
foreach(_item IN LISTS _items)
  string(STRIP "${_item}" _item)
  if(_item MATCHES "\\.$")
    string(REGEX REPLACE "\\.$" "" _suite "${_item}")
    if(NOT _suite IN_LIST _per_case)
      set(_name "${_suite}")
      set(_filter "${_suite}.*")
    else()
      continue()
    endif()
  elseif(_suite IN_LIST _per_case)
    set(_name "${_suite}.${_item}")
    set(_filter "${_suite}.${_item}")
  else()
    continue()
  endif()
  string(APPEND _content
         "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_filter}]==])\n"
         "set_tests_properties([==[${_name}]==] PROPERTIES LABELS ${TEST_LABEL})\n")
endforeach()
if(_content STREQUAL "")
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no tests")
endif()
file(WRITE "${CTEST_FILE}" "${_content}")

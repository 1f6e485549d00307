# Lists the tests of a quelt test executable and writes the CTest file that
# registers them (see QueltDiscoverTests.cmake). Runs inside ctest (PRE_TEST)
# or as `cmake -D _quelt_params_file=FILE -P` after a build (POST_BUILD).
cmake_minimum_required(VERSION 3.25)
include("${_quelt_params_file}")

function(_quelt_argument out value)
  if(value MATCHES "^\n")
    # A bracket argument drops a leading line feed: quote instead.
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
    return()
  endif()
  set(equals "=")
  while(value MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[${value}]${equals}]" PARENT_SCOPE)
endfunction()

function(_quelt_fail text)
  # The file stays behind without tests, so the next ctest lists again.
  file(REMOVE "${_quelt_tests_file}")
  message(FATAL_ERROR "quelt_discover_tests: ${text}")
endfunction()

# The listing: JSON with each test's kind (ignored tests included, marked), and none
# of the runner's variables that would cut it to one shard or one filter.
execute_process(
  COMMAND "${_quelt_cmake}" -E env
          --unset=TEST_TOTAL_SHARDS --unset=TEST_SHARD_INDEX
          --unset=GTEST_TOTAL_SHARDS --unset=GTEST_SHARD_INDEX
          --unset=TEST_SHARD_STATUS_FILE --unset=TEST_PREMATURE_EXIT_FILE
          --unset=XML_OUTPUT_FILE --unset=TESTBRIDGE_TEST_ONLY
          QUELT_ALLOW_UNSTABLE=1 QUELT_LIST_TEST_KIND=1
          "${_quelt_executable}" -Z unstable-options --format json --list
  WORKING_DIRECTORY "${_quelt_working_directory}"
  TIMEOUT ${_quelt_discovery_timeout}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  _quelt_fail("listing the tests of ${_quelt_target} (${_quelt_executable}) failed: ${status}\n${errors}${listing}")
endif()

set(registered "")
set(found 0)
set(rest "${listing}")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endif()
  if(line STREQUAL "")
    continue()
  endif()
  string(JSON type ERROR_VARIABLE json_error GET "${line}" type)
  if(json_error)
    _quelt_fail("the listing of ${_quelt_target} has a line that is not JSON: ${line}")
  endif()
  if(NOT type STREQUAL "test" AND NOT type STREQUAL "benchmark")
    continue()
  endif()
  string(JSON name GET "${line}" name)
  string(JSON ignored GET "${line}" ignore)
  string(JSON kind ERROR_VARIABLE json_error GET "${line}" test_kind)
  if(json_error)
    _quelt_fail("${_quelt_target} does not name the kinds of its tests (QUELT_LIST_TEST_KIND)")
  endif()
  set(labels "${kind}")
  if(type STREQUAL "benchmark")
    list(APPEND labels benchmark)
  endif()
  _quelt_argument(test "${_quelt_prefix}${name}${_quelt_suffix}")
  _quelt_argument(command "${_quelt_executable}")
  _quelt_argument(name_argument "${name}")
  string(APPEND command " --exact ${name_argument}")
  foreach(extra IN LISTS _quelt_extra_args)
    _quelt_argument(extra "${extra}")
    string(APPEND command " ${extra}")
  endforeach()
  _quelt_argument(directory "${_quelt_working_directory}")
  _quelt_argument(labels "${labels}")
  string(APPEND registered
    "add_test(${test} ${command})\n"
    "set_tests_properties(${test} PROPERTIES WORKING_DIRECTORY ${directory} LABELS ${labels} TIMEOUT ${_quelt_timeout}")
  if(ignored)
    string(APPEND registered " DISABLED TRUE")
  endif()
  foreach(expected IN LISTS _quelt_expected_failures)
    if(expected STREQUAL name)
      string(APPEND registered " WILL_FAIL TRUE")
    endif()
  endforeach()
  foreach(property IN LISTS _quelt_properties)
    _quelt_argument(property "${property}")
    string(APPEND registered " ${property}")
  endforeach()
  string(APPEND registered ")\n")
  math(EXPR found "${found} + 1")
endwhile()

if(found EQUAL 0)
  _quelt_fail("no test found in ${_quelt_target} (${_quelt_executable})")
endif()
file(WRITE "${_quelt_tests_file}" "${registered}")

# quelt_discover_tests(<target>
#   [EXTRA_ARGS arg...]            after `--exact NAME` on each test's command
#   [WORKING_DIRECTORY dir]        of the listing and of every test
#   [TEST_PREFIX text] [TEST_SUFFIX text]   around each CTest test name
#   [TIMEOUT seconds]              each test's TIMEOUT property (default 1500)
#   [PROPERTIES name value...]     more properties of every test
#   [EXPECTED_FAILURES name...]    harness test names registered with WILL_FAIL
#   [DISCOVERY_TIMEOUT seconds]    of the listing run (default 60)
#   [DISCOVERY_MODE PRE_TEST|POST_BUILD])
#
# Registers one CTest test per test (and benchmark) of a quelt test
# executable, run as `<exe> --exact <name> <extra args>`. The executable is
# listed in JSON with its ignored tests, in PRE_TEST mode when ctest starts
# and the executable is newer than the last listing, in POST_BUILD mode
# right after each build. Ignored tests are registered DISABLED; each test
# carries its kind (unit, integration, documentation, unknown) as a label,
# benchmarks also the label `benchmark`. A listing that fails or finds no
# test is an error: in PRE_TEST mode ctest reports it and runs nothing of
# the target, in POST_BUILD mode the build fails.
# One argument of the CMake language that holds `value` as it is.
function(_quelt_cmake_argument out value)
  set(equals "=")
  while(value MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[${value}]${equals}]" PARENT_SCOPE)
endfunction()

function(quelt_discover_tests target)
  # (The script beside this file; found from the function, which may be
  # called from another project's scope.)
  set(_QUELT_DISCOVER_SCRIPT "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QueltDiscoverTestsScript.cmake")
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "WORKING_DIRECTORY;TEST_PREFIX;TEST_SUFFIX;TIMEOUT;DISCOVERY_TIMEOUT;DISCOVERY_MODE"
    "EXTRA_ARGS;PROPERTIES;EXPECTED_FAILURES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quelt_discover_tests: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "quelt_discover_tests: `${target}` is not a target")
  endif()
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 1500)
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()
  if(NOT arg_DISCOVERY_MODE)
    set(arg_DISCOVERY_MODE PRE_TEST)
  endif()
  if(NOT arg_DISCOVERY_MODE MATCHES "^(PRE_TEST|POST_BUILD)$")
    message(FATAL_ERROR "quelt_discover_tests: DISCOVERY_MODE must be PRE_TEST or POST_BUILD, was `${arg_DISCOVERY_MODE}`")
  endif()
  list(LENGTH arg_PROPERTIES property_words)
  math(EXPR odd "${property_words} % 2")
  if(odd)
    message(FATAL_ERROR "quelt_discover_tests: PROPERTIES needs a value after each name")
  endif()

  # One set of files per call, so a target may be discovered more than once.
  get_property(count TARGET ${target} PROPERTY QUELT_DISCOVER_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY QUELT_DISCOVER_COUNT ${count})
  set(stem "${CMAKE_CURRENT_BINARY_DIR}/${target}[${count}]")
  set(params_file "${stem}_params.cmake")
  set(tests_file "${stem}_tests.cmake")
  set(include_file "${stem}_include.cmake")

  set(params "")
  foreach(pair IN ITEMS
      "executable;$<TARGET_FILE:${target}>" "target;${target}"
      "working_directory;${arg_WORKING_DIRECTORY}" "prefix;${arg_TEST_PREFIX}"
      "suffix;${arg_TEST_SUFFIX}" "timeout;${arg_TIMEOUT}"
      "discovery_timeout;${arg_DISCOVERY_TIMEOUT}" "tests_file;${tests_file}"
      "cmake;${CMAKE_COMMAND}")
    list(POP_FRONT pair key)
    _quelt_cmake_argument(value "${pair}")
    string(APPEND params "set(_quelt_${key} ${value})\n")
  endforeach()
  foreach(key IN ITEMS EXTRA_ARGS PROPERTIES EXPECTED_FAILURES)
    string(TOLOWER "${key}" name)
    string(APPEND params "set(_quelt_${name})\n")
    foreach(item IN LISTS arg_${key})
      _quelt_cmake_argument(value "${item}")
      string(APPEND params "list(APPEND _quelt_${name} ${value})\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT "${params_file}" CONTENT "${params}")

  if(arg_DISCOVERY_MODE STREQUAL "POST_BUILD")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -D "_quelt_params_file=${params_file}"
              -P "${_QUELT_DISCOVER_SCRIPT}"
      BYPRODUCTS "${tests_file}"
      VERBATIM)
    file(WRITE "${include_file}"
      "if(EXISTS [==[${tests_file}]==])\n"
      "  include([==[${tests_file}]==])\n"
      "else()\n"
      "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
      "endif()\n")
  else()
    string(CONCAT include_text
      "set(_quelt_params_file [==[${params_file}]==])\n"
      "include([==[${params_file}]==])\n"
      "if(NOT EXISTS \"\${_quelt_executable}\")\n"
      "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
      "else()\n"
      "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
      "     \"\${_quelt_executable}\" IS_NEWER_THAN [==[${tests_file}]==] OR\n"
      "     [==[${params_file}]==] IS_NEWER_THAN [==[${tests_file}]==] OR\n"
      "     [==[${_QUELT_DISCOVER_SCRIPT}]==] IS_NEWER_THAN [==[${tests_file}]==])\n"
      "    include([==[${_QUELT_DISCOVER_SCRIPT}]==])\n"
      "  endif()\n"
      "  include([==[${tests_file}]==])\n"
      "endif()\n")
    file(GENERATE OUTPUT "${include_file}" CONTENT "${include_text}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# quelt_link_tests(<target> <library>...)
#
# Links libraries that hold registered tests into the test executable
# <target> so that every one of their tests runs: a static library whole
# (otherwise the linker takes none of its objects, which nothing refers to),
# a shared library even though the executable refers to nothing in it
# (otherwise a linker that drops unneeded libraries, as Debian's compilers
# do by default, leaves it out of the executable).
function(quelt_link_tests target)
  foreach(library IN LISTS ARGN)
    set(type "")
    if(TARGET "${library}")
      get_target_property(type "${library}" TYPE)
    endif()
    if(type STREQUAL "STATIC_LIBRARY")
      target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
    else()
      target_link_libraries(${target} PRIVATE "${library}")
      # Every library on the link line is kept (the option comes before
      # them all).
      target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
    endif()
  endforeach()
endfunction()

# Runs each of EXECUTABLES with --list and checks that it lists exactly the
# tests "module_{i % 100}::case_{i}" for i below COUNT, and the matching
# summary line.
#
#   cmake -DCOUNT=N "-DEXECUTABLES=a;b" -P check_generated.cmake

set(expected "")
math(EXPR last "${COUNT} - 1")
foreach(i RANGE ${last})
  math(EXPR module "${i} % 100")
  list(APPEND expected "module_${module}::case_${i}: test")
endforeach()
list(SORT expected)

foreach(executable IN LISTS EXECUTABLES)
  execute_process(COMMAND "${executable}" --list
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "${executable} --list: status ${status}, errors:\n${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${output}")
  set(tests "")
  set(summary "")
  foreach(line IN LISTS lines)
    if(line MATCHES ": test$")
      list(APPEND tests "${line}")
    elseif(NOT line STREQUAL "")
      list(APPEND summary "${line}")
    endif()
  endforeach()
  list(SORT tests)
  if(NOT tests STREQUAL expected)
    message(FATAL_ERROR "${executable} --list does not list the expected ${COUNT} tests:\n${output}")
  endif()
  if(NOT summary STREQUAL "${COUNT} tests, 0 benchmarks")
    message(FATAL_ERROR "${executable} --list: unexpected summary: ${summary}")
  endif()
endforeach()

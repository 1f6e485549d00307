# Builds quelt as part of another project whose global flags turn every
# warning into an error, in a Release and a Debug build, and runs its test.
#
#   cmake -D QUELT_SOURCE_DIR=... -D WORK_DIR=... -D CXX_COMPILER=... -D CTEST=...
#         -P check_subproject.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
foreach(build_type IN ITEMS Release Debug)
  set(build "${WORK_DIR}/${build_type}")
  foreach(step IN ITEMS configure build test)
    if(step STREQUAL "configure")
      set(command "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}" -B "${build}" -G Ninja
        "-DQUELT_SOURCE_DIR=${QUELT_SOURCE_DIR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
        "-DCMAKE_BUILD_TYPE=${build_type}" "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
    elseif(step STREQUAL "build")
      set(command "${CMAKE_COMMAND}" --build "${build}")
    else()
      set(command "${CTEST}" --test-dir "${build}" --output-on-failure --no-tests=error)
    endif()
    execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status STREQUAL "0")
      message(FATAL_ERROR "${build_type} ${step} failed (${status}):\n${out}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")

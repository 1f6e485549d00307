# Installs quelt from a build into a fresh prefix, builds the consumer project
# in this directory against it and checks what CTest makes of its tests.
#
#   cmake -D QUELT_BUILD_DIR=... -D WORK_DIR=... -D CXX_COMPILER=... -D LIBDIR=lib
#         -D BUILD_TYPE=... -D CXX_FLAGS=... -D CTEST=... -P check_consumer.cmake
cmake_minimum_required(VERSION 3.25)
set(consumer_source "${CMAKE_CURRENT_LIST_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")

set(failures "")
# Runs a command; records a failure unless its status matches `expected`
# ("0" or "nonzero"). The output lands in `output`.
function(run expected)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}" PARENT_SCOPE)
  if((expected STREQUAL "0" AND NOT status STREQUAL "0") OR
     (expected STREQUAL "nonzero" AND status STREQUAL "0"))
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "`${command}` ended with ${status}, expected ${expected}:\n${out}${err}")
  endif()
endfunction()
function(expect_in text what)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected to find `${what}` in:\n${text}")
  endif()
endfunction()
function(expect_match text regex)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "expected a match of `${regex}` in:\n${text}")
  endif()
endfunction()
function(expect_not_in text what)
  string(FIND "${text}" "${what}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "did not expect `${what}` in:\n${text}")
  endif()
endfunction()

run(0 "${CMAKE_COMMAND}" --install "${QUELT_BUILD_DIR}" --prefix "${prefix}")
# The install writes headers below include/quelt/ only, and beside them
# nothing but the library folder (libraries, cmake/quelt, pkgconfig and
# quelt/ for libbacktrace): a consumer's own harness/ or platform/ folder
# never meets ours.
file(GLOB top RELATIVE "${prefix}" "${prefix}/*")
list(SORT top)
if(NOT top STREQUAL "include;${LIBDIR}")
  message(FATAL_ERROR "the install wrote top-level folders `${top}`, expected `include;${LIBDIR}`")
endif()
file(GLOB include_top RELATIVE "${prefix}/include" "${prefix}/include/*")
if(NOT include_top STREQUAL "quelt")
  message(FATAL_ERROR "the install wrote `${include_top}` below include/, expected `quelt` alone")
endif()
file(GLOB lib_entries RELATIVE "${prefix}/${LIBDIR}" "${prefix}/${LIBDIR}/*")
foreach(entry IN LISTS lib_entries)
  if(NOT entry MATCHES "^(cmake|pkgconfig|quelt|libquelt_[a-z_]+\\.(a|so(\\.[0-9.]+)?))$")
    message(FATAL_ERROR "the install wrote `${LIBDIR}/${entry}`, not a quelt library or package folder")
  endif()
endforeach()
file(GLOB cmake_entries RELATIVE "${prefix}/${LIBDIR}/cmake" "${prefix}/${LIBDIR}/cmake/*")
if(NOT cmake_entries STREQUAL "quelt")
  message(FATAL_ERROR "the install wrote `${cmake_entries}` below ${LIBDIR}/cmake/, expected `quelt` alone")
endif()
# The public header and the headers it reaches are there, and no test,
# fuzz driver or benchmark came along.
foreach(header IN ITEMS test.hpp harness/authoring/assertions.hpp platform/panic.hpp)
  if(NOT EXISTS "${prefix}/include/quelt/${header}")
    message(FATAL_ERROR "the install lacks include/quelt/${header}")
  endif()
endforeach()
file(GLOB_RECURSE installed_headers RELATIVE "${prefix}/include/quelt" "${prefix}/include/quelt/*")
set(stray "${installed_headers}")
list(FILTER stray INCLUDE REGEX "(^|/)(tests|fuzz|benchmarks)/")
set(not_headers "${installed_headers}")
list(FILTER not_headers EXCLUDE REGEX "\\.hpp$")
list(APPEND stray ${not_headers})
if(stray)
  message(FATAL_ERROR "the install wrote files below include/quelt/ that are no headers for consumers: ${stray}")
endif()
# The package names no path of the build that made it.
file(GLOB_RECURSE package_files "${prefix}/${LIBDIR}/cmake/quelt/*.cmake")
foreach(file IN LISTS package_files)
  file(READ "${file}" text)
  expect_not_in("${text}" "${QUELT_BUILD_DIR}")
  expect_not_in("${text}" "${QUELT_SOURCE_DIR}")
endforeach()

run(0 "${CMAKE_COMMAND}" -S "${consumer_source}" -B "${build}" -G Ninja
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(0 "${CMAKE_COMMAND}" --build "${build}")

# Every test is listed, the odd names intact, the ignored one disabled.
run(0 "${CTEST}" --test-dir "${build}" -N --no-tests=error)
foreach(name IN ITEMS "tests::adds" "tests::fails" "tests::needs_a_gpu (Disabled)" "tests::joins_parts"
    "tests::counts" "odd; [name] $x \"q\" back\\slash" "unbalanced [ ; bracket ]=]"
    "more/more::sees_the_environment!")
  expect_in("${output}" ": ${name}\n")
endforeach()
expect_in("${output}" "Total Tests: 8\n")

# The kinds are labels.
run(0 "${CTEST}" --test-dir "${build}" -N -L "^integration$")
expect_in("${output}" ": tests::joins_parts\n")
expect_in("${output}" "Total Tests: 1\n")
run(0 "${CTEST}" --test-dir "${build}" -N -L "^benchmark$")
expect_in("${output}" ": tests::counts\n")
expect_in("${output}" "Total Tests: 1\n")

# All but the failing test pass in parallel; the ignored one is disabled.
run(0 "${CTEST}" --test-dir "${build}" -j2 --no-tests=error -E "^tests::fails$")
expect_match("${output}" "tests::needs_a_gpu \\.+\\*\\*\\*Not Run \\(Disabled\\)")
expect_match("${output}" "odd; \\[name\\] \\$x \"q\" back\\\\slash \\.+ +Passed")
expect_match("${output}" "unbalanced \\[ ; bracket \\]=\\] \\.+ +Passed")
expect_match("${output}" "more/more::sees_the_environment! \\.+ +Passed")
expect_in("${output}" "100% tests passed, 0 tests failed out of 6")

# The failing test fails ctest, and its position is the consumer's own.
run(nonzero "${CTEST}" --test-dir "${build}" --output-on-failure -R "^tests::fails$")
expect_in("${output}" "***Failed")
expect_in("${output}" "panicked at src/consumer_test:10:")

# The timeout and extra arguments reach the registered test.
run(0 "${CTEST}" --test-dir "${build}" --show-only=json-v1 -R "^more/")
expect_in("${output}" "\"--test-threads\",\n")
string(REGEX MATCH "\"name\" : \"TIMEOUT\",[ \n]*\"value\" : 42" timeout "${output}")
if(NOT timeout)
  message(FATAL_ERROR "TIMEOUT 42 missing from:\n${output}")
endif()

# An executable without tests is an error that ctest shows.
run(0 "${CMAKE_COMMAND}" -S "${consumer_source}" -B "${build}" -DCONSUMER_WITH_EMPTY=ON)
run(0 "${CMAKE_COMMAND}" --build "${build}")
run(nonzero "${CTEST}" --test-dir "${build}" -N --no-tests=error -R "^tests::adds$")
expect_in("${output}" "no test found in consumer_empty_test")

# Tests run on their own threads, and what the threads they start print is
# captured, in a dynamic and (outside the sanitizer builds, which cannot
# link statically) a static executable.
set(threads_expected "test tests::runs_on_its_own_thread ... ok\n"
  "test result: ok. 2 passed; 0 failed;")
if(CXX_FLAGS MATCHES "thread")
  # ThreadSanitizer's runtime owns pthread_create: a plain thread prints to
  # the real stream there.
  list(APPEND threads_expected "---- tests::starts_threads stdout ----\nfrom quelt::spawn\n")
else()
  list(APPEND threads_expected
    "---- tests::starts_threads stdout ----\nfrom quelt::spawn\nfrom std::thread\n")
endif()
run(0 "${build}/consumer_threads_test" --show-output --test-threads 1)
foreach(expected IN LISTS threads_expected)
  expect_in("${output}" "${expected}")
endforeach()
if(CXX_FLAGS STREQUAL "")
  run(0 "${CMAKE_COMMAND}" -S "${consumer_source}" -B "${WORK_DIR}/static" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_EXE_LINKER_FLAGS=-static")
  run(0 "${CMAKE_COMMAND}" --build "${WORK_DIR}/static" --target consumer_threads_test)
  run(0 "${WORK_DIR}/static/consumer_threads_test" --show-output --test-threads 1)
  foreach(expected IN LISTS threads_expected)
    expect_in("${output}" "${expected}")
  endforeach()
  expect_not_in("${output}" "quelt: this statically linked executable")
  # Linked without the option that takes in the C library's thread creation,
  # the run says so and goes on on the main thread.
  run(0 "${CXX_COMPILER}" -std=c++20 -static -I "${prefix}/include"
    "${consumer_source}/src/threads_test.cpp" -o "${WORK_DIR}/static/bare_threads_test"
    -L "${prefix}/${LIBDIR}" -lquelt_test_main -lquelt_test -lquelt_harness -lquelt_platform
    "${prefix}/${LIBDIR}/quelt/libbacktrace.a" -pthread -ldl)
  run(nonzero "${WORK_DIR}/static/bare_threads_test" --test-threads 1)
  expect_in("${output}" "quelt: this statically linked executable holds no thread creation of the C library: link it with -Wl,-u,__pthread_create")
endif()

# Tests in a shared library run like the executable's own.
set(library_expected "test library::adds_in_a_library ... ok\n"
  "test library::counts_in_a_library::0 ... ok\n" "test library::counts_in_a_library::1 ... ok\n"
  "test result: ok. 3 passed; 0 failed;")
run(0 "${build}/consumer_library_runner")
foreach(expected IN LISTS library_expected)
  expect_in("${output}" "${expected}")
endforeach()

# quelt built as shared libraries (BUILD_SHARED_LIBS=ON) and installed: the
# same executables run their tests on threads of their own, capture what
# plain threads print and run the tests of a shared library.
if(CXX_FLAGS STREQUAL "")
  set(shared_prefix "${WORK_DIR}/shared-prefix")
  run(0 "${CMAKE_COMMAND}" -S "${QUELT_SOURCE_DIR}" -B "${WORK_DIR}/shared-quelt" -G Ninja
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    -DBUILD_SHARED_LIBS=ON -DQUELT_BUILD_TESTS=OFF -DQUELT_BUILD_BENCHMARKS=OFF
    -DQUELT_BUILD_EXAMPLES=OFF -DQUELT_BUILD_RUNTIME=OFF -DQUELT_INSTALL=ON)
  run(0 "${CMAKE_COMMAND}" --build "${WORK_DIR}/shared-quelt")
  run(0 "${CMAKE_COMMAND}" --install "${WORK_DIR}/shared-quelt" --prefix "${shared_prefix}")
  file(GLOB shared_libraries "${shared_prefix}/${LIBDIR}/libquelt_*.so")
  list(LENGTH shared_libraries shared_count)
  if(NOT shared_count EQUAL 3)
    message(FATAL_ERROR "expected libquelt_platform, _harness and _test as shared libraries, got: ${shared_libraries}")
  endif()
  run(0 "${CMAKE_COMMAND}" -S "${consumer_source}" -B "${WORK_DIR}/shared-build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${shared_prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}")
  run(0 "${CMAKE_COMMAND}" --build "${WORK_DIR}/shared-build"
    --target consumer_threads_test consumer_library_runner)
  run(0 "${WORK_DIR}/shared-build/consumer_threads_test" --show-output --test-threads 1)
  foreach(expected IN LISTS threads_expected)
    expect_in("${output}" "${expected}")
  endforeach()
  run(0 "${WORK_DIR}/shared-build/consumer_library_runner")
  foreach(expected IN LISTS library_expected)
    expect_in("${output}" "${expected}")
  endforeach()
endif()

# Compiled as C++17, the public header stops at once with one line.
run(nonzero "${CXX_COMPILER}" -std=c++17 -fsyntax-only -I "${prefix}/include"
  "${consumer_source}/src/consumer_test.cpp")
expect_in("${output}" "quelt needs C++20 - compile with -std=c++20 or later")
string(REGEX MATCHALL "error:" errors "${output}")
list(LENGTH errors error_count)
if(NOT error_count EQUAL 1)
  message(FATAL_ERROR "expected one error under C++17, got:\n${output}")
endif()

# Builds without CMake find quelt through pkg-config: a Makefile and a Meson
# project build the same test file and run it.
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
set(pkg_source "${consumer_source}/pkgconfig")
set(pkg_out "${WORK_DIR}/make")
file(MAKE_DIRECTORY "${pkg_out}")
run(0 make -C "${pkg_source}" check "OUT=${pkg_out}" "CXX=${CXX_COMPILER}"
  "CXXFLAGS=${CXX_FLAGS}" "LDFLAGS=${CXX_FLAGS}")
expect_in("${output}" "test tests::adds ... ok\n")
expect_in("${output}" "test result: ok. 2 passed; 0 failed;")

set(ENV{CXX} "${CXX_COMPILER}")
set(ENV{CXXFLAGS} "${CXX_FLAGS}")
set(ENV{LDFLAGS} "${CXX_FLAGS}")
run(0 meson setup "${WORK_DIR}/meson" "${pkg_source}")
run(0 meson compile -C "${WORK_DIR}/meson")
run(0 meson test -C "${WORK_DIR}/meson" --print-errorlogs)
expect_match("${output}" "pkg_test +OK")
file(READ "${WORK_DIR}/meson/meson-logs/testlog.txt" meson_log)
expect_in("${meson_log}" "test result: ok. 2 passed; 0 failed;")

file(REMOVE_RECURSE "${WORK_DIR}")

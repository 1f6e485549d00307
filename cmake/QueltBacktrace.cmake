# Stack backtraces come from libbacktrace as GCC ships it (package
# libgcc-12-dev, which g++ depends on): a static library and one header in
# GCC's private include directory. clang++ on Debian uses the same GCC
# installation, so both compilers find it through -print-file-name.
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
  OUTPUT_VARIABLE _quelt_libbacktrace OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${_quelt_libbacktrace}" OR NOT EXISTS "${_quelt_libbacktrace}")
  message(FATAL_ERROR "libbacktrace.a not found (it comes with GCC: apt-get install libgcc-12-dev)")
endif()
get_filename_component(_quelt_gcc_dir "${_quelt_libbacktrace}" DIRECTORY)
get_filename_component(_quelt_gcc_dir "${_quelt_gcc_dir}" REALPATH)
find_path(QUELT_BACKTRACE_INCLUDE_DIR backtrace.h
  PATHS "${_quelt_gcc_dir}/include" /usr/lib/gcc/x86_64-linux-gnu/12/include
  NO_DEFAULT_PATH)
if(NOT QUELT_BACKTRACE_INCLUDE_DIR)
  message(FATAL_ERROR "backtrace.h not found beside ${_quelt_libbacktrace}")
endif()

add_library(quelt_libbacktrace STATIC IMPORTED GLOBAL)
set_target_properties(quelt_libbacktrace PROPERTIES IMPORTED_LOCATION "${_quelt_libbacktrace}")

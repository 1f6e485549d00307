# The CMake package: the libraries, every header the public header reaches,
# GCC's libbacktrace that the platform library links, and quelt-config.cmake
# with the exported targets quelt::platform, quelt::harness, quelt::test and
# quelt::test_main. A consumer writes find_package(quelt CONFIG REQUIRED).
include(CMakePackageConfigHelpers)

set(QUELT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/quelt")

install(TARGETS quelt_platform quelt_harness quelt_test quelt_test_main
  EXPORT quelt-targets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
# Every header sits below quelt/ (quelt/test.hpp, quelt/harness/...,
# quelt/platform/...) and keeps its path there, as the project's own sources
# include it; tests, fuzz drivers and benchmarks stay out.
install(DIRECTORY quelt/ DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/quelt"
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN tests EXCLUDE PATTERN fuzz EXCLUDE PATTERN benchmarks EXCLUDE)
# The platform library is static and links libbacktrace privately; a copy
# beside it keeps the package independent of the compiler that consumes it.
get_target_property(_quelt_libbacktrace_file quelt_libbacktrace IMPORTED_LOCATION)
install(FILES "${_quelt_libbacktrace_file}" DESTINATION "${CMAKE_INSTALL_LIBDIR}/quelt")

install(EXPORT quelt-targets NAMESPACE quelt:: DESTINATION "${QUELT_INSTALL_CMAKEDIR}")
configure_package_config_file(cmake/quelt-config.cmake.in
  "${PROJECT_BINARY_DIR}/quelt-config.cmake"
  INSTALL_DESTINATION "${QUELT_INSTALL_CMAKEDIR}"
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/quelt-config-version.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/quelt-config.cmake"
  "${PROJECT_BINARY_DIR}/quelt-config-version.cmake"
  cmake/QueltDiscoverTests.cmake
  cmake/QueltDiscoverTestsScript.cmake
  DESTINATION "${QUELT_INSTALL_CMAKEDIR}")

# pkg-config files for builds without CMake (Makefiles, Meson). They find
# their prefix from their own place, so an installed tree can be moved.
set(_quelt_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH QUELT_PC_PREFIX_FROM_PCFILEDIR "/prefix/${_quelt_pc_dir}" "/prefix")
string(REGEX REPLACE "/$" "" QUELT_PC_PREFIX_FROM_PCFILEDIR "${QUELT_PC_PREFIX_FROM_PCFILEDIR}")
set(QUELT_PC_DL_LIBS "")
foreach(_quelt_lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND QUELT_PC_DL_LIBS " -l${_quelt_lib}")
endforeach()
string(STRIP "${QUELT_PC_DL_LIBS}" QUELT_PC_DL_LIBS)
foreach(_quelt_pc IN ITEMS quelt-test quelt-test-main)
  configure_file("cmake/pkgconfig/${_quelt_pc}.pc.in" "${PROJECT_BINARY_DIR}/${_quelt_pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${_quelt_pc}.pc" DESTINATION "${_quelt_pc_dir}")
endforeach()

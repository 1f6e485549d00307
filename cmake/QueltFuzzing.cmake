# Fuzz targets. Every build replays a target's corpus under CTest through a
# small main; a clang build with QUELT_FUZZ=ON (the `fuzz` preset) also links
# the libFuzzer driver of each target.
#
#   quelt_add_fuzz_target(NAME <target> SOURCE <file> CORPUS <directory> LIBRARIES <lib>...)
#
# CORPUS is relative to the calling directory. .ci/run fuzzes every target
# listed in build/fuzz/fuzz-targets.txt ("target-path corpus-directory").
set(_quelt_fuzz_replay_main "${CMAKE_CURRENT_LIST_DIR}/../testing/fuzz/replay_main.cpp")
set_property(GLOBAL PROPERTY QUELT_FUZZ_TARGET_LINES "")
if(QUELT_FUZZ)
  add_custom_target(quelt_fuzzers)  # builds every libFuzzer driver
endif()

function(quelt_add_fuzz_target)
  cmake_parse_arguments(PARSE_ARGV 0 FUZZ "" "NAME;SOURCE;CORPUS" "LIBRARIES")
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/${FUZZ_CORPUS}")
  add_executable(${FUZZ_NAME}_replay ${FUZZ_SOURCE} ${_quelt_fuzz_replay_main})
  target_link_libraries(${FUZZ_NAME}_replay PRIVATE ${FUZZ_LIBRARIES})
  quelt_set_warnings(${FUZZ_NAME}_replay)
  add_test(NAME ${FUZZ_NAME}.corpus COMMAND ${FUZZ_NAME}_replay ${corpus})
  set_tests_properties(${FUZZ_NAME}.corpus PROPERTIES TIMEOUT 300)
  if(QUELT_FUZZ)
    add_executable(${FUZZ_NAME} ${FUZZ_SOURCE})
    target_link_libraries(${FUZZ_NAME} PRIVATE ${FUZZ_LIBRARIES})
    target_compile_options(${FUZZ_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${FUZZ_NAME} PRIVATE -fsanitize=fuzzer)
    quelt_set_warnings(${FUZZ_NAME})
    add_dependencies(quelt_fuzzers ${FUZZ_NAME})
    set_property(GLOBAL APPEND PROPERTY QUELT_FUZZ_TARGET_LINES
                 "$<TARGET_FILE:${FUZZ_NAME}> ${corpus}")
  endif()
endfunction()

# Called once at the end of the top-level list file.
function(quelt_write_fuzz_target_list)
  get_property(lines GLOBAL PROPERTY QUELT_FUZZ_TARGET_LINES)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fuzz-targets.txt" CONTENT "${text}\n")
endfunction()

# One place for the warning set. Each flag is probed, so g++ 12 and clang++ 14
# both build cleanly with the flags they understand.
include(CheckCXXCompilerFlag)

set(_quelt_warning_candidates
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Wcast-qual
  -Wmissing-declarations -Wundef)

set(QUELT_WARNING_FLAGS "")
foreach(flag IN LISTS _quelt_warning_candidates)
  string(MAKE_C_IDENTIFIER "QUELT_HAS${flag}" var)
  check_cxx_compiler_flag("${flag}" ${var})
  if(${var})
    list(APPEND QUELT_WARNING_FLAGS "${flag}")
  endif()
endforeach()
# Test tables are written with designated initializers that leave most
# descriptor fields at their defaults; g++ 12 warns about each such field.
check_cxx_compiler_flag(-Wno-missing-field-initializers QUELT_HAS_NO_MFI)
if(QUELT_HAS_NO_MFI)
  list(APPEND QUELT_WARNING_FLAGS -Wno-missing-field-initializers)
endif()
if(QUELT_WERROR)
  list(APPEND QUELT_WARNING_FLAGS -Werror)
endif()

# Applies the project's warning set to one of our own targets.
function(quelt_set_warnings target)
  target_compile_options(${target} PRIVATE ${QUELT_WARNING_FLAGS})
endfunction()

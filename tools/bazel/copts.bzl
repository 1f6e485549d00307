"""Compiler options of quelt's own Bazel targets."""

# C++20 and the warning set of cmake/QueltWarnings.cmake as g++ 12 takes it.
QUELT_COPTS = [
    "-std=c++20",
    "-Wall",
    "-Wextra",
    "-Wpedantic",
    "-Wshadow",
    "-Wconversion",
    "-Wsign-conversion",
    "-Wold-style-cast",
    "-Wnon-virtual-dtor",
    "-Woverloaded-virtual",
    "-Wnull-dereference",
    "-Wdouble-promotion",
    "-Wformat=2",
    "-Wimplicit-fallthrough",
    "-Wcast-qual",
    "-Wmissing-declarations",
    "-Wundef",
    # Designated initializers that leave fields at their defaults.
    "-Wno-missing-field-initializers",
]

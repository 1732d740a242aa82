# quarvelline_blake3: the official BLAKE3 C implementation, compiled from the sources that
# Debian's librust-blake3-dev installs (nothing is copied into the repository). On x86-64
# the SSE2/SSE4.1/AVX2/AVX-512 assembly is linked and blake3_dispatch.c picks the widest
# one the CPU supports at run time; other CPUs get the portable code only.
if(TARGET quarvelline_blake3)
  return()
endif()

file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _blake3_dirs 0 BLAKE3_C_DIR)
if(NOT BLAKE3_C_DIR OR NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()

set(_blake3_sources
  "${BLAKE3_C_DIR}/blake3.c"
  "${BLAKE3_C_DIR}/blake3_dispatch.c"
  "${BLAKE3_C_DIR}/blake3_portable.c")
set(_blake3_definitions)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND _blake3_sources
    "${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S"
    "${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S"
    "${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S"
    "${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S")
else()
  list(APPEND _blake3_definitions
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()

add_library(quarvelline_blake3 STATIC ${_blake3_sources})
target_compile_definitions(quarvelline_blake3 PRIVATE ${_blake3_definitions})
# Third-party code: its own warnings are not ours to fix, and it must stay fast even in
# sanitizer builds (the hashing benchmarks and the 4 GiB tests run through it).
target_compile_options(quarvelline_blake3 PRIVATE -w -O3 -fno-sanitize=all)
set_target_properties(quarvelline_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(quarvelline_blake3 SYSTEM PUBLIC "${BLAKE3_C_DIR}")

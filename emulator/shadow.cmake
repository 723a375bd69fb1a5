# The shadow CUTLASS/CuTe/CUB headers (emulator/shadow): the start-up self-test that proves they are the ones
# in use, compiled into kestrune_emu, and their unit tests. Included by the emulated build after the target
# kestrune_emu exists.

set(KESTRUNE_EMU_SHADOW_DIR "${CMAKE_CURRENT_LIST_DIR}/shadow")

# The self-test must see the shadow headers exactly as kernel code does; nothing else of the library does.
set(_kestrune_emu_shadow_selftest "${CMAKE_CURRENT_LIST_DIR}/src/shadow_selftest.cpp")
target_sources(kestrune_emu PRIVATE "${_kestrune_emu_shadow_selftest}")
set_source_files_properties("${_kestrune_emu_shadow_selftest}" TARGET_DIRECTORY kestrune_emu
  PROPERTIES INCLUDE_DIRECTORIES "${KESTRUNE_EMU_SHADOW_DIR}")

if(KESTRUNE_BUILD_TESTS)
  kestrune_add_gtest(kestrune_emu_shadow_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/shadow/barrier_tma_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/shadow/block_radix_sort_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/shadow/cute_cutlass_test.cpp)
  # Compiled like kernel code: shadow headers first, the platform force-included.
  target_include_directories(kestrune_emu_shadow_tests BEFORE PRIVATE "${KESTRUNE_EMU_SHADOW_DIR}")
  target_compile_options(kestrune_emu_shadow_tests PRIVATE
    "SHELL:-include kestrune_emu/platform.h" -O2 -g ${KESTRUNE_FILE_PREFIX_MAP})
endif()

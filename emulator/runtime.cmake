# Host side of the platform layer: the CUDA runtime and driver calls, the kernel registry, the test module
# `kestrune_emu` and the runtime's unit tests. Included by the emulated build after the target kestrune_emu
# (the shared library libkestrune_emu.so) exists.

set(KESTRUNE_EMU_RUNTIME_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/error_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/kernels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/runtime/tensor_map.cpp)
target_sources(kestrune_emu PRIVATE ${KESTRUNE_EMU_RUNTIME_SOURCES})

# PyTorch loads the real libcudart with RTLD_GLOBAL, and global symbols win over a module's own dependencies.
# Our CUDA entry points carry a version of their own, so the modules' references can only bind to them. The
# script is a link dependency: written only when its text changes, so that configuring again relinks nothing.
set(_kestrune_emu_version_script "${CMAKE_CURRENT_BINARY_DIR}/kestrune_emu_cuda.map")
file(CONFIGURE OUTPUT "${_kestrune_emu_version_script}" CONTENT "KESTRUNE_EMU_CUDA { global: cu*; };\n" @ONLY)
target_link_options(kestrune_emu PRIVATE "LINKER:--version-script=${_kestrune_emu_version_script}")
set_property(TARGET kestrune_emu APPEND PROPERTY LINK_DEPENDS "${_kestrune_emu_version_script}")

# The test module, beside the product module so that tests import both from one directory.
Python_add_library(kestrune_emu_module MODULE WITH_SOABI ${CMAKE_CURRENT_LIST_DIR}/python/kestrune_emu_module.cpp)
set_target_properties(kestrune_emu_module PROPERTIES
  OUTPUT_NAME kestrune_emu
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
target_include_directories(kestrune_emu_module SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
target_link_libraries(kestrune_emu_module PRIVATE kestrune_emu)

if(KESTRUNE_BUILD_TESTS)
  kestrune_add_gtest(kestrune_emu_runtime_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/runtime/attributes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/runtime/errors_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/runtime/launch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/runtime/memory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/runtime/per_thread_stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/runtime/tensor_map_test.cpp)
endif()

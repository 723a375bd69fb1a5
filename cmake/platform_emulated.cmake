# The same kernel, launcher and API source compiled as host C++ against the platform layer in emulator/.

if(KESTRUNE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KESTRUNE_BUILD_TESTS)
  enable_testing()
  include(cmake/googletest.cmake)
endif()
add_subdirectory(emulator)
include(emulator/runtime.cmake)
include(emulator/shadow.cmake)
# The platform layer is one shared library for every module and test of the process: its interface is public.
set_target_properties(kestrune_emu PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)

# Flags that make a CUDA translation unit compile as host C++ on the platform layer.
function(kestrune_compile_as_emulated target)
  target_include_directories(${target} BEFORE PRIVATE
    "${CMAKE_SOURCE_DIR}/emulator/shadow" "${CMAKE_SOURCE_DIR}/emulator/include")
  # The stock CUTLASS headers stay off the path: any facility not shadowed must fail to compile, not silently
  # take CUTLASS's host fallbacks.
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_include_directories(${target} SYSTEM PRIVATE "${CUDA_TOOLKIT_INCLUDE_DIR}")
  get_target_property(_sources ${target} SOURCES)
  foreach(source IN LISTS _sources)
    if(source MATCHES "\\.cu$")
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-x c++>"
    "SHELL:-include kestrune_emu/platform.h"
    -O2 -g -fno-fast-math -ffp-contract=off ${KESTRUNE_FILE_PREFIX_MAP})
  target_compile_definitions(${target} PRIVATE KESTRUNE_EMULATED=1)
  target_link_libraries(${target} PRIVATE kestrune_emu)
endfunction()

# The sanitized build runs C++ tests only.
if(NOT KESTRUNE_SANITIZE)
  # The kernel configurations, compiled once for the module and the C++ tests.
  add_library(kestrune_kernels OBJECT ${KESTRUNE_INSTANTIATION_SOURCES})
  kestrune_compile_as_emulated(kestrune_kernels)

  Python_add_library(kestrune_cuda MODULE WITH_SOABI ${KESTRUNE_API_SOURCES} $<TARGET_OBJECTS:kestrune_kernels>)
  kestrune_compile_as_emulated(kestrune_cuda)
  target_link_libraries(kestrune_cuda PRIVATE kestrune_torch_python)
  set_target_properties(kestrune_cuda PROPERTIES BUILD_RPATH "${TORCH_LIBRARY_DIR};$<TARGET_FILE_DIR:kestrune_emu>")
endif()

if(KESTRUNE_BUILD_TESTS)
  add_subdirectory(tests/cpp)
endif()

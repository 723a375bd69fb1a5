# The product's sources, common to both platforms.

set(KESTRUNE_API_SOURCES
  "${CMAKE_SOURCE_DIR}/api/dispatch.cpp"
  "${CMAKE_SOURCE_DIR}/api/kestrune_cuda.cpp"
  "${CMAKE_SOURCE_DIR}/api/launch_safety_checks.cpp"
  "${CMAKE_SOURCE_DIR}/api/topk.cpp")

# The kernel families, one directory each under cuda_kernels/ with one translation unit per configuration.
set(KESTRUNE_FAMILIES "v3" "v3_cluster" "v3_fp32")

# Every configuration, or those that KESTRUNE_CONFIG_FILTER selects.
set(KESTRUNE_INSTANTIATION_SOURCES "")
foreach(family IN LISTS KESTRUNE_FAMILIES)
  file(GLOB _units CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cuda_kernels/${family}/instantiations/*.cu")
  foreach(unit IN LISTS _units)
    get_filename_component(_name "${unit}" NAME)
    set(_selected TRUE)
    if(KESTRUNE_CONFIG_FILTER)
      set(_selected FALSE)
      foreach(pattern IN LISTS KESTRUNE_CONFIG_FILTER)
        string(FIND "${_name}" "${pattern}" _at)
        if(NOT _at EQUAL -1)
          set(_selected TRUE)
        endif()
      endforeach()
    endif()
    if(_selected)
      list(APPEND KESTRUNE_INSTANTIATION_SOURCES "${unit}")
    endif()
  endforeach()
endforeach()

# The names of the configurations compiled, for the dispatch and the kernel tests: a build of a subset refuses or
# skips the others by name instead of failing to load. Rewritten only when the selection changes.
set(KESTRUNE_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
set(_every_configuration_built true)
if(KESTRUNE_CONFIG_FILTER)
  set(_every_configuration_built false)
endif()
list(LENGTH KESTRUNE_INSTANTIATION_SOURCES _built_count)
set(_built_names "")
foreach(unit IN LISTS KESTRUNE_INSTANTIATION_SOURCES)
  get_filename_component(_stem "${unit}" NAME_WLE)
  string(APPEND _built_names "    \"${_stem}\",\n")
endforeach()
file(CONFIGURE OUTPUT "${KESTRUNE_GENERATED_INCLUDE_DIR}/built_configurations.h" @ONLY CONTENT [=[
// Written by cmake/product_sources.cmake: the kernel configurations this build compiles.
#pragma once

#include <array>
#include <string_view>

namespace kestrune_build {

inline constexpr bool EVERY_CONFIGURATION_BUILT = @_every_configuration_built@;
inline constexpr std::array<std::string_view, @_built_count@> BUILT_CONFIGURATIONS = {
@_built_names@};

}  // namespace kestrune_build
]=])

# On the dispatch alone, so that the kernel units' compile commands stay the same in every build tree.
set_source_files_properties("${CMAKE_SOURCE_DIR}/api/dispatch.cpp" PROPERTIES
  INCLUDE_DIRECTORIES "${KESTRUNE_GENERATED_INCLUDE_DIR}")

set(KESTRUNE_PRODUCT_INCLUDE_DIRS "${CMAKE_SOURCE_DIR}" "${CUTLASS_INCLUDE_DIR}")

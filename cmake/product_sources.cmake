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

set(KESTRUNE_PRODUCT_INCLUDE_DIRS "${CMAKE_SOURCE_DIR}" "${CUTLASS_INCLUDE_DIR}")

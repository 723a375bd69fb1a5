# The product: nvcc for sm_100a and sm_103a, linked against the CUDA runtime and PyTorch's CUDA libraries.

set(CMAKE_CUDA_COMPILER "${CUDA_TOOLKIT_ROOT}/bin/nvcc" CACHE FILEPATH "nvcc")
set(CMAKE_CUDA_ARCHITECTURES OFF)
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/scripts/nvcc_with_resource_log")
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)

# Exact IEEE single precision with subnormals: the kernels add subnormal bit patterns as integers.
set(KESTRUNE_CUDA_FLAGS
  -O3 --ftz=false --prec-div=true --prec-sqrt=true --fmad=true
  "SHELL:-gencode arch=compute_100a,code=sm_100a"
  "SHELL:-gencode arch=compute_103a,code=sm_103a"
  "SHELL:-Xcompiler ${KESTRUNE_FILE_PREFIX_MAP}"
  -Xptxas=-v)

Python_add_library(kestrune_cuda MODULE WITH_SOABI ${KESTRUNE_API_SOURCES} ${KESTRUNE_INSTANTIATION_SOURCES})
target_include_directories(kestrune_cuda PRIVATE ${KESTRUNE_PRODUCT_INCLUDE_DIRS})
target_compile_options(kestrune_cuda PRIVATE
  $<$<COMPILE_LANGUAGE:CUDA>:${KESTRUNE_CUDA_FLAGS}>
  $<$<COMPILE_LANGUAGE:CXX>:-O3 ${KESTRUNE_FILE_PREFIX_MAP}>)
target_link_libraries(kestrune_cuda PRIVATE kestrune_torch_python c10_cuda torch_cuda CUDA::cudart)
set_target_properties(kestrune_cuda PROPERTIES
  CUDA_SEPARABLE_COMPILATION OFF
  # Installed beside torch/ and nvidia/ in site-packages: the PyTorch wheel keeps libcudart.so.13 in nvidia/cu13/lib.
  INSTALL_RPATH "$ORIGIN;$ORIGIN/torch/lib;$ORIGIN/nvidia/cu13/lib"
  BUILD_RPATH "${TORCH_LIBRARY_DIR}")
install(TARGETS kestrune_cuda LIBRARY DESTINATION .)

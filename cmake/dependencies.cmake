# Python 3.13, PyTorch (headers, libraries, pybind11 ABI tags), CUTLASS/CuTe headers and the CUDA toolkit headers.

find_package(Python 3.13 EXACT REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c [=[
import os, torch, cutlass_library
from torch.utils import cpp_extension
print(",".join(cpp_extension.include_paths()))
print(os.path.join(os.path.dirname(torch.__file__), "lib"))
print(int(torch._C._GLIBCXX_USE_CXX11_ABI))
print(os.path.join(os.path.dirname(cutlass_library.__file__), "source", "include"))
]=]
  OUTPUT_VARIABLE _kestrune_python_facts
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _kestrune_python_facts "${_kestrune_python_facts}")
list(GET _kestrune_python_facts 0 _torch_includes)
list(GET _kestrune_python_facts 1 TORCH_LIBRARY_DIR)
list(GET _kestrune_python_facts 2 _torch_cxx11_abi)
list(GET _kestrune_python_facts 3 CUTLASS_INCLUDE_DIR)
string(REPLACE "," ";" TORCH_INCLUDE_DIRS "${_torch_includes}")

# Torch's headers, its bundled pybind11 and its libraries.
add_library(kestrune_torch INTERFACE)
target_include_directories(kestrune_torch SYSTEM INTERFACE ${TORCH_INCLUDE_DIRS})
target_compile_definitions(kestrune_torch INTERFACE
  _GLIBCXX_USE_CXX11_ABI=${_torch_cxx11_abi})
target_link_directories(kestrune_torch INTERFACE "${TORCH_LIBRARY_DIR}")
target_link_libraries(kestrune_torch INTERFACE c10 torch torch_cpu)

# What a Python extension module adds (libtorch_python resolves against the running interpreter).
add_library(kestrune_torch_python INTERFACE)
target_link_libraries(kestrune_torch_python INTERFACE kestrune_torch torch_python)

set(CUDA_TOOLKIT_ROOT "/usr/local/cuda" CACHE PATH "CUDA toolkit root")
set(CUDA_TOOLKIT_INCLUDE_DIR "${CUDA_TOOLKIT_ROOT}/include")

# Make __FILE__ read as a path relative to the repository (the launcher messages name
# "cuda_kernels/v3/instantiations/../topk_select.cu").
set(KESTRUNE_FILE_PREFIX_MAP "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")

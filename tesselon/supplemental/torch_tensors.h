// Raw data pointers of framework tensors, and per-tensor checks that let an absent optional tensor pass.
#pragma once

#include <ATen/core/Tensor.h>

#include <functional>
#include <optional>

namespace tesselon {

// The branch is picked at compile time from T: an empty optional passes without calling check_fn,
// and a present optional or a plain tensor passes only if check_fn returns true.
template <typename T>
[[maybe_unused]] static bool _check_optional_tensor(const T& tensor_or_opt,
                                                    const std::function<bool(const at::Tensor&)>& check_fn) {
  if constexpr (std::is_same_v<T, std::optional<at::Tensor>>) {
    return !tensor_or_opt.has_value() || check_fn(*tensor_or_opt);
  } else {
    return check_fn(tensor_or_opt);
  }
}

template <typename PtrT>
[[maybe_unused]] static PtrT* get_tensor_ptr(const at::Tensor& tensor) {
  // A tensor without storage yields nullptr and data_ptr is not called.
  if (!tensor.has_storage()) return nullptr;
  // The pointer is cast to PtrT without comparing it with the tensor's element type.
  return static_cast<PtrT*>(tensor.data_ptr());
}

template <typename PtrT, typename T = std::optional<at::Tensor>>
[[maybe_unused]] static PtrT* get_optional_tensor_ptr(const T& tensor_or_opt) {
  // An empty optional yields nullptr; a present one goes through get_tensor_ptr, so a storage-less
  // tensor yields nullptr too.
  if (!tensor_or_opt.has_value()) return nullptr;
  return get_tensor_ptr<PtrT>(*tensor_or_opt);
}

}  // namespace tesselon

// Raw pointers of framework tensors and the checks that let an absent optional tensor pass.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <optional>

#include "tesselon/supplemental/torch_tensors.h"

namespace {

// An undefined tensor and a sparse tensor without storage both give null instead of reaching their
// data.
TEST(TensorPointers, UndefinedOrStoragelessTensorsGiveNullWithoutTouchingData) {
  EXPECT_EQ(tesselon::get_tensor_ptr<void>(at::Tensor()), nullptr);
  const at::Tensor sparse = at::eye(3).to_sparse();  // no storage: its data accessor would throw
  ASSERT_FALSE(sparse.has_storage());
  EXPECT_EQ(tesselon::get_tensor_ptr<void>(sparse), nullptr);
}

// A defined tensor with zero elements also gives null.
TEST(TensorPointers, TensorWithoutElementsGivesNull) {
  EXPECT_EQ(tesselon::get_tensor_ptr<void>(at::empty({0}, at::kFloat)), nullptr);
}

TEST(TensorPointers, ViewPointsAtItsFirstElementWhateverThePointeeType) {
  const at::Tensor matrix = at::zeros({3, 5}, at::kFloat);
  const auto* base = static_cast<const char*>(matrix.data_ptr());
  // Row 1 of a 3x5 float matrix starts 5 floats in, 20 bytes; row 2 starts 40 bytes in. The
  // pointee type does not change the address.
  EXPECT_EQ(reinterpret_cast<const char*>(tesselon::get_tensor_ptr<void>(matrix[1])), base + 20);
  EXPECT_EQ(reinterpret_cast<const char*>(tesselon::get_tensor_ptr<int>(matrix[2])), base + 40);
}

TEST(TensorPointers, OptionalTensor) {
  const at::Tensor vector = at::zeros({4}, at::kInt);
  EXPECT_EQ(tesselon::get_optional_tensor_ptr<int>(std::optional<at::Tensor>()), nullptr);
  // An optional that holds an undefined tensor gives null, just like an empty optional.
  EXPECT_EQ(tesselon::get_optional_tensor_ptr<int>(std::optional<at::Tensor>(at::Tensor())), nullptr);
  EXPECT_EQ(tesselon::get_optional_tensor_ptr<int>(std::optional<at::Tensor>(vector)), vector.data_ptr<int>());
}

TEST(OptionalTensorCheck, AbsentTensorPassesWithoutCallingThePredicate) {
  int calls = 0;
  const auto counting_false = [&](const at::Tensor&) { ++calls; return false; };
  // An empty optional passes without invoking the predicate.
  EXPECT_TRUE(tesselon::_check_optional_tensor(std::optional<at::Tensor>(), counting_false));
  EXPECT_EQ(calls, 0);
}

TEST(OptionalTensorCheck, PresentTensorIsCheckedOnce) {
  int calls = 0;
  const auto is_float = [&](const at::Tensor& tensor) { ++calls; return tensor.defined() && tensor.is_floating_point(); };
  // Any present tensor, even an undefined one, is passed to the predicate, which gives four calls;
  // an at::Tensor argument converts to a present optional.
  EXPECT_TRUE(tesselon::_check_optional_tensor(at::zeros({2}), is_float));
  EXPECT_FALSE(tesselon::_check_optional_tensor(std::optional<at::Tensor>(at::zeros({2}, at::kInt)), is_float));
  EXPECT_FALSE(tesselon::_check_optional_tensor(std::optional<at::Tensor>(at::Tensor()), is_float));
  EXPECT_FALSE(tesselon::_check_optional_tensor(at::Tensor(), is_float));
  EXPECT_EQ(calls, 4);
}

}  // namespace

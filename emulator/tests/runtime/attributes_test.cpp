// Function attributes 8 and 14: validation, persistence and injected failures; device properties.
#include "runtime_test.h"

namespace kestrune_emu::testing {
namespace {

void attribute_kernel(int) {}

// Registers attribute_kernel with the emulator; none of the tests shown here call this function.
void register_attribute_kernel() { TS_REGISTER_KERNEL(attribute_kernel, 512, 1, 16); }

// The untyped address used by most attribute calls; PersistAcrossCallsAndSurviveARefusal sets a
// value through the typed attribute_kernel overload and reads it back through this pointer, so
// both reach the same per-kernel state.
const void* const kKernel = reinterpret_cast<const void*>(attribute_kernel);

// EXPECT_EQ rather than ASSERT_EQ lets a failed query still return the value-initialised field,
// which is 0, and the caller's own check then also fails.
int max_dynamic_shared_size() {
  cudaFuncAttributes attributes{};
  EXPECT_EQ(cudaFuncGetAttributes(&attributes, kKernel), cudaSuccess);
  return attributes.maxDynamicSharedSizeBytes;
}

int non_portable_cluster_size_allowed() {
  cudaFuncAttributes attributes{};
  EXPECT_EQ(cudaFuncGetAttributes(&attributes, kKernel), cudaSuccess);
  return attributes.nonPortableClusterSizeAllowed;
}

// kOptin equals the default sharedMemPerBlockOptin checked in
// DefaultToAnSm100PartAndAreAdjustable; the tests subtract the kernel's static shared bytes from
// each of these two values before comparing.
constexpr int kOptin = 232448;
constexpr int kDefaultDynamic = 49152;

using FunctionAttributes = RuntimeTest;

// A fresh kernel's dynamic limit is the default less its static shared bytes: with 16 static bytes
// the expected value would be 49152 - 16 = 49136.
TEST_F(FunctionAttributes, DefaultsAreThoseOfAFreshKernel) {
  const int static_bytes = static_cast<int>(static_shared_bytes());
  EXPECT_EQ(max_dynamic_shared_size(), kDefaultDynamic - static_bytes);
  EXPECT_EQ(non_portable_cluster_size_allowed(), 0);
}

TEST_F(FunctionAttributes, DynamicSharedMemoryIsBoundedByTheOptinLessStaticShared) {
  // limit is the largest accepted value; with 16 static bytes it would be 232432, and 232433 would
  // be refused.
  const int limit = kOptin - static_cast<int>(static_shared_bytes());
  const struct {
    int value;
    cudaError_t expected;
  } cases[] = {{-1, cudaErrorInvalidValue}, {0, cudaSuccess}, {216064, cudaSuccess}, {limit, cudaSuccess},
               {limit + 1, cudaErrorInvalidValue}};
  // Each case checks both the return code and the last error: a refusal also records the last
  // error, and reading it with cudaGetLastError clears it, so every case starts with no pending
  // error.
  for (const auto& c : cases) {
    EXPECT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, c.value), c.expected)
        << c.value;
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.value;
  }
}

// A refused set leaves earlier accepted values untouched, and reset() returns the cluster flag to
// its default of 0.
TEST_F(FunctionAttributes, PersistAcrossCallsAndSurviveARefusal) {
  ASSERT_EQ(cudaFuncSetAttribute(attribute_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 109568), cudaSuccess);
  ASSERT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 1), cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kOptin), cudaErrorInvalidValue);
  // The cluster flag takes 1 but not 2.
  EXPECT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 2), cudaErrorInvalidValue);
  EXPECT_EQ(max_dynamic_shared_size(), 109568);
  EXPECT_EQ(non_portable_cluster_size_allowed(), 1);
  reset();
  EXPECT_EQ(non_portable_cluster_size_allowed(), 0);
}

// Lowering the device's opt-in to 200000 makes 216064, which the bounds test accepts, too large,
// so the bound is read from the current device properties rather than fixed.
TEST_F(FunctionAttributes, FollowTheDevicesOptin) {
  cudaDeviceProp properties = device_properties();
  properties.sharedMemPerBlockOptin = 200000;
  set_device_properties(properties);
  EXPECT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 216064), cudaErrorInvalidValue);
}

// Three different refusals: an unregistered address, an attribute the emulator does not handle,
// and a value past the end of the enum.
TEST_F(FunctionAttributes, UnknownKernelsAndAttributes) {
  int unregistered = 0;
  EXPECT_EQ(cudaFuncSetAttribute(&unregistered, cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributePreferredSharedMemoryCarveout, 50), cudaErrorNotSupported);
  EXPECT_EQ(cudaFuncSetAttribute(kKernel, static_cast<cudaFuncAttribute>(cudaFuncAttributeMax + 1), 0), cudaErrorInvalidValue);
}

// With a count of 1, one matching call succeeds first; the cluster call in between does not count,
// the second dynamic-shared call gets the injected error, and the third succeeds again.
TEST_F(FunctionAttributes, InjectedFailureHitsOneCallOfOneAttribute) {
  inject_attribute_failure(cudaFuncAttributeMaxDynamicSharedMemorySize, cudaErrorNotSupported, 1);
  EXPECT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 1000), cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 1), cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 2000), cudaErrorNotSupported);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);
  // The failed call stored nothing, so the value from the first call, 1000, remains.
  EXPECT_EQ(max_dynamic_shared_size(), 1000);
  EXPECT_EQ(cudaFuncSetAttribute(kKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 3000), cudaSuccess);
}

using DeviceProperties = RuntimeTest;

TEST_F(DeviceProperties, DefaultToAnSm100PartAndAreAdjustable) {
  cudaDeviceProp properties{};
  ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
  EXPECT_EQ(properties.multiProcessorCount, 148);
  EXPECT_EQ(properties.sharedMemPerBlockOptin, 232448u);
  EXPECT_EQ(properties.sharedMemPerMultiprocessor, 233472u);
  EXPECT_EQ(properties.reservedSharedMemPerBlock, 1024u);
  // Compute capability 10.0 encodes as 10 * 10 + 0 = 100.
  EXPECT_EQ(properties.major * 10 + properties.minor, 100);
  EXPECT_STREQ(properties.name, "kestrune emulated sm_100");

  // The change made through set_device_properties also shows through cudaDeviceGetAttribute; only
  // device 0 exists, and reset() restores the defaults.
  properties.sharedMemPerBlockOptin = 219135;
  set_device_properties(properties);
  int optin = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0), cudaSuccess);
  EXPECT_EQ(optin, 219135);
  EXPECT_EQ(cudaGetDeviceProperties(&properties, 1), cudaErrorInvalidDevice);
  reset();
  EXPECT_EQ(device_properties().sharedMemPerBlockOptin, 232448u);
}

}  // namespace
}  // namespace kestrune_emu::testing

// Kernel registration, launch validation, parameter capture, the call log, stream order and device printf.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime_test.h"

namespace kestrune_emu::testing {
namespace {

// The thread bound registered for empty_kernel. The shape cases use it to test one thread past the
// bound, and the call-log test doubles it (512) to get a refusal that stays under the 1024-thread
// device limit.
constexpr unsigned kBoundedThreads = 256;

// A 128-byte, 128-aligned aggregate passed by value. The capture tests then cover an argument far
// wider and more aligned than a scalar, and compare all 128 bytes.
struct alignas(128) Descriptor {
  unsigned char bytes[128];
};

// Mixes an 8-byte integer, a 4-byte integer and a double, so the copy of each field can be checked
// separately after the launch.
struct Record {
  uint64_t wide;
  uint32_t narrow;
  double real;
};

// The slot capture_kernel fills: one per launch, read back on the host after synchronisation.
struct Captured {
  Record record;
  Descriptor descriptor;
  char tag;
};

// Copies every by-value argument into *out, so the host sees exactly what the kernel received
// rather than what the caller's variables hold later.
void capture_kernel(Captured* out, Record record, Descriptor descriptor, char tag) {
  out->record = record;
  out->descriptor = descriptor;
  out->tag = tag;
}

// Registered with a bound of kBoundedThreads and a largest cluster of 1. The shape cases and the
// no-cluster test launch it.
void empty_kernel(int) {}
// Registered with a cluster bound of 16, so clusters up to 16 blocks can pass and 32 is refused.
void cluster_kernel(int) {}
void cooperative_kernel(int) {}
// Never passed to TS_REGISTER_KERNEL, so every query or launch naming it must fail with
// cudaErrorInvalidDeviceFunction.
void never_registered_kernel(int) {}

// Registered at load although nothing calls it, as the toolchain registers every kernel of a module.
void register_test_kernels() {
  // The tests treat the first number as the threads-per-block bound (cudaFuncGetAttributes reports
  // it as maxThreadsPerBlock) and the last as the largest cluster the kernel accepts.
  TS_REGISTER_KERNEL(empty_kernel, kBoundedThreads, 1, 1);
  // Same thread bound as empty_kernel. The cluster bound of 16 is above the portable size of 8, so
  // 16-block clusters also need the non-portable attribute.
  TS_REGISTER_KERNEL(cluster_kernel, 256, 1, 16);
  TS_REGISTER_KERNEL(cooperative_kernel, 256, 1, 1);
}

// Registration sits inside the helper and runs on every call. Tests call this several times, so
// repeated registration of the same kernel must be accepted. The record and descriptor are
// references to the caller's objects, so the launch has to copy them before the caller overwrites
// them.
void launch_capture(Captured* out, const Record& record, const Descriptor& descriptor, char tag) {
  TS_REGISTER_KERNEL(capture_kernel, 1, 1, 1);
  TS_TRIPLE_CHEVRON_LAUNCH(capture_kernel, dim3(1), dim3(1), 0, nullptr, out, record, descriptor, tag);
}

// Byte i holds first + i, wrapping modulo 256. For first = 9, bytes[127] is 136, which is the
// value the extended-launch test checks.
Descriptor descriptor_filled_from(unsigned char first) {
  Descriptor descriptor;
  for (unsigned i = 0; i < sizeof(descriptor.bytes); ++i) descriptor.bytes[i] = static_cast<unsigned char>(first + i);
  return descriptor;
}

// Queues a capture whose host-side arguments die before this returns.
void launch_with_short_lived_arguments(Captured* out, uint64_t seed) {
  // For seed 2 this gives {2, 6, 1.0}. Every seed * 0.5 value is exact in a double, so the test
  // can compare it with EXPECT_EQ.
  Record record{seed, static_cast<uint32_t>(seed * 3), seed * 0.5};
  Descriptor descriptor = descriptor_filled_from(static_cast<unsigned char>(seed));
  // The tag is 'a' + seed, so seeds 1 to 3 give 'b' to 'd'.
  launch_capture(out, record, descriptor, 'a' + static_cast<char>(seed));
  // Both host copies are overwritten right after the launch is queued, and the test synchronises
  // only later. The kernel therefore sees the launch-time values only if the runtime copied them
  // when the launch was made.
  std::memset(&record, 0xEE, sizeof(record));
  std::memset(&descriptor, 0xEE, sizeof(descriptor));
}

// Each kernel used here takes one int, so a single pointer to a local zero serves as its argument
// list. The stream is left null, so launches go to the default stream. The attributes vector is
// taken by value so that config.attrs points into storage that lives until cudaLaunchKernelExC
// returns. An empty vector gives numAttrs 0.
cudaError_t extended_launch(const void* kernel, dim3 grid, dim3 block, size_t smem, std::vector<cudaLaunchAttribute> attributes) {
  int argument = 0;
  void* args[] = {&argument};
  cudaLaunchConfig_t config{};
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = smem;
  config.attrs = attributes.data();
  config.numAttrs = static_cast<unsigned>(attributes.size());
  return cudaLaunchKernelExC(&config, kernel, args);
}

// Zero-initialises the whole attribute first, so only the cluster extents and the id are set.
cudaLaunchAttribute cluster_attribute(dim3 cluster) {
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeClusterDimension;
  attribute.val.clusterDim.x = cluster.x;
  attribute.val.clusterDim.y = cluster.y;
  attribute.val.clusterDim.z = cluster.z;
  return attribute;
}

// The tests pass 0 here, and the call-log test checks that this value reaches the logged launch
// unchanged.
cudaLaunchAttribute serialization_attribute(int allowed) {
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attribute.val.programmaticStreamSerializationAllowed = allowed;
  return attribute;
}

// The launch, attribute and occupancy calls take the kernel as a const void*. This helper turns a
// void(int) kernel into that form.
const void* handle(void (*kernel)(int)) { return reinterpret_cast<const void*>(kernel); }

using Registration = RuntimeTest;

// No launch of cluster_kernel comes before this query, so the bound and the static shared size
// must be known from registration alone.
TEST_F(Registration, HappensAtLoadWithTheLaunchBounds) {
  cudaFuncAttributes attributes{};
  ASSERT_EQ(cudaFuncGetAttributes(&attributes, cluster_kernel), cudaSuccess);
  EXPECT_EQ(attributes.maxThreadsPerBlock, 256);
  EXPECT_EQ(attributes.sharedSizeBytes, static_shared_bytes());
  EXPECT_EQ(cudaFuncGetAttributes(&attributes, never_registered_kernel), cudaErrorInvalidDeviceFunction);
}

// kernel_family is expected to return the leading namespace of a demangled name.
// template_arguments is expected to find the named template and split its top-level arguments at
// commas, keeping "long int" as one entry.
TEST_F(Registration, NamesTheKernelReadably) {
  launch_with_short_lived_arguments(device_buffer<Captured>(1), 1);
  const std::string name = last_launch()->kernel_name;
  EXPECT_NE(name.find("capture_kernel"), std::string::npos) << name;
  EXPECT_EQ(kernel_family("topk_select_fp32::topk_kernel<topk_select_fp32::K<C<float, 3> > >"), "topk_select_fp32");
  EXPECT_EQ(template_arguments("ns::k<ns::K<TopkSelectConfig<float, long int, true, 512, 1> > >", "TopkSelectConfig"),
            (std::vector<std::string>{"float", "long int", "true", "512", "1"}));
}

using Capture = RuntimeTest;

// All three launches are queued before the single synchronise, and each one's host arguments are
// destroyed before the next launch. Device memory is read directly through the returned pointer,
// so these buffers are host-addressable in the emulator.
TEST_F(Capture, ArgumentsAreCopiedAtTheLaunch) {
  Captured* outputs = device_buffer<Captured>(3);
  // The loop index runs 0 to 2 but passes seeds 1 to 3, writing outputs[0] to outputs[2].
  for (uint64_t seed = 0; seed < 3; ++seed) launch_with_short_lived_arguments(outputs + seed, seed + 1);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    const Captured& got = outputs[seed - 1];
    EXPECT_EQ(got.record.wide, seed);
    EXPECT_EQ(got.record.narrow, seed * 3);
    EXPECT_EQ(got.record.real, seed * 0.5);
    EXPECT_EQ(got.tag, 'a' + static_cast<char>(seed));
    const Descriptor expected = descriptor_filled_from(static_cast<unsigned char>(seed));
    EXPECT_EQ(std::memcmp(got.descriptor.bytes, expected.bytes, sizeof(expected.bytes)), 0);
  }
}

// cudaLaunchKernelExC receives pointers to each argument rather than the values. The inner scope
// zeroes the locals and then ends their lifetime before the synchronise, so the runtime must read
// through the pointers at the call.
TEST_F(Capture, ExtendedLaunchCopiesThroughTheArgumentPointers) {
  Captured* out = device_buffer<Captured>(1);
  {
    Record record{42, 7, 2.25};
    Descriptor descriptor = descriptor_filled_from(9);
    char tag = 'z';
    // The order must match capture_kernel's parameters. The first entry is the address of the
    // pointer out, not out itself.
    void* args[] = {&out, &record, &descriptor, &tag};
    cudaLaunchConfig_t config{};
    config.gridDim = dim3(1);
    config.blockDim = dim3(1);
    ASSERT_EQ(cudaLaunchKernelExC(&config, reinterpret_cast<const void*>(capture_kernel), args), cudaSuccess);
    std::memset(&record, 0, sizeof(record));
    std::memset(&descriptor, 0, sizeof(descriptor));
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out->record.wide, 42u);
  // The last descriptor byte is 9 + 127 = 136, which confirms that all 128 bytes were copied.
  EXPECT_EQ(out->descriptor.bytes[127], static_cast<unsigned char>(9 + 127));
  EXPECT_EQ(out->tag, 'z');
}

// One launch shape and the status that both the plain and the extended launch must report for it.
struct ShapeCase {
  const char* what;
  dim3 grid, block;
  size_t smem;
  cudaError_t expected;
};

// The default 48 KiB per-block limit minus the kernel's static shared memory. "fits" uses exactly
// this value, and the shared-memory case uses one byte more.
size_t default_dynamic_limit() { return 48 * 1024 - static_shared_bytes(); }

// Each refusal uses the first failing value of its limit: 1025 threads, block z 65, grid y 65536,
// grid x 2^31. Exceeding the kernel's own bound (257 threads, still legal for the device) is
// reported as out of resources rather than as an invalid configuration.
std::vector<ShapeCase> shape_cases() {
  return {
      {"fits", dim3(4), dim3(kBoundedThreads), default_dynamic_limit(), cudaSuccess},
      {"zero grid extent", dim3(0, 1, 1), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"zero block extent", dim3(1), dim3(32, 0, 1), 0, cudaErrorInvalidConfiguration},
      {"more than 1024 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"block z over 64", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {"grid y over 65535", dim3(1, 65536, 1), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid x over 2^31-1", dim3(2147483648u, 1, 1), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"threads over the kernel's bound", dim3(1), dim3(kBoundedThreads + 1), 0, cudaErrorLaunchOutOfResources},
      {"smem over the kernel's limit", dim3(1), dim3(32), default_dynamic_limit() + 1, cudaErrorInvalidValue},
  };
}

using LaunchRefusal = RuntimeTest;

// A <<<>>> launch returns nothing, so its status shows up only in cudaGetLastError. Reading it
// clears it, hence the second read must be cudaSuccess. clear_log per case ensures launches()
// counts only this case, where a refused launch adds nothing.
TEST_F(LaunchRefusal, PlainLaunchReportsOnlyThroughTheLastError) {
  for (const ShapeCase& c : shape_cases()) {
    clear_log();
    TS_TRIPLE_CHEVRON_LAUNCH(empty_kernel, c.grid, c.block, c.smem, nullptr, 0);
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    EXPECT_EQ(launches().size(), c.expected == cudaSuccess ? 1u : 0u) << c.what;
  }
}

// Here the status is both returned and left pending. Reading it at the end of each case clears it,
// so the next case starts without a pending error.
TEST_F(LaunchRefusal, ExtendedLaunchReturnsTheRefusalAndLeavesItPending) {
  for (const ShapeCase& c : shape_cases()) {
    EXPECT_EQ(extended_launch(handle(empty_kernel), c.grid, c.block, c.smem, {}), c.expected) << c.what;
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
  }
}

// 0x1234 was never returned by cudaStreamCreate, so launching on it reports
// cudaErrorInvalidResourceHandle.
TEST_F(LaunchRefusal, UnknownKernelsStreamsAndInjectedFailures) {
  EXPECT_EQ(extended_launch(handle(never_registered_kernel), dim3(1), dim3(1), 0, {}), cudaErrorInvalidDeviceFunction);
  TS_TRIPLE_CHEVRON_LAUNCH(empty_kernel, dim3(1), dim3(1), 0, reinterpret_cast<cudaStream_t>(0x1234), 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);

  // As the following lines expect, the plain launch right after the injection is unaffected. The
  // first extended launch gets the injected status, and the one after it succeeds again.
  inject_launch_failure(cudaErrorLaunchOutOfResources, 1);
  TS_TRIPLE_CHEVRON_LAUNCH(empty_kernel, dim3(1), dim3(1), 0, nullptr, 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(extended_launch(handle(empty_kernel), dim3(1), dim3(1), 0, {}), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(extended_launch(handle(empty_kernel), dim3(1), dim3(1), 0, {}), cudaSuccess);
}

// 200000 bytes is above the default 48 KiB, so the first launch is refused. After the attribute is
// raised to 200000, exactly 200000 fits and 200001 is refused again.
TEST_F(LaunchRefusal, DynamicSharedMemoryFollowsTheAttribute) {
  const int raised = 200000;
  EXPECT_EQ(extended_launch(handle(empty_kernel), dim3(1), dim3(32), raised, {}), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(handle(empty_kernel), cudaFuncAttributeMaxDynamicSharedMemorySize, raised),
            cudaSuccess);
  EXPECT_EQ(extended_launch(handle(empty_kernel), dim3(1), dim3(32), raised, {}), cudaSuccess);
  EXPECT_EQ(extended_launch(handle(empty_kernel), dim3(1), dim3(32), raised + 1, {}), cudaErrorInvalidValue);
}

struct ClusterCase {
  dim3 cluster, grid;
  bool non_portable_allowed;
  cudaError_t expected;
};

class ClusterValidation : public RuntimeTest, public ::testing::WithParamInterface<ClusterCase> {};

// The non-portable flag is set for each case before launching. The block of 256 matches the
// kernel's thread bound, so only the cluster shape decides the result.
TEST_P(ClusterValidation, FollowsTheClusterRules) {
  const ClusterCase& c = GetParam();
  ASSERT_EQ(cudaFuncSetAttribute(handle(cluster_kernel), cudaFuncAttributeNonPortableClusterSizeAllowed,
                                 c.non_portable_allowed),
            cudaSuccess);
  EXPECT_EQ(extended_launch(handle(cluster_kernel), c.grid, dim3(256), 0,
                            {cluster_attribute(c.cluster), serialization_attribute(0)}),
            c.expected);
}

// The cases expect the following. Each grid extent must be a multiple of the cluster extent (16
// into 24 and 2 into 3 are refused). More than 8 blocks per cluster (16, or 3x3 = 9) needs the
// non-portable flag. 2x2x2 = 8 is still portable. 32 exceeds the kernel's bound of 16 even with
// the flag, and a zero extent is always refused.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ClusterValidation,
    ::testing::Values(ClusterCase{dim3(16, 1, 1), dim3(16, 3, 1), true, cudaSuccess},
                      ClusterCase{dim3(16, 1, 1), dim3(16, 3, 1), false, cudaErrorInvalidClusterSize},
                      ClusterCase{dim3(8, 1, 1), dim3(8, 1, 1), false, cudaSuccess},
                      ClusterCase{dim3(2, 2, 2), dim3(4, 2, 2), false, cudaSuccess},
                      ClusterCase{dim3(3, 3, 1), dim3(3, 3, 1), false, cudaErrorInvalidClusterSize},
                      ClusterCase{dim3(3, 3, 1), dim3(3, 3, 1), true, cudaSuccess},
                      ClusterCase{dim3(1, 2, 1), dim3(1, 2, 1), false, cudaSuccess},
                      ClusterCase{dim3(16, 1, 1), dim3(24, 1, 1), true, cudaErrorInvalidClusterSize},
                      ClusterCase{dim3(1, 1, 2), dim3(1, 1, 3), false, cudaErrorInvalidClusterSize},
                      ClusterCase{dim3(32, 1, 1), dim3(32, 1, 1), true, cudaErrorInvalidClusterSize},
                      ClusterCase{dim3(0, 1, 1), dim3(16, 1, 1), true, cudaErrorInvalidClusterSize}));

// empty_kernel was registered with a cluster bound of 1, so a 2-block cluster is refused while a
// 1-block cluster is accepted.
TEST_F(ClusterValidation, KernelsWithoutClusterBoundsTakeNoCluster) {
  EXPECT_EQ(extended_launch(handle(empty_kernel), dim3(2), dim3(32), 0, {cluster_attribute(dim3(2, 1, 1))}),
            cudaErrorInvalidClusterSize);
  EXPECT_EQ(extended_launch(handle(empty_kernel), dim3(2), dim3(32), 0, {cluster_attribute(dim3(1, 1, 1))}),
            cudaSuccess);
}

using CooperativeLaunch = RuntimeTest;

// 256 threads under a bound of one block per multiprocessor may use 255 registers each: one block per SM.
TEST_F(CooperativeLaunch, NeedsEveryBlockResident) {
  int argument = 0;
  void* args[] = {&argument};
  const void* kernel = handle(cooperative_kernel);
  // The default layout has 4 x 19 + 4 x 18 = 148 multiprocessors, and one block fits on each. 148
  // blocks are therefore all resident, and 149 is one too many.
  EXPECT_EQ(cudaLaunchCooperativeKernel(kernel, dim3(148), dim3(256), args, 0, nullptr), cudaSuccess);
  EXPECT_EQ(cudaLaunchCooperativeKernel(kernel, dim3(149), dim3(256), args, 0, nullptr),
            cudaErrorCooperativeLaunchTooLarge);
  // Only the multiprocessor count is changed. With 2 of them, 3 one-per-SM blocks cannot all be
  // resident.
  cudaDeviceProp properties = device_properties();
  properties.multiProcessorCount = 2;
  set_device_properties(properties);
  EXPECT_EQ(cudaLaunchCooperativeKernel(kernel, dim3(3), dim3(256), args, 0, nullptr),
            cudaErrorCooperativeLaunchTooLarge);
  // Refused launches never become last_launch, so this record is the successful 148-block launch
  // made through the cooperative path.
  EXPECT_EQ(last_launch()->path, LaunchPath::cooperative);
}

// Raising the dynamic limit to 150000 alone does not lower occupancy. Only dynamic shared memory
// actually requested at the query does.
TEST_F(CooperativeLaunch, OccupancyCountsSharedMemoryAndRegisters) {
  int blocks = 0;
  ASSERT_EQ(cudaFuncSetAttribute(handle(empty_kernel), cudaFuncAttributeMaxDynamicSharedMemorySize, 150000),
            cudaSuccess);
  // 256 threads at 255 registers fill a multiprocessor's 65536 registers.
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, handle(empty_kernel), 128, 0), cudaSuccess);
  // 128 threads x 255 registers is 32640 per block, and two blocks take 65280 of 65536.
  EXPECT_EQ(blocks, 2);
  // 233472 bytes per multiprocessor hold one block of 150000 + static + the reserved 1024.
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, handle(empty_kernel), 128, 150000), cudaSuccess);
  // One block needs over 151024 bytes, so a second would exceed 233472. Shared memory now limits
  // the count to 1, below the register limit of 2.
  EXPECT_EQ(blocks, 1);
}

// The grid is fixed at 16 blocks in x. The failing cases expect clusters to stay at the caller's
// -1, so the count is written only on success.
cudaError_t max_active_clusters(int& clusters, const void* kernel, dim3 block, size_t smem,
                                std::vector<cudaLaunchAttribute> attributes) {
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(16);
  config.blockDim = block;
  config.dynamicSmemBytes = smem;
  config.attrs = attributes.data();
  config.numAttrs = static_cast<unsigned>(attributes.size());
  return cudaOccupancyMaxActiveClusters(&clusters, kernel, &config);
}

struct ClusterOccupancyCase {
  const char* name;
  dim3 cluster, block;
  size_t smem;
  // Lists the multiprocessors of each GPC. A non-empty list replaces the layout for this case
  // only.
  std::vector<int> gpc_multiprocessors;  // empty: the default 4 x 19 and 4 x 18
  cudaError_t expected_status;
  int expected_clusters;
};

class ClusterOccupancy : public RuntimeTest, public ::testing::WithParamInterface<ClusterOccupancyCase> {};

// A cluster lives in one GPC: each GPC holds (its multiprocessors x blocks per multiprocessor) / cluster blocks.
TEST_P(ClusterOccupancy, CountsClustersThatFitInOneGpc) {
  const ClusterOccupancyCase& c = GetParam();
  const void* kernel = handle(cluster_kernel);
  // The limit is raised to 216064 so that cases can request exactly that amount. One byte more is
  // the case that fits no block and yields 0 with cudaSuccess.
  ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 216064), cudaSuccess);
  ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 1), cudaSuccess);
  if (!c.gpc_multiprocessors.empty()) set_gpc_multiprocessors(c.gpc_multiprocessors);
  // Sentinel: the failing cases expect it unchanged.
  int clusters = -1;
  EXPECT_EQ(max_active_clusters(clusters, kernel, c.block, c.smem, {cluster_attribute(c.cluster)}), c.expected_status);
  EXPECT_EQ(clusters, c.expected_clusters);
}

// Worked counts, per GPC as multiprocessors x blocks per multiprocessor / cluster size, rounded
// down, summed over GPCs. A 16-cluster with one block per SM: 19/16 and 18/16 both give 1, times 8
// GPCs = 8. An 8-cluster: 2 per GPC, so 16. Two blocks per SM: 38/16 and 36/16 give 2, so 16. GPCs
// of 15: 0. {15, 16}: 0 + 1 = 1. {8, 8} with two per SM: 16/16 per GPC, so 2. An empty GPC holds
// none.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ClusterOccupancy,
    ::testing::Values(
        // 256 threads at 255 registers and 216064 bytes: one block per multiprocessor.
        ClusterOccupancyCase{"sixteen_wide_blocks", dim3(16), dim3(256), 216064, {}, cudaSuccess, 8},
        ClusterOccupancyCase{"eight_wide_blocks", dim3(8), dim3(256), 216064, {}, cudaSuccess, 16},
        // 128 threads: two blocks per multiprocessor, 38 or 36 per GPC.
        ClusterOccupancyCase{"sixteen_small_blocks", dim3(4, 4, 1), dim3(128), 0, {}, cudaSuccess, 16},
        ClusterOccupancyCase{"beyond_the_shared_memory_limit", dim3(16), dim3(256), 216065, {}, cudaSuccess, 0},
        ClusterOccupancyCase{"gpcs_too_small", dim3(16), dim3(256), 216064, {15, 15, 15}, cudaSuccess, 0},
        ClusterOccupancyCase{"one_gpc_just_large_enough", dim3(16), dim3(256), 216064, {15, 16}, cudaSuccess, 1},
        ClusterOccupancyCase{"small_blocks_in_small_gpcs", dim3(16), dim3(128), 0, {8, 8}, cudaSuccess, 2},
        ClusterOccupancyCase{"no_gpc", dim3(16), dim3(256), 216064, {0}, cudaSuccess, 0},
        ClusterOccupancyCase{"beyond_the_largest_cluster", dim3(32), dim3(256), 0, {}, cudaErrorInvalidClusterSize,
                             -1},
        ClusterOccupancyCase{"empty_cluster", dim3(0), dim3(256), 0, {}, cudaErrorInvalidClusterSize, -1},
        ClusterOccupancyCase{"empty_block", dim3(16), dim3(0), 0, {}, cudaErrorInvalidValue, -1}),
    [](const ::testing::TestParamInfo<ClusterOccupancyCase>& info) { return std::string(info.param.name); });

// With no cluster attribute the query is refused. On a fresh device a 16-block cluster lacks the
// non-portable flag, and clusters stays -1. An 8-block cluster with smem 0 holds one 256-thread
// block per SM (65280 registers), giving 2 per GPC and 16 in total.
TEST_F(ClusterOccupancy, NeedsTheClusterShapeAndTheNonPortableAttributeAboveEight) {
  const void* kernel = handle(cluster_kernel);
  int clusters = -1;
  EXPECT_EQ(max_active_clusters(clusters, kernel, dim3(256), 0, {}), cudaErrorInvalidClusterSize);
  EXPECT_EQ(max_active_clusters(clusters, kernel, dim3(256), 0, {cluster_attribute(dim3(16))}),
            cudaErrorInvalidClusterSize);
  EXPECT_EQ(clusters, -1);
  EXPECT_EQ(max_active_clusters(clusters, kernel, dim3(256), 0, {cluster_attribute(dim3(8))}), cudaSuccess);
  EXPECT_EQ(clusters, 16);
  EXPECT_EQ(max_active_clusters(clusters, handle(never_registered_kernel), dim3(256), 0, {cluster_attribute(dim3(8))}),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaOccupancyMaxActiveClusters(nullptr, kernel, nullptr), cudaErrorInvalidValue);
  cudaDeviceProp properties = device_properties();
  properties.clusterLaunch = 0;
  set_device_properties(properties);
  // With clusterLaunch cleared in the device properties, the same valid query now reports
  // cudaErrorNotSupported.
  EXPECT_EQ(max_active_clusters(clusters, kernel, dim3(256), 0, {cluster_attribute(dim3(8))}), cudaErrorNotSupported);
}

// With one block per multiprocessor, a 16-block cluster needs a GPC of at least 16. Under {15, 15}
// the launch is refused and leaves no last_launch, while {16} accepts it.
TEST_F(ClusterOccupancy, LaunchOfAClusterThatFitsInNoGpcIsRefused) {
  const void* kernel = handle(cluster_kernel);
  ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 216064), cudaSuccess);
  ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 1), cudaSuccess);
  const auto launch = [&] {
    return extended_launch(kernel, dim3(16, 2, 1), dim3(256), 216064, {cluster_attribute(dim3(16))});
  };
  set_gpc_multiprocessors({15, 15});
  EXPECT_EQ(launch(), cudaErrorInvalidClusterSize);
  EXPECT_FALSE(last_launch().has_value());
  set_gpc_multiprocessors({16});
  EXPECT_EQ(launch(), cudaSuccess);
  // Clusters wait for room like blocks do: more clusters than fit at once still launch.
  EXPECT_EQ(extended_launch(kernel, dim3(16, 9, 1), dim3(256), 216064, {cluster_attribute(dim3(16))}), cudaSuccess);
}

// reset() must restore the default 8-GPC layout after set_gpc_multiprocessors has replaced it.
TEST_F(ClusterOccupancy, GpcLayoutIsPartOfTheFreshDevice) {
  EXPECT_EQ(gpc_multiprocessors(), (std::vector<int>{19, 19, 19, 19, 18, 18, 18, 18}));
  set_gpc_multiprocessors({7});
  reset();
  EXPECT_EQ(gpc_multiprocessors(), (std::vector<int>{19, 19, 19, 19, 18, 18, 18, 18}));
}

using CallLog = RuntimeTest;

// The calls of a cluster launch as the launch path makes them, in order, with their arguments.
TEST_F(CallLog, RecordsCallsInOrderWithTheirArguments) {
  const void* kernel = handle(cluster_kernel);
  ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 216064), cudaSuccess);
  ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 1), cudaSuccess);
  ASSERT_EQ(extended_launch(kernel, dim3(16, 2, 1), dim3(256), 216064,
                            {cluster_attribute(dim3(16, 1, 1)), serialization_attribute(0)}),
            cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  // The log covers every runtime call in order, including the setup attribute calls and the
  // trailing cudaGetLastError, not just the launch.
  EXPECT_EQ(logged_functions(), (std::vector<std::string>{"cudaFuncSetAttribute", "cudaFuncSetAttribute",
                                                          "cudaLaunchKernelExC", "cudaGetLastError"}));
  const std::vector<CallRecord> calls = call_log();
  // calls[0].value carries the attribute value passed to cudaFuncSetAttribute.
  EXPECT_EQ(calls[0].attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
  EXPECT_EQ(calls[0].value, 216064);
  EXPECT_EQ(calls[1].attribute, cudaFuncAttributeNonPortableClusterSizeAllowed);
  EXPECT_EQ(calls[1].kernel, kernel);
  const LaunchRecord& launch = calls[2].launch.value();
  EXPECT_EQ(launch.path, LaunchPath::extended);
  EXPECT_EQ(launch.grid.y, 2u);
  EXPECT_EQ(launch.cluster.x, 16u);
  EXPECT_EQ(launch.dynamic_smem, 216064u);
  ASSERT_EQ(launch.attributes.size(), 2u);
  EXPECT_EQ(launch.attributes[0].id, cudaLaunchAttributeClusterDimension);
  EXPECT_EQ(launch.attributes[1].id, cudaLaunchAttributeProgrammaticStreamSerialization);
  EXPECT_EQ(launch.attributes[1].val.programmaticStreamSerializationAllowed, 0);
  // The launch record also keeps the kernel's attribute values as they were at launch time,
  // alongside the launch shape and attributes.
  EXPECT_EQ(launch.max_dynamic_shared_size, 216064);
  EXPECT_EQ(launch.non_portable_cluster_size_allowed, 1);
}

// 512 threads are within the device's 1024 but over the kernel's bound of 256. The refused launch
// stays in the call log under "<<<>>>" with its status and block shape, yet never becomes
// last_launch.
TEST_F(CallLog, KeepsRefusedCalls) {
  TS_TRIPLE_CHEVRON_LAUNCH(empty_kernel, dim3(1), dim3(kBoundedThreads * 2), 0, nullptr, 0);
  const std::vector<CallRecord> calls = call_log();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "<<<>>>");
  EXPECT_EQ(calls[0].status, cudaErrorLaunchOutOfResources);
  EXPECT_EQ(calls[0].launch->block.x, kBoundedThreads * 2);
  EXPECT_FALSE(last_launch().has_value());
}

// A window of recent entries and exact counts, whatever the number of calls: the oldest entries leave first.
TEST_F(CallLog, KeepsTheMostRecentEntriesAndCountsAll) {
  // Forty more launches than the launch window holds, so the forty oldest launches must drop out
  // of it.
  const uint64_t launches_made = kLaunchLogWindow + 40;
  for (uint64_t i = 0; i < launches_made; ++i)
    TS_TRIPLE_CHEVRON_LAUNCH(empty_kernel, dim3(1), dim3(1), 0, nullptr, static_cast<int>(i));
  // kCallLogWindow further calls, plus the synchronise, push every launch call out of the call
  // window. What remains is kCallLogWindow - 1 cudaGetLastError entries and the
  // cudaDeviceSynchronize.
  const uint64_t extra_calls = kCallLogWindow;
  for (uint64_t i = 0; i < extra_calls; ++i) ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  const std::vector<CallRecord> calls = call_log();
  ASSERT_EQ(calls.size(), kCallLogWindow);
  EXPECT_EQ(calls.front().function, "cudaGetLastError");
  EXPECT_EQ(calls.back().function, "cudaDeviceSynchronize");
  const std::vector<LaunchRecord> window = launches();
  ASSERT_EQ(window.size(), kLaunchLogWindow);
  // Launch ids are consecutive, so a full window of kLaunchLogWindow entries spans ids that differ
  // by kLaunchLogWindow - 1.
  EXPECT_EQ(window.back().id - window.front().id, kLaunchLogWindow - 1);
  EXPECT_EQ(last_launch()->id, window.back().id);
  for (const LaunchRecord& launch : window) EXPECT_EQ(launch.state, LaunchState::completed);

  const LogCounts counts = log_counts();
  // The counts are exact for all calls, not only the windowed ones: every launch, every extra
  // cudaGetLastError and the one synchronise. clear_log resets the counts as well as the entries.
  EXPECT_EQ(counts.calls, launches_made + extra_calls + 1);
  EXPECT_EQ(counts.launches, launches_made);
  EXPECT_EQ(counts.completed, launches_made);
  EXPECT_EQ(counts.faulted + counts.dropped, 0u);
  clear_log();
  EXPECT_EQ(log_counts().calls, 0u);
  EXPECT_TRUE(call_log().empty());
}

using Streams = RuntimeTest;

// log[0] is the count of entries so far, and entry n is stored at log[1 + n]. The increment is a
// plain read-modify-write, so the expected order holds only if launches run one at a time.
void append_kernel(uint32_t* log, uint32_t id) { log[1 + log[0]++] = id; }

// Registration runs on every call, as in launch_capture.
void launch_append(uint32_t* log, uint32_t id, cudaStream_t stream) {
  TS_REGISTER_KERNEL(append_kernel, 1, 1, 1);
  TS_TRIPLE_CHEVRON_LAUNCH(append_kernel, dim3(1), dim3(1), 0, stream, log, id);
}

// Launches go to two created streams and to the default stream. The test expects them to run in
// the order they were made. Synchronising only `first` must still leave all four entries written,
// including those from `second` and from the default stream.
TEST_F(Streams, WorkRunsInLaunchOrder) {
  cudaStream_t first = nullptr, second = nullptr;
  ASSERT_EQ(cudaStreamCreate(&first), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&second), cudaSuccess);
  uint32_t* log = device_buffer<uint32_t>(5);
  ASSERT_EQ(cudaMemset(log, 0, 5 * sizeof(uint32_t)), cudaSuccess);
  launch_append(log, 10, first);
  launch_append(log, 20, second);
  launch_append(log, 30, first);
  launch_append(log, 40, nullptr);
  ASSERT_EQ(cudaStreamSynchronize(first), cudaSuccess);
  EXPECT_EQ(std::vector<uint32_t>(log, log + 5), (std::vector<uint32_t>{4, 10, 20, 30, 40}));

  // A destroyed stream is rejected by a second destroy, by a synchronise and by a launch. The
  // launch reports its status only through cudaGetLastError.
  EXPECT_EQ(cudaStreamDestroy(second), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(second), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamSynchronize(second), cudaErrorInvalidResourceHandle);
  launch_append(log, 50, second);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
}

using DeviceOutput = RuntimeTest;

// Device printf: the DeviceOutput tests expect this output to reach the host's stdout only at a
// synchronising call, the next launch or a reset, and never with a flush.
void printing_kernel(int value) { printf("kernel %d printed\n", value); }

void launch_printing(int value) {
  TS_REGISTER_KERNEL(printing_kernel, 1, 1, 1);
  TS_TRIPLE_CHEVRON_LAUNCH(printing_kernel, dim3(1), dim3(1), 0, nullptr, value);
}

// The host's stdout as a memory stream, whose contents a reader sees only once the stream has been flushed, as a
// reader of a redirected stdout's file sees only what C stdio has flushed. gtest reports to stdout too: the tests
// check what they saw once stdout is back.
class StdoutInMemory {
 public:
  // Replaces the global stdout with a memory stream. Members are initialised in declaration order,
  // so data_ and size_ are set before open_memstream receives their addresses, and saved_ captures
  // the real stdout before the swap.
  StdoutInMemory() : saved_(stdout), stream_(open_memstream(&data_, &size_)) { stdout = stream_; }
  // stdout is restored before the stream is closed. fclose performs the last update of data_, so
  // the buffer is freed only after it.
  ~StdoutInMemory() {
    stdout = saved_;
    std::fclose(stream_);
    std::free(data_);
  }
  StdoutInMemory(const StdoutInMemory&) = delete;
  StdoutInMemory& operator=(const StdoutInMemory&) = delete;

  // Does not flush, so it shows only what the stream has already flushed. This matches what a
  // reader of a redirected stdout file would see.
  std::string visible() const { return std::string(data_, size_); }
  std::string visible_after_flush() {
    std::fflush(stream_);
    return visible();
  }

 private:
  FILE* saved_;
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

// The query succeeds and the kernel has run, yet nothing is visible even after a flush. The
// synchronise writes the text into stdout's buffer without flushing it, so visible() is still
// empty and only the explicit flush reveals the line.
TEST_F(DeviceOutput, IsWrittenThroughCStdioAtSynchronisationAndNeverFlushed) {
  cudaError_t query, synchronisation;
  std::string after_query, after_synchronisation, after_flush;
  {
    StdoutInMemory out;
    launch_printing(1);
    query = cudaStreamQuery(nullptr);
    after_query = out.visible_after_flush();
    synchronisation = cudaDeviceSynchronize();
    after_synchronisation = out.visible();
    after_flush = out.visible_after_flush();
  }
  ASSERT_EQ(query, cudaSuccess);
  ASSERT_EQ(synchronisation, cudaSuccess);
  EXPECT_EQ(after_query, "") << "the kernel has run, but a query is no synchronising call";
  EXPECT_EQ(after_synchronisation, "") << "stdout must not be flushed for the caller";
  EXPECT_EQ(after_flush, "kernel 1 printed\n");
}

// Launching the second kernel writes out the first kernel's output. The query between them writes
// nothing. cudaDeviceReset then writes the remaining line, so both lines appear in launch order.
TEST_F(DeviceOutput, IsWrittenAtTheNextLaunchAndAtContextDestruction) {
  cudaError_t first_query, second_query, reset;
  std::string after_launch, after_reset;
  {
    StdoutInMemory out;
    launch_printing(1);
    first_query = cudaStreamQuery(nullptr);
    launch_printing(2);
    after_launch = out.visible_after_flush();
    second_query = cudaStreamQuery(nullptr);
    reset = cudaDeviceReset();
    after_reset = out.visible_after_flush();
  }
  ASSERT_EQ(first_query, cudaSuccess);
  ASSERT_EQ(second_query, cudaSuccess);
  ASSERT_EQ(reset, cudaSuccess);
  EXPECT_EQ(after_launch, "kernel 1 printed\n");
  EXPECT_EQ(after_reset, "kernel 1 printed\nkernel 2 printed\n");
}

// Host printf is not deferred like device printf: one flush of the stream is enough to show its
// text.
TEST_F(DeviceOutput, HostPrintfStillReachesStdoutAtOnce) {
  std::string printed;
  {
    StdoutInMemory out;
    printf("host %d\n", 3);
    printed = out.visible_after_flush();
  }
  EXPECT_EQ(printed, "host 3\n");
}

}  // namespace
}  // namespace kestrune_emu::testing

// Results of the bfloat16 single-block kernels on the emulated device against the host reference: exact
// positions and output order (ties by visiting order), fills and offsets of short rows, the NaN marker, and no
// write outside positions 0 to topk - 1.
#include <gtest/gtest.h>

#include <kestrune_emu/engine.h>
#include <kestrune_emu/runtime_control.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "structs/topk_select_config_name.h"
#include "tests/cpp/kernels/bf16_kernel_runner.h"
#include "tests/cpp/kernels/bf16_topk_reference.h"

namespace {

using namespace bf16_kernels;
using bf16_reference::to_bf16_bits;

constexpr uint32_t NAN_MARKER_INDEX = 1061109567;

template <typename IdxT>
IdxT index_with_offset(uint32_t position, int32_t offset) {
  if constexpr (sizeof(IdxT) == 4) {
    return static_cast<IdxT>(position + static_cast<uint32_t>(offset));
  } else {
    return static_cast<IdxT>(position) + offset;
  }
}

template <typename T>
T sentinel() {
  T value;
  std::memset(&value, SENTINEL_BYTE, sizeof(value));
  return value;
}

// Every row of `request` in `outputs`, position by position; `where` names the case in failures.
template <typename Config>
void expect_outputs(const Request& request, const Outputs<typename Config::IdxT>& outputs, const std::string& where) {
  using IdxT = typename Config::IdxT;
  const uint16_t value_fill = to_bf16_bits(request.value_oob_fill_value);
  for (uint32_t row = 0; row < request.batch_size; ++row) {
    SCOPED_TRACE(where + ", row " + std::to_string(row));
    const uint32_t len = request.row_length(row);
    const int32_t offset = request.row_offset(row);
    const uint16_t* values = request.row_values(row);
    const IdxT* index = outputs.index.data() + row * outputs.index_stride;
    const uint16_t* value = Config::return_value ? outputs.value.data() + row * outputs.value_stride : nullptr;
    std::vector<IdxT> expected_index(request.topk);
    std::vector<uint16_t> expected_value(request.topk);
    bool marker_only = false;
    if (len <= request.topk) {
      for (uint32_t q = 0; q < request.topk; ++q) {
        expected_index[q] = q < len ? index_with_offset<IdxT>(q, offset) : static_cast<IdxT>(request.idx_oob_fill_value);
        expected_value[q] = q < len ? values[q] : value_fill;
      }
    } else if (bf16_reference::has_nan(values, len)) {
      marker_only = true;
    } else {
      const std::vector<uint32_t> positions =
          bf16_reference::expected_selection(values, len, request.topk, Config::sorted_index);
      for (uint32_t q = 0; q < request.topk; ++q) {
        expected_index[q] = index_with_offset<IdxT>(positions[q], offset);
        expected_value[q] = values[positions[q]];
      }
    }
    for (uint32_t q = 0; q < outputs.index_stride; ++q) {
      const IdxT want = marker_only ? (q == 0 ? static_cast<IdxT>(NAN_MARKER_INDEX) : sentinel<IdxT>())
                                    : (q < request.topk ? expected_index[q] : sentinel<IdxT>());
      ASSERT_EQ(index[q], want) << "index position " << q << " of " << request.topk << ", len " << len;
    }
    for (uint32_t q = 0; value != nullptr && q < outputs.value_stride; ++q) {
      const uint16_t want = marker_only || q >= request.topk ? sentinel<uint16_t>() : expected_value[q];
      ASSERT_EQ(value[q], want) << "value position " << q << " of " << request.topk << ", len " << len;
    }
  }
}

template <typename Config>
void run_and_check(const Request& request, const std::string& where) {
  Outputs<typename Config::IdxT> outputs;
  ASSERT_EQ(run<Config>(request, outputs), cudaSuccess) << where;
  expect_outputs<Config>(request, outputs, where);
}

// ---- row contents -------------------------------------------------------------------------------------------

using RowFill = std::function<void(uint16_t* row, uint32_t len, std::mt19937& random)>;

void normal_values(uint16_t* row, uint32_t len, std::mt19937& random) {
  std::normal_distribution<float> normal(0.0f, 4.0f);
  for (uint32_t i = 0; i < len; ++i) row[i] = to_bf16_bits(normal(random));
}

// Few distinct values: nearly every selection ends in a tie.
void few_values(uint16_t* row, uint32_t len, std::mt19937& random) {
  std::uniform_int_distribution<int> pick(-3, 4);
  for (uint32_t i = 0; i < len; ++i) row[i] = to_bf16_bits(static_cast<float>(pick(random)));
}

void all_equal(uint16_t* row, uint32_t len, std::mt19937&) { std::fill(row, row + len, to_bf16_bits(1.5f)); }

// Signed zeros, infinities, subnormals and the extremes, with a sprinkling of ordinary values.
void special_values(uint16_t* row, uint32_t len, std::mt19937& random) {
  const uint16_t specials[] = {0x0000, 0x8000, 0x7F80, 0xFF80, 0x0001, 0x8001, 0x007F, 0x807F,
                               0x0080, 0x7F7F, 0xFF7F, 0x3F80, 0xBF80};
  std::uniform_int_distribution<size_t> pick(0, std::size(specials) - 1);
  for (uint32_t i = 0; i < len; ++i) row[i] = specials[pick(random)];
}

// Ascending values, so the largest sit at the end of the row (in the tail of a long row).
void ascending(uint16_t* row, uint32_t len, std::mt19937&) {
  for (uint32_t i = 0; i < len; ++i) row[i] = to_bf16_bits(static_cast<float>(i % 60000) * 0.01f - 300.0f);
}

Request rows_of(uint32_t batch_size, uint32_t vocab_size, uint32_t topk, const RowFill& fill, uint32_t seed = 1) {
  Request request = make_request(batch_size, vocab_size, topk);
  std::mt19937 random(seed);
  for (uint32_t row = 0; row < batch_size; ++row) {
    fill(request.input.data() + row * request.input_stride, vocab_size, random);
  }
  return request;
}

class Bf16Selection : public testing::Test {
 protected:
  void SetUp() override { kestrune_emu::reset(); }
  void TearDown() override { kestrune_emu::reset(); }
};

// ---- configurations ------------------------------------------------------------------------------------------

template <template <typename, bool, bool> class Tuple>
using FlagCombinations = std::tuple<Tuple<int, false, false>, Tuple<int, false, true>, Tuple<int, true, false>,
                                    Tuple<int, true, true>, Tuple<long, false, false>, Tuple<long, false, true>,
                                    Tuple<long, true, false>, Tuple<long, true, true>>;

template <typename... Tuples>
using Concat = decltype(std::tuple_cat(std::declval<Tuples>()...));

using AllConfigurations = Concat<FlagCombinations<N4>, FlagCombinations<N3>, FlagCombinations<N5>,
                                 FlagCombinations<N2>, FlagCombinations<N1>>;

template <typename Configurations>
struct AsTestTypes;
template <typename... Configs>
struct AsTestTypes<std::tuple<Configs...>> {
  using type = testing::Types<Configs...>;
};

// Test names that say the configuration, as its translation unit does.
struct ConfigurationNames {
  template <typename Config>
  static std::string GetName(int) {
    return kestrune_build::configuration_name<Config>();
  }
};

template <typename Config>
std::string name_of() {
  return "MAX_TOPK " + std::to_string(Config::MAX_TOPK) + " NUM_THREADS " + std::to_string(Config::NUM_THREADS) +
         (sizeof(typename Config::IdxT) == 4 ? " int32" : " int64") + (Config::sorted_index ? " si1" : " si0") +
         (Config::return_value ? " rv1" : " rv0");
}

// ---- every configuration, every kind of row ------------------------------------------------------------------

// One batch whose rows take every path: lengths from `end` around `topk` and the resident window (including 0,
// negative and past `vocab_size`), a nonzero offset per row and non-default fills.
Request mixed_batch(uint32_t topk, uint32_t seed) {
  constexpr uint32_t VOCAB = 100000;
  const std::vector<int32_t> lengths = {0,     1,     static_cast<int32_t>(topk) - 1, static_cast<int32_t>(topk),
                                        static_cast<int32_t>(topk) + 1, 16384, 16385, 24576, 24577, 100000,
                                        -5,    250000};
  Request request = rows_of(static_cast<uint32_t>(lengths.size()), VOCAB, topk, normal_values, seed);
  request.end = lengths;
  request.offset = std::vector<int32_t>(lengths.size());
  for (size_t row = 0; row < lengths.size(); ++row) (*request.offset)[row] = static_cast<int32_t>(row * 1000) - 3000;
  request.idx_oob_fill_value = -7;
  request.value_oob_fill_value = 1.00390625f;  // not a bfloat16: rounds to 1.0 (tie to even)
  return request;
}

template <typename Config>
class Bf16EveryConfiguration : public Bf16Selection {};
TYPED_TEST_SUITE(Bf16EveryConfiguration, AsTestTypes<AllConfigurations>::type, ConfigurationNames);

TYPED_TEST(Bf16EveryConfiguration, MixedBatch) {
  using Config = TypeParam;
  for (uint32_t topk : {37u, Config::MAX_TOPK}) {
    run_and_check<Config>(mixed_batch(topk, topk), name_of<Config>() + ", topk " + std::to_string(topk));
  }
}

// ---- ties, special values and long rows ----------------------------------------------------------------------

struct FillCase {
  const char* name;
  RowFill fill;
};

const std::vector<FillCase> kFills = {
    {"normal", normal_values}, {"few values", few_values}, {"all equal", all_equal},
    {"special values", special_values}, {"ascending", ascending},
};

template <typename Config>
void check_fills(const std::vector<uint32_t>& lengths, uint32_t topk) {
  for (const FillCase& fill : kFills) {
    for (const uint32_t len : lengths) {
      run_and_check<Config>(rows_of(2, len, topk, fill.fill, len),
                            name_of<Config>() + ", " + fill.name + ", len " + std::to_string(len) + ", topk " +
                                std::to_string(topk));
    }
  }
}

const std::vector<uint32_t> kTieLengths = {700, 16384, 16385, 20000, 24577, 100000};

TEST_F(Bf16Selection, TiesDecidedByVisitingOrderN4) { check_fills<N4<int, false, true>>(kTieLengths, 1000); }
TEST_F(Bf16Selection, TiesDecidedByVisitingOrderN3) { check_fills<N3<long, false, true>>(kTieLengths, 333); }
TEST_F(Bf16Selection, TiesDecidedByVisitingOrderN5) { check_fills<N5<int, true, true>>(kTieLengths, 4096); }
TEST_F(Bf16Selection, TiesDecidedByVisitingOrderN2) { check_fills<N2<int, false, true>>(kTieLengths, 1); }
TEST_F(Bf16Selection, TiesDecidedByVisitingOrderN1) { check_fills<N1<long, true, true>>(kTieLengths, 512); }

// Rows near the length limit: thousands of streamed rounds, the 1024-entry merge trigger, 16384 index-sort counters.
TEST_F(Bf16Selection, LongRows) {
  run_and_check<N4<int, false, true>>(rows_of(1, 2000000, 1024, normal_values), "N4, len 2000000");
  run_and_check<N3<long, true, true>>(rows_of(1, 8388607, 1000, few_values), "N3, len 8388607");
  run_and_check<N5<int, true, true>>(rows_of(1, 1000001, 4096, normal_values), "N5, len 1000001");
  run_and_check<N1<int, false, true>>(rows_of(1, 3000000, 512, ascending), "N1, len 3000000");
  run_and_check<N2<long, true, false>>(rows_of(1, 8388607, 300, normal_values), "N2, len 8388607");
}

// B = 4096 and B = 8192 configurations visit a row in the same order, also where the upper warps skip a round.
TEST_F(Bf16Selection, SameOutputAcrossSizeTuples) {
  for (const uint32_t len : {16385u, 24577u, 100000u, 123457u}) {
    const Request request = rows_of(2, len, 512, few_values, len);
    Outputs<int> n4, n3, n2, n1;
    ASSERT_EQ((run<N4<int, false, true>>(request, n4)), cudaSuccess);
    ASSERT_EQ((run<N3<int, false, true>>(request, n3)), cudaSuccess);
    ASSERT_EQ((run<N2<int, false, true>>(request, n2)), cudaSuccess);
    ASSERT_EQ((run<N1<int, false, true>>(request, n1)), cudaSuccess);
    EXPECT_EQ(n4.index, n3.index) << "len " << len;
    EXPECT_EQ(n4.value, n3.value) << "len " << len;
    EXPECT_EQ(n2.index, n1.index) << "len " << len;
    EXPECT_EQ(n4.index, n2.index) << "len " << len;
  }
}

// ---- NaN -----------------------------------------------------------------------------------------------------

constexpr uint16_t QUIET_NAN = 0x7FC0;
constexpr uint16_t NEGATIVE_NAN = 0xFFC1;

// Rows of `len` elements, each with one NaN at its own position (none in the last row).
Request rows_with_nan_at(uint32_t len, uint32_t topk, const std::vector<uint32_t>& nan_positions) {
  Request request = rows_of(static_cast<uint32_t>(nan_positions.size()) + 1, len, topk, normal_values);
  for (size_t row = 0; row < nan_positions.size(); ++row) {
    request.input[row * request.input_stride + nan_positions[row]] = row % 2 == 0 ? QUIET_NAN : NEGATIVE_NAN;
  }
  return request;
}

// A long row's tail, its sample segments, early and last streamed rounds; a short row; a row short enough for
// the trivial path, whose NaN is written like any value.
TEST_F(Bf16Selection, NanMarksOnlyItsRow) {
  constexpr uint32_t LEN = 100000;  // tail 98304 - 99999, sample segments, 21 (B 4096) or 11 (B 8192) rounds
  const uint32_t last_segment_of_order = bf16_reference::processing_order(LEN).back();
  const std::vector<uint32_t> positions = {99999, 98304, 3072 + 17, 0, last_segment_of_order, 50000};
  run_and_check<N4<int, false, true>>(rows_with_nan_at(LEN, 64, positions), "N4 long rows");
  run_and_check<N3<long, true, true>>(rows_with_nan_at(LEN, 64, positions), "N3 long rows");
  run_and_check<N2<int, true, false>>(rows_with_nan_at(5000, 1, {4999, 0, 2048}), "N2 short rows");
  Request trivial = rows_with_nan_at(300, 512, {0, 299});
  trivial.offset = std::vector<int32_t>{5, -5, 100};
  run_and_check<N1<long, false, true>>(trivial, "N1 trivial rows");
}

constexpr const char* NAN_MESSAGE =
    "[topk_select] NaN detected. Calling `trap;` which will result in \"unspecified launch failure\"\n";

// The trap ends the whole launch, so only the block of the one NaN row is sure to print.
TEST_F(Bf16Selection, NanAbortPrintsOnceAndFailsTheLaunch) {
  Request request = rows_with_nan_at(30000, 100, {29999});
  request.abort_when_nan_found = true;
  Outputs<int> outputs;
  kernel_tests::skip_unless_built<N4<int, false, false>>();  // before the capture, which a skip would leave open
  testing::internal::CaptureStdout();
  const cudaError_t status = run<N4<int, false, false>>(request, outputs);
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, cudaErrorLaunchFailure);
  EXPECT_STREQ(cudaGetErrorString(status), "unspecified launch failure");
  EXPECT_EQ(printed, NAN_MESSAGE);
}

TEST_F(Bf16Selection, NanAbortLeavesShortRowsAlone) {
  Request request = rows_with_nan_at(200, 300, {17});
  request.abort_when_nan_found = true;
  run_and_check<N2<int, false, true>>(request, "N2 abort, trivial rows");
}

// ---- platform counters and determinism ---------------------------------------------------------------------

// Segments a row's copies fetch: every segment once, plus the slots of the last whole round past the body.
uint64_t segments_fetched(uint32_t len, uint32_t b) {
  const uint32_t num_segs = (len + 511) / 512;
  const uint32_t body = bf16_reference::body_segments(len);
  if (body == 0) return num_segs;
  const uint32_t slots_per_round = b / 512;
  const uint32_t rounds = (4096 + 512 * body + b - 1) / b;
  return (num_segs - body) + uint64_t{rounds} * slots_per_round - 8;
}

template <typename Config>
void expect_counters(uint32_t len, uint32_t topk) {
  const Request request = rows_of(3, len, topk, normal_values);
  Outputs<typename Config::IdxT> outputs;
  ASSERT_EQ(run<Config>(request, outputs), cudaSuccess);
  const auto launch = kestrune_emu::last_launch();
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->tma_bytes, 3 * 1024 * segments_fetched(len, Config::B)) << name_of<Config>() << ", len " << len;
  const uint64_t per_entry = sizeof(typename Config::IdxT) + (Config::return_value ? 2 : 0);
  EXPECT_EQ(launch->global_bytes_written, 3 * uint64_t{topk} * per_entry) << name_of<Config>() << ", len " << len;
}

TEST_F(Bf16Selection, ReadsEverySegmentOnceAndWritesOnlyTheOutputs) {
  for (const uint32_t len : {5000u, 16384u, 16385u, 24577u, 100000u}) {
    expect_counters<N4<int, false, true>>(len, 100);
    expect_counters<N3<long, true, true>>(len, 1000);
    expect_counters<N1<int, true, false>>(len, 77);
  }
}

template <typename Config>
std::vector<uint8_t> index_bytes_under(const Request& request, const kestrune_emu::EngineOptions& options) {
  kestrune_emu::engine_options() = options;
  Outputs<typename Config::IdxT> outputs;
  EXPECT_EQ(run<Config>(request, outputs), cudaSuccess);
  return outputs.index_bytes();
}

// Ties are settled by visiting order alone: other fiber orders, copy completion orders, elected lanes and
// shared-memory poison give the same bytes.
TEST_F(Bf16Selection, SameBytesUnderOtherSchedules) {
  const Request request = rows_of(3, 40000, 700, few_values);
  const kestrune_emu::EngineOptions defaults = kestrune_emu::engine_options();
  const std::vector<uint8_t> reference = index_bytes_under<N4<int, false, false>>(request, defaults);
  for (uint64_t seed : {7u, 1234u, 99991u}) {
    kestrune_emu::EngineOptions options = defaults;
    options.schedule_seed = seed;
    options.completion_seed = seed + 1;
    options.poison_seed = seed + 2;
    options.elected_lane = static_cast<unsigned>(seed % 32);
    EXPECT_EQ((index_bytes_under<N4<int, false, false>>(request, options)), reference) << "seed " << seed;
  }
}

}  // namespace

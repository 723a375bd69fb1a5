// A configuration's name, the stem of its translation unit as scripts/generate_instantiations.py writes it, and
// whether this build compiled it: a build of a subset (KESTRUNE_CONFIG_FILTER) leaves the others out.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>

#include "built_configurations.h"  // written into the build tree

namespace kestrune_build {

constexpr std::string decimal(unsigned value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

template <typename Config>
constexpr std::string configuration_name() {
  std::string name = std::is_same_v<typename Config::T, float> ? "value_fp32" : "value_bf16";
  name += sizeof(typename Config::IdxT) == 4 ? "_outidx_i32" : "_outidx_i64";
  name += Config::sorted_value ? "_sv1" : "_sv0";
  name += Config::sorted_index ? "_si1" : "_si0";
  name += Config::return_value ? "_rv1" : "_rv0";
  name += "_maxtopk_" + decimal(Config::MAX_TOPK) + "_numthreads_" + decimal(Config::NUM_THREADS) + "_occupancy_" +
          decimal(Config::TARGET_OCCUPANCY) + "_b_" + decimal(Config::B) + "_b2_" + decimal(Config::B2) + "_tma_" +
          decimal(Config::NUM_TMA_STAGES);
  if (Config::CLUSTER_SIZE != 1) name += "_cluster_" + decimal(Config::CLUSTER_SIZE);
  return name;
}

template <typename Config>
constexpr bool is_configuration_built =
    std::ranges::find(BUILT_CONFIGURATIONS, configuration_name<Config>()) != BUILT_CONFIGURATIONS.end();

// What a request for a configuration left out of this build is told.
template <typename Config>
std::string not_built_message() {
  static_assert(!EVERY_CONFIGURATION_BUILT || is_configuration_built<Config>,
                "a full build compiles every configuration: this one has no translation unit of its name");
  return "kernel configuration " + configuration_name<Config>() +
         " is not in this build (KESTRUNE_CONFIG_FILTER left it out)";
}

}  // namespace kestrune_build

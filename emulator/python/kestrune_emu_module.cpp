// Python module `kestrune_emu`: the emulated runtime's controls for tests. It links the same libkestrune_emu.so
// as the product module, so both see one emulated device.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <kestrune_emu/engine.h>
#include <kestrune_emu/runtime_control.h>

namespace py = pybind11;
using namespace kestrune_emu;

namespace {

// The names of TopkSelectConfig's template parameters, in order.
constexpr std::array<const char*, 13> kConfigParameters = {
    "T",  "IdxT", "sorted_value",   "sorted_index", "return_value", "MAX_TOPK",    "NUM_THREADS",
    "TARGET_OCCUPANCY", "B", "B2", "NUM_TMA_STAGES", "SEG_SIZE", "CLUSTER_SIZE"};

// A template argument as a Python value: booleans and integers as such, types by their spelling.
py::object template_argument_value(const std::string& text) {
  if (text == "true") return py::bool_(true);
  if (text == "false") return py::bool_(false);
  const size_t digits = text.find_first_not_of("-0123456789");
  if (digits != 0 && (digits == std::string::npos || text.find_first_not_of("uUlL", digits) == std::string::npos)) {
    return py::int_(std::stoll(text.substr(0, digits)));
  }
  return py::str(text);
}

py::object config_of(const std::string& kernel_name) {
  const auto arguments = template_arguments(kernel_name, "TopkSelectConfig");
  if (!arguments || arguments->size() != kConfigParameters.size()) return py::none();
  py::dict config;
  for (size_t i = 0; i < kConfigParameters.size(); ++i) config[kConfigParameters[i]] = template_argument_value((*arguments)[i]);
  return config;
}

py::tuple dims(dim3 d) { return py::make_tuple(d.x, d.y, d.z); }

const char* path_name(LaunchPath path) {
  switch (path) {
    case LaunchPath::plain: return "plain";
    case LaunchPath::cooperative: return "cooperative";
    case LaunchPath::extended: return "extended";
  }
  return "";
}

const char* state_name(LaunchState state) {
  switch (state) {
    case LaunchState::queued: return "queued";
    case LaunchState::completed: return "completed";
    case LaunchState::faulted: return "faulted";
    case LaunchState::dropped: return "dropped";
  }
  return "";
}

py::dict launch_attributes(const std::vector<cudaLaunchAttribute>& attributes) {
  py::dict by_name;
  for (const cudaLaunchAttribute& attribute : attributes) {
    if (attribute.id == cudaLaunchAttributeClusterDimension) {
      const auto& d = attribute.val.clusterDim;
      by_name["ClusterDimension"] = py::make_tuple(d.x, d.y, d.z);
    } else if (attribute.id == cudaLaunchAttributeProgrammaticStreamSerialization) {
      by_name["ProgrammaticStreamSerialization"] = attribute.val.programmaticStreamSerializationAllowed;
    } else if (attribute.id != cudaLaunchAttributeIgnore) {
      by_name[py::int_(static_cast<int>(attribute.id))] = py::none();
    }
  }
  return by_name;
}

py::dict launch_dict(const LaunchRecord& launch) {
  py::dict d;
  const std::string family = kernel_family(launch.kernel_name);
  d["family"] = family.empty() ? py::object(py::none()) : py::object(py::str(family));
  d["config"] = config_of(launch.kernel_name);
  d["kernel"] = launch.kernel_name;
  d["path"] = path_name(launch.path);
  d["grid"] = dims(launch.grid);
  d["block"] = dims(launch.block);
  d["smem"] = launch.dynamic_smem;
  d["cluster"] = dims(launch.cluster);
  d["stream"] = reinterpret_cast<uintptr_t>(launch.stream);
  d["attributes"] = launch_attributes(launch.attributes);
  d["max_dynamic_shared_size"] = launch.max_dynamic_shared_size;
  d["non_portable_cluster_size_allowed"] = launch.non_portable_cluster_size_allowed;
  d["state"] = state_name(launch.state);
  d["tma_bytes"] = launch.tma_bytes;
  d["global_bytes_written"] = launch.global_bytes_written;
  d["fault"] = launch.state == LaunchState::faulted ? py::object(py::str(launch.fault_report)) : py::object(py::none());
  return d;
}

py::dict call_dict(const CallRecord& call) {
  py::dict d;
  d["function"] = call.function;
  d["status"] = call.status;
  d["attribute"] = call.attribute;
  d["value"] = call.value;
  d["symbol"] = call.symbol;
  d["launch"] = call.launch ? py::object(launch_dict(*call.launch)) : py::object(py::none());
  return d;
}

py::dict log_counts_dict() {
  const LogCounts counts = log_counts();
  py::dict d;
  d["calls"] = counts.calls;
  d["launches"] = counts.launches;
  d["completed"] = counts.completed;
  d["faulted"] = counts.faulted;
  d["dropped"] = counts.dropped;
  return d;
}

// The cudaDeviceProp fields tests read and set, by their names in the struct.
struct PropertyField {
  const char* name;
  std::function<py::object(const cudaDeviceProp&)> get;
  std::function<void(cudaDeviceProp&, py::handle)> set;
};

template <typename T>
PropertyField scalar_field(const char* name, T cudaDeviceProp::*member) {
  return {name, [member](const cudaDeviceProp& p) { return py::cast(p.*member); },
          [member](cudaDeviceProp& p, py::handle value) { p.*member = value.cast<T>(); }};
}

PropertyField triple_field(const char* name, int (cudaDeviceProp::*member)[3]) {
  return {name,
          [member](const cudaDeviceProp& p) { return py::object(py::make_tuple((p.*member)[0], (p.*member)[1], (p.*member)[2])); },
          [member](cudaDeviceProp& p, py::handle value) {
            const auto items = value.cast<std::array<int, 3>>();
            std::copy(items.begin(), items.end(), p.*member);
          }};
}

PropertyField name_field() {
  return {"name", [](const cudaDeviceProp& p) { return py::object(py::str(p.name)); },
          [](cudaDeviceProp& p, py::handle value) {
            const std::string text = value.cast<std::string>();
            std::memset(p.name, 0, sizeof(p.name));
            std::strncpy(p.name, text.c_str(), sizeof(p.name) - 1);
          }};
}

const std::vector<PropertyField>& property_fields() {
  static const std::vector<PropertyField> fields = {
      name_field(),
      scalar_field("totalGlobalMem", &cudaDeviceProp::totalGlobalMem),
      scalar_field("sharedMemPerBlock", &cudaDeviceProp::sharedMemPerBlock),
      scalar_field("regsPerBlock", &cudaDeviceProp::regsPerBlock),
      scalar_field("warpSize", &cudaDeviceProp::warpSize),
      scalar_field("maxThreadsPerBlock", &cudaDeviceProp::maxThreadsPerBlock),
      triple_field("maxThreadsDim", &cudaDeviceProp::maxThreadsDim),
      triple_field("maxGridSize", &cudaDeviceProp::maxGridSize),
      scalar_field("totalConstMem", &cudaDeviceProp::totalConstMem),
      scalar_field("major", &cudaDeviceProp::major),
      scalar_field("minor", &cudaDeviceProp::minor),
      scalar_field("multiProcessorCount", &cudaDeviceProp::multiProcessorCount),
      scalar_field("l2CacheSize", &cudaDeviceProp::l2CacheSize),
      scalar_field("maxThreadsPerMultiProcessor", &cudaDeviceProp::maxThreadsPerMultiProcessor),
      scalar_field("sharedMemPerMultiprocessor", &cudaDeviceProp::sharedMemPerMultiprocessor),
      scalar_field("regsPerMultiprocessor", &cudaDeviceProp::regsPerMultiprocessor),
      scalar_field("cooperativeLaunch", &cudaDeviceProp::cooperativeLaunch),
      scalar_field("sharedMemPerBlockOptin", &cudaDeviceProp::sharedMemPerBlockOptin),
      scalar_field("maxBlocksPerMultiProcessor", &cudaDeviceProp::maxBlocksPerMultiProcessor),
      scalar_field("reservedSharedMemPerBlock", &cudaDeviceProp::reservedSharedMemPerBlock),
      scalar_field("clusterLaunch", &cudaDeviceProp::clusterLaunch),
  };
  return fields;
}

py::dict properties_dict() {
  const cudaDeviceProp properties = device_properties();
  py::dict d;
  for (const PropertyField& field : property_fields()) d[field.name] = field.get(properties);
  return d;
}

void set_properties(const py::kwargs& fields) {
  cudaDeviceProp properties = device_properties();
  for (const auto& [key, value] : fields) {
    const std::string name = key.cast<std::string>();
    const auto& known = property_fields();
    const auto field = std::find_if(known.begin(), known.end(), [&](const PropertyField& f) { return name == f.name; });
    if (field == known.end()) throw py::key_error("no modelled cudaDeviceProp field '" + name + "'");
    field->set(properties, value);
  }
  set_device_properties(properties);
}

CompletionSchedule completion_schedule_of(const std::string& name) {
  const std::optional<CompletionSchedule> schedule = completion_schedule_named(name);
  if (!schedule) throw py::value_error("no completion schedule '" + name + "' (random, late or early)");
  return *schedule;
}

py::dict options_dict() {
  const EngineOptions& o = engine_options();
  py::dict d;
  d["schedule_seed"] = o.schedule_seed;
  d["completion_seed"] = o.completion_seed;
  d["poison_seed"] = o.poison_seed;
  d["completion_schedule"] = completion_schedule_name(o.completion);
  d["elected_lane"] = o.elected_lane;
  d["worker_threads"] = o.worker_threads;
  d["check_races"] = o.check_races;
  return d;
}

void set_options(const py::kwargs& fields) {
  EngineOptions o = engine_options();
  for (const auto& [key, value] : fields) {
    const std::string name = key.cast<std::string>();
    if (name == "schedule_seed") o.schedule_seed = value.cast<uint64_t>();
    else if (name == "completion_seed") o.completion_seed = value.cast<uint64_t>();
    else if (name == "poison_seed") o.poison_seed = value.cast<uint64_t>();
    else if (name == "completion_schedule") o.completion = completion_schedule_of(value.cast<std::string>());
    else if (name == "elected_lane") o.elected_lane = value.cast<unsigned>();
    else if (name == "worker_threads") o.worker_threads = value.cast<unsigned>();
    else if (name == "check_races") o.check_races = value.cast<bool>();
    else throw py::key_error("no engine option '" + name + "'");
  }
  engine_options() = o;
}

// The storage behind a tensor, which is what a kernel may legally reach through it.
std::pair<const void*, size_t> storage_range(const py::object& tensor) {
  const py::object storage = tensor.attr("untyped_storage")();
  return {reinterpret_cast<const void*>(storage.attr("data_ptr")().cast<uintptr_t>()),
          storage.attr("nbytes")().cast<size_t>()};
}

void synchronize() {
  const cudaError_t status = [] {
    py::gil_scoped_release release;
    return cudaDeviceSynchronize();
  }();
  if (status != cudaSuccess) throw std::runtime_error(cudaGetErrorString(status));
}

}  // namespace

PYBIND11_MODULE(kestrune_emu, m) {
  m.doc() = "Controls of the emulated CUDA device for tests.";
  m.def("synchronize", &synchronize, "Runs queued work; raises RuntimeError with the sticky error's text.");
  m.def("reset", &reset, "Back to a fresh device: no sticky error, default properties, empty logs.");
  m.def("device_properties", &properties_dict);
  m.def("set_device_properties", &set_properties, "Sets cudaDeviceProp fields by name.");
  m.def("gpc_multiprocessors", &gpc_multiprocessors);
  m.def("set_gpc_multiprocessors", &set_gpc_multiprocessors, py::arg("multiprocessors"),
        "The multiprocessors of each GPC that clusters may use; too few for a cluster make it unschedulable.");
  m.def("last_launch", [] {
    const std::optional<LaunchRecord> launch = last_launch();
    return launch ? py::object(launch_dict(*launch)) : py::object(py::none());
  });
  m.def("launches", [] {
    py::list items;
    for (const LaunchRecord& launch : launches()) items.append(launch_dict(launch));
    return items;
  });
  m.def("call_log", [] {
    py::list items;
    for (const CallRecord& call : call_log()) items.append(call_dict(call));
    return items;
  });
  m.def("log_counts", &log_counts_dict,
        "Exact counts since the last clear; the logs themselves keep only the most recent entries.");
  m.def("clear_log", &clear_log);
  m.def("sticky_fault_report", &sticky_fault_report);
  m.def("set_eager", &set_eager, py::arg("eager"));
  m.def("eager", &eager);
  m.def("set_zero_stride_accepted", &set_zero_stride_accepted, py::arg("accepted"));
  m.def("inject_entry_point_status",
        [](int status, unsigned skip) { inject_entry_point_status(static_cast<cudaError_t>(status), skip); },
        py::arg("status"), py::arg("skip") = 0);
  m.def("inject_entry_point_query",
        [](int query, unsigned skip) {
          inject_entry_point_query(static_cast<cudaDriverEntryPointQueryResult>(query), skip);
        },
        py::arg("query"), py::arg("skip") = 0);
  m.def("inject_encoder_failure",
        [](int status, unsigned skip) { inject_encoder_failure(static_cast<CUresult>(status), skip); },
        py::arg("status") = static_cast<int>(CUDA_ERROR_INVALID_VALUE), py::arg("skip") = 0);
  m.def("inject_attribute_failure",
        [](int attribute, int status, unsigned skip) {
          inject_attribute_failure(static_cast<cudaFuncAttribute>(attribute), static_cast<cudaError_t>(status), skip);
        },
        py::arg("attribute"), py::arg("status"), py::arg("skip") = 0);
  m.def("inject_launch_failure",
        [](int status, unsigned skip) { inject_launch_failure(static_cast<cudaError_t>(status), skip); },
        py::arg("status"), py::arg("skip") = 0);
  m.def("engine_options", &options_dict);
  m.def("set_engine_options", &set_options);
  m.def("set_seeds",
        [](std::optional<uint64_t> schedule, std::optional<uint64_t> completion, std::optional<uint64_t> poison) {
          EngineOptions& o = engine_options();
          o.schedule_seed = schedule.value_or(o.schedule_seed);
          o.completion_seed = completion.value_or(o.completion_seed);
          o.poison_seed = poison.value_or(o.poison_seed);
        },
        py::arg("schedule") = py::none(), py::arg("completion") = py::none(), py::arg("poison") = py::none());
  m.def("register_tensor", [](const py::object& tensor) {
    const auto [base, bytes] = storage_range(tensor);
    if (bytes != 0) register_device_allocation(base, bytes);
  });
  m.def("unregister_tensor", [](const py::object& tensor) {
    const auto [base, bytes] = storage_range(tensor);
    if (bytes != 0) unregister_device_allocation(base);
  });
  m.def("error_string", [](int status) { return cudaGetErrorString(static_cast<cudaError_t>(status)); });
}

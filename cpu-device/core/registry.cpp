// Registered images and functions, and the one-time work of turning an image into kernels.
#include "core/registry.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/device_model.h"
#include "core/findings.h"
#include "exec/decode/module_state.h"
#include "exec/decode/validate.h"
#include "image/fatbin.h"
#include "ptx/linker.h"
#include "ptx/parser.h"

namespace runtime {

struct Image {
  const void *wrapper = nullptr;
  std::string ptx_text; // of an image loaded at run time, which has no wrapper
  std::once_flag once;
  Status status = cudaErrorInvalidKernelImage;       // of the image as a whole, once loaded
  std::map<std::string, exec::DecodeResult> entries; // decoded entries, by name
  std::map<uint64_t, std::string> entry_names;        // by the address a kernel takes of them
  std::set<std::string> reported;                    // kernels whose failure has been reported
  exec::ModuleState module_state;                    // the module's .global and .const variables
  // __managed__ variables: where the program reads each one's address, by device name.
  std::vector<std::pair<std::string, void **>> managed;
};

namespace {

struct RegisteredVariable {
  Image *image;
  std::string device_name;
  size_t size;
};

struct Registry {
  std::mutex mutex;
  std::map<const void *, RegisteredVariable> variables; // by host shadow
  std::set<Image *> images;
  std::map<const void *, std::unique_ptr<RegisteredFunction>> functions; // by host function
  std::set<const RegisteredFunction *> handles;
};

Registry &registry() {
  // Never destroyed: the program's exit handlers unregister after static destructors may run.
  static Registry *instance = new Registry();
  return *instance;
}

Status status_for(exec::DecodeResult::Status status) {
  switch (status) {
  case exec::DecodeResult::Status::Ok:
    return cudaSuccess;
  case exec::DecodeResult::Status::Invalid:
    return cudaErrorInvalidPtx;
  case exec::DecodeResult::Status::Unsupported:
    return cudaErrorNotSupported;
  }
  return cudaErrorInvalidPtx;
}

// PTX a GPU's driver would not load either: the program's fault, counted for each call it fails.
bool rejected_as_a_gpu_rejects(Status status) {
  return status == cudaErrorInvalidPtx || status == cudaErrorUnsupportedPtxVersion;
}

// The module of an image: the PTX of its one object, or of every object it was device-linked
// from (nvcc -rdc=true), linked into one as the device linker links them. Reports and sets the
// image's status on failure.
std::optional<ptx::Module> module_of(Image &image) {
  image::ObjectPtx ptx;
  if (image.wrapper != nullptr) {
    ptx = image::extract_object_ptx_from_wrapper(image.wrapper);
  } else {
    // PTX text a module was loaded from (the driver API's cuModuleLoadData and its kin).
    ptx.status = image::ImageStatus::Ok;
    ptx.objects.resize(1);
    ptx.objects[0].status = image::ImageStatus::Ok;
    ptx.objects[0].ptx = std::move(image.ptx_text);
  }
  switch (ptx.status) {
  case image::ImageStatus::Ok:
    break;
  case image::ImageStatus::Malformed:
    image.status = cudaErrorInvalidKernelImage;
    report("device image is malformed: %s", ptx.message.c_str());
    return std::nullopt;
  case image::ImageStatus::OutOfMemory:
    image.status = cudaErrorMemoryAllocation;
    report("out of memory while reading the device image: %s", ptx.message.c_str());
    return std::nullopt;
  case image::ImageStatus::NoPtx:
    image.status = cudaErrorNoKernelImageForDevice;
    report_unsupported("device image carries no PTX, only machine code this device cannot run: " +
                       ptx.message);
    return std::nullopt;
  }
  std::vector<ptx::LinkInput> inputs;
  for (size_t i = 0; i < ptx.objects.size(); ++i) {
    auto parsed = ptx::parse_module(ptx.objects[i].ptx);
    if (auto *error = std::get_if<ptx::ParseError>(&parsed)) {
      image.status = cudaErrorInvalidPtx;
      if (ptx.objects.size() == 1)
        report("PTX of the device image does not parse: %s", error->message.c_str());
      else
        report("PTX of linked object %zu of %zu of the device image does not parse: %s", i + 1,
               ptx.objects.size(), error->message.c_str());
      return std::nullopt;
    }
    ptx.objects[i].ptx = std::string(); // the text is not needed once parsed
    inputs.push_back({"object " + std::to_string(i + 1), std::move(std::get<ptx::Module>(parsed))});
  }
  if (inputs.size() == 1)
    return std::move(inputs.front().module);
  auto linked = ptx::link_modules(std::move(inputs), exec::device_provides_function);
  if (auto *error = std::get_if<ptx::LinkError>(&linked)) {
    // What the device linker would have refused when the program was built.
    image.status = cudaErrorInvalidPtx;
    report("PTX of the device image's objects does not link: %s", error->message.c_str());
    return std::nullopt;
  }
  return std::move(std::get<ptx::Module>(linked));
}

void load(Image &image) {
  std::optional<ptx::Module> linked = module_of(image);
  if (!linked)
    return;
  const ptx::Module &module = *linked;
  // A GPU's driver compiles the whole module when it loads it: PTX it does not accept fails
  // every kernel and variable of the image.
  const exec::Validation validation = exec::validate_module(module);
  switch (validation.status) {
  case exec::Validation::Status::Ok:
    break;
  case exec::Validation::Status::Invalid:
    image.status = cudaErrorInvalidPtx;
    report("the device image's PTX does not load, as a GPU's driver would not load it: %s",
           validation.message.c_str());
    return;
  case exec::Validation::Status::UnsupportedVersion:
    image.status = cudaErrorUnsupportedPtxVersion;
    report("the device image's PTX does not load, as a GPU's driver would not load it: %s",
           validation.message.c_str());
    return;
  }
  image.module_state = exec::create_module_state(module, device_memory());
  switch (image.module_state.status) {
  case exec::ModuleState::Status::Ok:
    break;
  case exec::ModuleState::Status::OutOfMemory:
    image.status = cudaErrorMemoryAllocation;
    report("device image's variables do not fit: %s", image.module_state.message.c_str());
    return;
  case exec::ModuleState::Status::Invalid:
    image.status = cudaErrorInvalidPtx;
    report("device image's variables are invalid: %s", image.module_state.message.c_str());
    return;
  case exec::ModuleState::Status::Unsupported:
    image.status = cudaErrorNotSupported;
    report("device image's variables cannot be laid out: %s", image.module_state.message.c_str());
    return;
  }
  for (size_t k = 0; k < module.functions.size(); ++k) {
    const ptx::Function &function = module.functions[k];
    if (!function.is_entry || !function.has_body)
      continue;
    auto [entry, inserted] = image.entries.emplace(
        function.name, exec::decode_kernel(module, function, &image.module_state));
    entry->second.kernel.image = &image;
    image.entry_names.emplace(exec::kFunctionAddressBase + k, function.name);
  }
  // The host reaches a managed variable through a pointer the runtime sets: to its device copy,
  // which the host may read and write as the kernels do.
  for (auto &[name, pointer] : image.managed)
    if (const exec::ModuleVariable *variable = image.module_state.find(name))
      *pointer = reinterpret_cast<void *>(variable->address);
  image.status = cudaSuccess;
}

} // namespace

Image *register_image(const void *wrapper) {
  Registry &r = registry();
  auto *image = new Image();
  image->wrapper = wrapper;
  std::lock_guard lock(r.mutex);
  r.images.insert(image);
  return image;
}

Image *register_ptx_image(std::string ptx) {
  Registry &r = registry();
  auto *image = new Image();
  image->ptx_text = std::move(ptx);
  std::lock_guard lock(r.mutex);
  r.images.insert(image);
  return image;
}

const RegisteredFunction *register_entry(Image *image, const std::string &device_name) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  if (r.images.count(image) == 0)
    return nullptr;
  for (const auto &[key, function] : r.functions)
    if (function->image == image && function->device_name == device_name &&
        function->host_function == function.get())
      return function.get();
  auto function = std::make_unique<RegisteredFunction>();
  function->image = image;
  function->host_function = function.get();
  function->device_name = device_name;
  const RegisteredFunction *handle = function.get();
  r.handles.insert(handle);
  r.functions[handle] = std::move(function);
  return handle;
}

bool has_entry(Image *image, const std::string &device_name) {
  return image->entries.count(device_name) != 0;
}

ResolvedVariable find_image_variable(Image *image, const std::string &device_name) {
  if (Status status = load_image(image); status != cudaSuccess)
    return {status, nullptr, 0};
  const exec::ModuleVariable *variable = image->module_state.find(device_name);
  if (variable == nullptr)
    return {cudaErrorInvalidSymbol, nullptr, 0};
  return {cudaSuccess, reinterpret_cast<void *>(variable->address), variable->bytes};
}

bool unregister_image(Image *image) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  if (r.images.erase(image) == 0)
    return false;
  for (auto it = r.variables.begin(); it != r.variables.end();)
    it = it->second.image == image ? r.variables.erase(it) : std::next(it);
  for (auto it = r.functions.begin(); it != r.functions.end();) {
    if (it->second->image == image) {
      r.handles.erase(it->second.get());
      it = r.functions.erase(it);
    } else {
      ++it;
    }
  }
  exec::release_module_state(image->module_state, device_memory());
  delete image;
  return true;
}

bool register_function(Image *image, const void *host_function, const char *device_name) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  if (r.images.count(image) == 0 || host_function == nullptr || device_name == nullptr)
    return false;
  auto function = std::make_unique<RegisteredFunction>();
  function->image = image;
  function->host_function = host_function;
  function->device_name = device_name;
  r.handles.erase(r.functions[host_function].get());
  r.handles.insert(function.get());
  r.functions[host_function] = std::move(function);
  return true;
}

bool register_variable(Image *image, const void *host_variable, const char *device_name,
                       size_t size, void **managed_pointer) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  if (r.images.count(image) == 0 || host_variable == nullptr || device_name == nullptr)
    return false;
  r.variables[host_variable] = {image, device_name, size};
  if (managed_pointer != nullptr)
    image->managed.emplace_back(device_name, managed_pointer);
  return true;
}

ResolvedVariable resolve_variable(const void *host_variable) {
  Image *image = nullptr;
  std::string name;
  {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.variables.find(host_variable);
    if (it == r.variables.end() || r.images.count(it->second.image) == 0)
      return {cudaErrorInvalidSymbol, nullptr, 0};
    image = it->second.image;
    name = it->second.device_name;
  }
  if (Status status = load_image(image); status != cudaSuccess) {
    if (rejected_as_a_gpu_rejects(status))
      count_finding(Finding::ProgramFault);
    return {status, nullptr, 0};
  }
  const exec::ModuleVariable *variable = image->module_state.find(name);
  if (variable == nullptr)
    return {cudaErrorInvalidSymbol, nullptr, 0};
  return {cudaSuccess, reinterpret_cast<void *>(variable->address), variable->bytes};
}

const RegisteredFunction *find_function(const void *host_function) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.functions.find(host_function);
  return it == r.functions.end() ? nullptr : it->second.get();
}

const RegisteredFunction *find_function_by_handle(cudaKernel_t handle) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  auto *function = reinterpret_cast<const RegisteredFunction *>(handle);
  return r.handles.count(function) ? function : nullptr;
}

const RegisteredFunction *find_function_or_handle(const void *function) {
  if (const RegisteredFunction *found = find_function(function))
    return found;
  return find_function_by_handle(static_cast<cudaKernel_t>(const_cast<void *>(function)));
}

uint64_t dynamic_shared_limit(const RegisteredFunction &function, const exec::Kernel &kernel) {
  const int chosen = function.max_dynamic_shared_bytes.load();
  if (chosen >= 0)
    return static_cast<uint64_t>(chosen);
  return kernel.static_shared_bytes < kSharedBytesPerBlock
             ? kSharedBytesPerBlock - kernel.static_shared_bytes
             : 0;
}

Status load_image(Image *image) {
  {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (r.images.count(image) == 0)
      return cudaErrorInvalidResourceHandle;
  }
  std::call_once(image->once, [image] { load(*image); });
  return image->status;
}

namespace {

// A kernel the CPU device cannot run, though a GPU would: an instruction it does not execute,
// an image with machine code only. A malformed image or PTX that does not parse a GPU refuses
// too; those reach the program as they would there and are not counted.
bool refused_by_the_cpu_device(Status status) {
  return status == cudaErrorNotSupported || status == cudaErrorNoKernelImageForDevice;
}

ResolvedKernel resolve_kernel_of_image(const RegisteredFunction &function) {
  Image &image = *function.image;
  if (Status status = load_image(&image); status != cudaSuccess)
    return {status, nullptr};
  auto it = image.entries.find(function.device_name);
  Status status =
      it == image.entries.end() ? cudaErrorInvalidDeviceFunction : status_for(it->second.status);
  if (status == cudaSuccess)
    return {cudaSuccess, &it->second.kernel};
  std::lock_guard lock(registry().mutex);
  if (image.reported.insert(function.device_name).second) {
    if (it == image.entries.end())
      report("kernel %s is not an entry of its device image", function.device_name.c_str());
    else if (refused_by_the_cpu_device(status))
      report_unsupported("kernel " + demangled_name(function.device_name) +
                             " cannot run: " + it->second.message,
                         function.device_name);
    else
      report("kernel %s cannot run: %s", function.device_name.c_str(), it->second.message.c_str());
  }
  return {status, nullptr};
}

} // namespace

ResolvedKernel resolve_device_entry(const void *image, uint64_t address,
                                   uint64_t *shared_limit) {
  Image &loaded = *static_cast<Image *>(const_cast<void *>(image));
  auto name = loaded.entry_names.find(address);
  if (name == loaded.entry_names.end())
    return {cudaErrorInvalidDeviceFunction, nullptr};
  // The settings the host made for the kernel hold for its launches from the device too.
  const RegisteredFunction *registered = nullptr;
  {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto &[key, function] : r.functions)
      if (function->image == &loaded && function->device_name == name->second) {
        registered = function.get();
        break;
      }
  }
  RegisteredFunction unregistered;
  unregistered.image = &loaded;
  unregistered.device_name = name->second;
  ResolvedKernel resolved = resolve_kernel(registered ? *registered : unregistered);
  if (resolved.kernel != nullptr)
    *shared_limit = dynamic_shared_limit(registered ? *registered : unregistered, *resolved.kernel);
  return resolved;
}

ResolvedKernel resolve_kernel(const RegisteredFunction &function) {
  ResolvedKernel resolved = resolve_kernel_of_image(function);
  if (refused_by_the_cpu_device(resolved.status))
    count_finding(Finding::Unsupported);
  else if (rejected_as_a_gpu_rejects(resolved.status))
    count_finding(Finding::ProgramFault);
  return resolved;
}

} // namespace runtime

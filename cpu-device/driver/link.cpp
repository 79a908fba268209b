// The driver's linker (cuLinkCreate, cuLinkAddData, cuLinkAddFile, cuLinkComplete): PTX inputs,
// checked as they are added, and a linked image that is their PTX, which cuModuleLoadData and
// cuLibraryLoadData take. Several inputs are linked into one module as the device linker joins
// separately compiled objects (ptx/linker.h), and the image is that module's PTX.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/findings.h"
#include "driver/driver.h"
#include "driver/images.h"
#include "exec/program/kernel.h"
#include "ptx/linker.h"
#include "ptx/parser.h"
#include "ptx/printer.h"

using namespace driver;

typedef struct CUlinkState_st *CUlinkState;

namespace {

struct LinkState {
  std::vector<std::string> inputs; // PTX texts, in the order added
  std::string output;              // the linked image, once complete
  uint32_t max_registers = 0;      // CU_JIT_MAX_REGISTERS, 0 when not given
};

struct LinkStates {
  std::mutex mutex;
  std::set<LinkState *> live;
};
LinkStates &link_states() {
  static LinkStates *instance = new LinkStates(); // never destroyed: exit handlers may still call
  return *instance;
}

LinkState *state_of(CUlinkState handle) {
  auto *state = reinterpret_cast<LinkState *>(handle);
  LinkStates &states = link_states();
  std::lock_guard lock(states.mutex);
  return states.live.count(state) ? state : nullptr;
}

// CUjit_option CU_JIT_MAX_REGISTERS, whose value is the count itself.
constexpr int kOptionMaxRegisters = 0;

// CUjitInputType
constexpr int kInputCubin = 0, kInputPtx = 1, kInputFatBinary = 2, kInputObject = 3,
              kInputLibrary = 4, kInputNvvm = 5;

Result check_options(unsigned count, const void *options, void *const *values) {
  return count > 0 && (options == nullptr || values == nullptr) ? CUDA_ERROR_INVALID_VALUE
                                                                : CUDA_SUCCESS;
}

// Adds one input of `size` bytes (SIZE_MAX: up to its NUL, for PTX in memory).
Result add(CUlinkState handle, int type, const void *data, size_t size, const char *name) {
  if (!initialized())
    return CUDA_ERROR_NOT_INITIALIZED;
  LinkState *state = state_of(handle);
  if (state == nullptr)
    return CUDA_ERROR_INVALID_HANDLE;
  if (data == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  std::string ptx;
  switch (type) {
  case kInputPtx:
    ptx.assign(static_cast<const char *>(data), strnlen(static_cast<const char *>(data), size));
    break;
  case kInputCubin:
  case kInputFatBinary:
    if (Result result = ptx_of(data, size, &ptx); result != CUDA_SUCCESS)
      return result;
    break;
  case kInputObject:
  case kInputLibrary:
  case kInputNvvm:
    runtime::count_finding(runtime::Finding::Unsupported);
    runtime::report("cuLinkAddData: input %s is a host object, a library or NVVM IR, which the "
                    "CPU device cannot link; give it PTX",
                    name ? name : "(unnamed)");
    return CUDA_ERROR_NOT_SUPPORTED;
  default:
    return CUDA_ERROR_INVALID_VALUE;
  }
  auto parsed = ptx::parse_module(ptx);
  if (auto *error = std::get_if<ptx::ParseError>(&parsed)) {
    runtime::report("PTX of linker input %s does not parse: %s", name ? name : "(unnamed)",
                    error->message.c_str());
    return CUDA_ERROR_INVALID_PTX;
  }
  state->inputs.push_back(std::move(ptx));
  return CUDA_SUCCESS;
}

Result create(unsigned numOptions, void *options, void **optionValues, CUlinkState *stateOut) {
  if (!initialized())
    return CUDA_ERROR_NOT_INITIALIZED;
  if (stateOut == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  if (Result result = check_options(numOptions, options, optionValues); result != CUDA_SUCCESS)
    return result;
  auto *state = new LinkState();
  for (unsigned i = 0; i < numOptions; ++i)
    if (static_cast<const int *>(options)[i] == kOptionMaxRegisters)
      state->max_registers = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(optionValues[i]));
  LinkStates &states = link_states();
  std::lock_guard lock(states.mutex);
  states.live.insert(state);
  *stateOut = reinterpret_cast<CUlinkState>(state);
  return CUDA_SUCCESS;
}

Result add_data(CUlinkState state, int type, void *data, size_t size, const char *name,
                unsigned numOptions, void *options, void **optionValues) {
  Result result = check_options(numOptions, options, optionValues);
  return result == CUDA_SUCCESS ? add(state, type, data, size == 0 ? SIZE_MAX : size, name)
                                : result;
}

Result add_file(CUlinkState state, int type, const char *path, unsigned numOptions, void *options,
                void **optionValues) {
  if (Result result = check_options(numOptions, options, optionValues); result != CUDA_SUCCESS)
    return result;
  if (path == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    runtime::report("cuLinkAddFile: cannot open %s", path);
    return CUDA_ERROR_FILE_NOT_FOUND;
  }
  std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return add(state, type, contents.data(), contents.size(), path);
}

// Links several inputs into one module; its PTX becomes the output. Inputs that do not link (a
// name defined twice, an extern nothing defines) are refused, as a GPU's linker refuses them.
Result link_inputs(LinkState &state) {
  std::vector<ptx::LinkInput> inputs;
  for (size_t i = 0; i < state.inputs.size(); ++i) {
    auto parsed = ptx::parse_module(state.inputs[i]);
    if (auto *error = std::get_if<ptx::ParseError>(&parsed)) { // checked when added
      runtime::report("PTX of linker input %zu does not parse: %s", i + 1, error->message.c_str());
      return CUDA_ERROR_INVALID_PTX;
    }
    inputs.push_back({"input " + std::to_string(i + 1), std::move(std::get<ptx::Module>(parsed))});
  }
  auto linked = ptx::link_modules(std::move(inputs), exec::device_provides_function);
  if (auto *error = std::get_if<ptx::LinkError>(&linked)) {
    runtime::report("cuLinkComplete: the PTX inputs do not link: %s", error->message.c_str());
    return CUDA_ERROR_INVALID_PTX;
  }
  ptx::Module &module = std::get<ptx::Module>(linked);
  // A register limit for the link is each kernel's .maxnreg, as a GPU's JIT compiler applies it.
  if (state.max_registers != 0)
    for (ptx::Function &function : module.functions)
      if (function.is_entry)
        function.maxnreg = function.maxnreg == 0 ? state.max_registers
                                                 : std::min(function.maxnreg, state.max_registers);
  state.output = ptx::print_module(module);
  return CUDA_SUCCESS;
}

} // namespace

// The JIT options (optimisation level, log buffers, targets) have no compiler to go to: they
// are accepted and have no effect, as cuModuleLoadDataEx's, but for CU_JIT_MAX_REGISTERS, which
// bounds the registers the linked kernels report (CU_FUNC_ATTRIBUTE_NUM_REGS).
CPU_DEVICE_EXPORT CUresult cuLinkCreate_v2(unsigned int numOptions, void *options,
                                           void **optionValues, CUlinkState *stateOut) {
  Result result = create(numOptions, options, optionValues, stateOut);
  trace("cuLinkCreate_v2", result, "numOptions=%u", numOptions);
  return result;
}
CPU_DEVICE_EXPORT CUresult cuLinkCreate(unsigned int numOptions, void *options, void **optionValues,
                                        CUlinkState *stateOut) {
  return cuLinkCreate_v2(numOptions, options, optionValues, stateOut);
}

CPU_DEVICE_EXPORT CUresult cuLinkAddData_v2(CUlinkState state, int type, void *data, size_t size,
                                            const char *name, unsigned int numOptions,
                                            void *options, void **optionValues) {
  Result result = add_data(state, type, data, size, name, numOptions, options, optionValues);
  trace("cuLinkAddData_v2", result, "type=%d, size=%zu, name=%s", type, size,
        name ? name : "(null)");
  return result;
}
CPU_DEVICE_EXPORT CUresult cuLinkAddData(CUlinkState state, int type, void *data, size_t size,
                                         const char *name, unsigned int numOptions, void *options,
                                         void **optionValues) {
  return cuLinkAddData_v2(state, type, data, size, name, numOptions, options, optionValues);
}

CPU_DEVICE_EXPORT CUresult cuLinkAddFile_v2(CUlinkState state, int type, const char *path,
                                            unsigned int numOptions, void *options,
                                            void **optionValues) {
  Result result = add_file(state, type, path, numOptions, options, optionValues);
  trace("cuLinkAddFile_v2", result, "type=%d, path=%s", type, path ? path : "(null)");
  return result;
}
CPU_DEVICE_EXPORT CUresult cuLinkAddFile(CUlinkState state, int type, const char *path,
                                         unsigned int numOptions, void *options,
                                         void **optionValues) {
  return cuLinkAddFile_v2(state, type, path, numOptions, options, optionValues);
}

// The linked image stays valid until cuLinkDestroy.
CPU_DEVICE_EXPORT CUresult cuLinkComplete(CUlinkState handle, void **cubinOut, size_t *sizeOut) {
  LinkState *state = initialized() ? state_of(handle) : nullptr;
  Result result = !initialized()                              ? CUDA_ERROR_NOT_INITIALIZED
                  : state == nullptr                          ? CUDA_ERROR_INVALID_HANDLE
                  : cubinOut == nullptr || sizeOut == nullptr ? CUDA_ERROR_INVALID_VALUE
                  : state->inputs.empty()                     ? CUDA_ERROR_INVALID_VALUE
                                                              : CUDA_SUCCESS;
  const bool as_given = result == CUDA_SUCCESS && state->inputs.size() == 1 &&
                        state->max_registers == 0;
  if (result == CUDA_SUCCESS && !as_given)
    result = link_inputs(*state);
  if (result == CUDA_SUCCESS) {
    if (as_given)
      state->output = state->inputs.front();
    *cubinOut = state->output.data(); // NUL-terminated, as PTX text is handed to the driver
    *sizeOut = state->output.size() + 1;
  }
  trace("cuLinkComplete", result, "%s", "");
  return result;
}

CPU_DEVICE_EXPORT CUresult cuLinkDestroy(CUlinkState handle) {
  Result result = initialized() ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
  LinkState *state = nullptr;
  if (result == CUDA_SUCCESS) {
    auto *candidate = reinterpret_cast<LinkState *>(handle);
    LinkStates &states = link_states();
    std::lock_guard lock(states.mutex);
    if (states.live.erase(candidate) != 0)
      state = candidate;
    else
      result = CUDA_ERROR_INVALID_HANDLE;
  }
  delete state;
  trace("cuLinkDestroy", result, "%s", "");
  return result;
}

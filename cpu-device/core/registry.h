// The images and kernels a program registers, and their loading: fat binary -> PTX -> module ->
// decoded kernels, done once per image, on first use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/cuda_abi.h"
#include "exec/program/kernel.h"

#pragma GCC visibility push(default)
namespace runtime {

struct Image;

// A kernel as the program registered it: the host-side function that stands for it and the
// name of its device entry. Its address is the cudaKernel_t handle given to the program.
struct RegisteredFunction {
  Image *image = nullptr;
  const void *host_function = nullptr;
  std::string device_name;
  // Settings the program makes with cudaFuncSetAttribute and cudaFuncSetCacheConfig.
  std::atomic<int> max_dynamic_shared_bytes{-1}; // -1: the default, what 48 KiB leaves
  std::atomic<int> preferred_carveout{-1};       // cudaSharedmemCarveoutDefault
  std::atomic<int> cache_config{0};              // stored only: no L1 cache to divide
  std::atomic<int> shared_mem_config{0};         // stored only: no shared memory banks
};

// The most dynamic shared memory a launch of `function` may ask for.
uint64_t dynamic_shared_limit(const RegisteredFunction &function, const exec::Kernel &kernel);

// The executable kernel of a registered function, or why there is none.
struct ResolvedKernel {
  Status status = cudaErrorInvalidDeviceFunction;
  const exec::Kernel *kernel = nullptr;
};

Image *register_image(const void *wrapper);
// An image from PTX text, as a program loads a module at run time; loaded by load_image.
Image *register_ptx_image(std::string ptx);
// The handle of entry `device_name` of `image`, made once per entry; its host function is the
// handle itself. nullptr when `image` is not registered.
const RegisteredFunction *register_entry(Image *image, const std::string &device_name);
// Whether a loaded image has an entry of that name.
bool has_entry(Image *image, const std::string &device_name);
// False when `image` is not a registered image (already unregistered, or never was).
bool unregister_image(Image *image);
bool register_function(Image *image, const void *host_function, const char *device_name);

// Finds a function by its host-side function, or by the handle __cudaGetKernel gave out.
const RegisteredFunction *find_function(const void *host_function);
const RegisteredFunction *find_function_by_handle(cudaKernel_t handle);
// Either of the two: what calls taking a `const void *func` accept.
const RegisteredFunction *find_function_or_handle(const void *function);

// A device variable as the program registered it: its host shadow (the symbol the runtime's
// symbol calls take), and where its device copy is: a name in its image.
bool register_variable(Image *image, const void *host_variable, const char *device_name,
                       size_t size, void **managed_pointer);

// The device copy of a registered variable, loading its image if not done yet.
struct ResolvedVariable {
  Status status = cudaErrorInvalidSymbol;
  void *address = nullptr;
  size_t size = 0;
};
ResolvedVariable resolve_variable(const void *host_variable);
// Variable `device_name` of an image, loading it if not done yet.
ResolvedVariable find_image_variable(Image *image, const std::string &device_name);

// Loads the function's image if not done yet. A failure is reported on standard error once per
// image or kernel, with the reason, and comes back as the runtime's status for it.
ResolvedKernel resolve_kernel(const RegisteredFunction &function);
// The kernel at `address` (the value PTX takes of an entry's name) of the loaded image a kernel
// belongs to (exec::Kernel::image), for a launch from the device, and the dynamic shared memory
// it allows; reported and counted as resolve_kernel does.
ResolvedKernel resolve_device_entry(const void *image, uint64_t address, uint64_t *shared_limit);
// Loads an image eagerly; the status of its loading.
Status load_image(Image *image);

} // namespace runtime
#pragma GCC visibility pop

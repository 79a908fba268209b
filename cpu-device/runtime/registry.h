// The images and kernels a program registers, and their loading: fat binary -> PTX -> module ->
// decoded kernels, done once per image, on first use.
#pragma once

#include <memory>
#include <string>

#include "exec/kernel.h"
#include "runtime/cuda_abi.h"

namespace runtime {

struct Image;

// A kernel as the program registered it: the host-side function that stands for it and the
// name of its device entry. Its address is the cudaKernel_t handle given to the program.
struct RegisteredFunction {
  Image *image = nullptr;
  const void *host_function = nullptr;
  std::string device_name;
};

// The executable kernel of a registered function, or why there is none.
struct ResolvedKernel {
  Status status = cudaErrorInvalidDeviceFunction;
  const exec::Kernel *kernel = nullptr;
};

Image *register_image(const void *wrapper);
// False when `image` is not a registered image (already unregistered, or never was).
bool unregister_image(Image *image);
bool register_function(Image *image, const void *host_function, const char *device_name);

// Finds a function by its host-side function, or by the handle __cudaGetKernel gave out.
const RegisteredFunction *find_function(const void *host_function);
const RegisteredFunction *find_function_by_handle(cudaKernel_t handle);

// Loads the function's image if not done yet. A failure is reported on standard error once per
// image or kernel, with the reason, and comes back as the runtime's status for it.
ResolvedKernel resolve_kernel(const RegisteredFunction &function);
// Loads an image eagerly; the status of its loading.
Status load_image(Image *image);

} // namespace runtime

// libFuzzer target: the decoder over every entry of whatever PTX the parser accepts, with the
// module's variables laid out as a load would: hostile declarations and instructions must be
// refused with a message, never crash or exhaust memory.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "exec/decode/module_state.h"
#include "exec/memory/device_memory.h"
#include "exec/program/kernel.h"
#include "ptx/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto parsed = ptx::parse_module(text);
  const auto *module = std::get_if<ptx::Module>(&parsed);
  if (module == nullptr)
    return 0;
  static exec::DeviceMemory memory;
  exec::ModuleState state = exec::create_module_state(*module, memory);
  for (const ptx::Function &function : module->functions) {
    if (!function.is_entry)
      continue;
    exec::DecodeResult result = exec::decode_kernel(*module, function, &state);
    const bool ok = result.status == exec::DecodeResult::Status::Ok;
    if (ok != (result.kernel.program != nullptr) || (!ok && result.message.empty()))
      __builtin_trap(); // a kernel, or a refusal that says why
  }
  exec::release_module_state(state, memory);
  return 0;
}

// The device's own functions. printf formats as the device does, from the argument buffer the
// compiler builds (each argument aligned to its size; floats passed as doubles); malloc and free
// use the launch's heap; a failed assert prints the GPU's message and ends the launch.
#include "exec/interpreter/builtins.h"

#include <cstdio>
#include <cstring>

#include "exec/interpreter/ops_memory.h"

namespace exec {

namespace {

constexpr size_t kMaxString = 4096; // longest %s or format string read

// Reads `bytes` at a generic address of lane `lane`; false after recording the fault.
bool read_generic(Lanes &w, uint32_t lane, uint64_t address, uint32_t bytes, void *out) {
  // Unaligned reads go byte by byte: strings and packed arguments need no alignment here.
  for (uint32_t k = 0; k < bytes; ++k) {
    const std::byte *at = resolve<Space::Generic>(w, lane, address + k, 1, false);
    if (at == nullptr)
      return false;
    static_cast<std::byte *>(out)[k] = *at;
  }
  return true;
}

bool read_string(Lanes &w, uint32_t lane, uint64_t address, std::string &out) {
  out.clear();
  for (size_t k = 0; k < kMaxString; ++k) {
    char c;
    if (!read_generic(w, lane, address + k, 1, &c))
      return false;
    if (c == '\0')
      return true;
    out += c;
  }
  return true; // cut at kMaxString, as a device's buffer would
}

uint64_t frame_word(Lanes &w, uint32_t lane, uint32_t base, const CallSite &site, size_t k) {
  uint64_t value = 0;
  const std::byte *frame = w.warp.local + uint64_t(lane) * w.env.local_stride + base;
  std::memcpy(&value, frame + site.argument_offsets[k],
              std::min<uint32_t>(8, site.argument_sizes[k]));
  return value;
}

void set_result(Lanes &w, uint32_t lane, uint32_t base, const CallSite &site, uint64_t value) {
  if (site.result_offsets.empty())
    return;
  std::byte *frame = w.warp.local + uint64_t(lane) * w.env.local_stride + base;
  std::memcpy(frame + site.result_offsets[0], &value, std::min<uint32_t>(8, site.result_sizes[0]));
}

// One conversion formatted by the host's printf; empty, with `too_long` set, past kMaxFormatted
// characters (a width no device buffer holds).
constexpr int kMaxFormatted = 1 << 20;
template <typename T>
std::string formatted(const std::string &directive, T value, bool &too_long) {
  const int n = std::snprintf(nullptr, 0, directive.c_str(), value);
  if (n < 0 || n > kMaxFormatted) {
    too_long = true;
    return {};
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), directive.c_str(), value);
  text.resize(static_cast<size_t>(n));
  return text;
}

// printf(format, arguments): -1 when the output did not fit, else the number of arguments.
Step run_printf(Lanes &w, uint32_t lane, const CallSite &site, uint32_t base) {
  std::string format, line;
  if (!read_string(w, lane, frame_word(w, lane, base, site, 0), format))
    return Step::Fault;
  const uint64_t arguments = frame_word(w, lane, base, site, 1);
  uint64_t offset = 0;
  int64_t count = 0;
  bool too_long = false;
  auto argument = [&](uint32_t bytes, void *out) {
    offset = (offset + bytes - 1) / bytes * bytes;
    const bool ok = read_generic(w, lane, arguments + offset, bytes, out);
    offset += bytes;
    return ok;
  };
  for (size_t k = 0; k < format.size(); ++k) {
    if (format[k] != '%') {
      line += format[k];
      continue;
    }
    if (k + 1 < format.size() && format[k + 1] == '%') {
      line += '%';
      ++k;
      continue;
    }
    // %[flags][width][.precision][length]conversion; a width or precision of * takes an int
    // argument, written into the directive as its value.
    size_t end = k + 1;
    while (end < format.size() && std::strchr("-+ #0", format[end]))
      ++end;
    std::string star_free = format.substr(k, end - k);
    bool star_faulted = false;
    auto take_number = [&] {
      if (end < format.size() && format[end] == '*') {
        int32_t value = 0;
        star_faulted = star_faulted || !argument(4, &value);
        star_free += std::to_string(value);
        ++end;
        return;
      }
      while (end < format.size() && std::isdigit(static_cast<unsigned char>(format[end])))
        star_free += format[end++];
    };
    take_number();
    if (end < format.size() && format[end] == '.') {
      star_free += format[end++];
      take_number();
    }
    if (star_faulted)
      return Step::Fault;
    bool wide = false;
    while (end < format.size() && std::strchr("hlLqjzt", format[end])) {
      if (std::strchr("lLqjzt", format[end]))
        wide = true;
      ++end;
    }
    if (end >= format.size()) {
      line += format.substr(k);
      break;
    }
    const char conversion = format[end];
    // The conversion without its length modifier; the value passed has a fitting one.
    std::string directive = star_free;
    std::string text;
    if (std::strchr("diouxXc", conversion)) {
      uint64_t value = 0;
      if (!argument(wide ? 8 : 4, &value))
        return Step::Fault;
      if (!wide)
        value = std::strchr("di", conversion)
                    ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)))
                    : static_cast<uint32_t>(value);
      if (conversion != 'c')
        directive += "ll"; // the value is passed as a long long
      directive += conversion;
      if (conversion == 'c')
        text = formatted(directive, static_cast<int>(value), too_long);
      else
        text = formatted(directive, static_cast<long long>(value), too_long);
    } else if (std::strchr("fFeEgGaA", conversion)) {
      double value = 0;
      if (!argument(8, &value))
        return Step::Fault;
      directive += conversion;
      text = formatted(directive, value, too_long);
    } else if (conversion == 's') {
      uint64_t pointer = 0;
      std::string value;
      if (!argument(8, &pointer))
        return Step::Fault;
      if (pointer == 0)
        value = "(null)";
      else if (!read_string(w, lane, pointer, value))
        return Step::Fault;
      directive += 's';
      text = formatted(directive, value.c_str(), too_long);
    } else if (conversion == 'p') {
      uint64_t pointer = 0;
      if (!argument(8, &pointer))
        return Step::Fault;
      text = formatted("0x%llx", static_cast<unsigned long long>(pointer), too_long);
    } else {
      line += format.substr(k, end - k + 1); // not a conversion printf knows: printed as is
      k = end;
      continue;
    }
    line += text;
    ++count;
    k = end;
  }
  const bool fitted = !too_long && (w.env.output == nullptr || w.env.output->append(line));
  set_result(w, lane, base, site, static_cast<uint64_t>(fitted ? count : -1));
  return Step::Next;
}

Step run_assert(Lanes &w, uint32_t lane, const CallSite &site, uint32_t base) {
  std::string message, file, function;
  if (!read_string(w, lane, frame_word(w, lane, base, site, 0), message) ||
      !read_string(w, lane, frame_word(w, lane, base, site, 1), file) ||
      !read_string(w, lane, frame_word(w, lane, base, site, 3), function))
    return Step::Fault;
  const uint32_t line = static_cast<uint32_t>(frame_word(w, lane, base, site, 2));
  const uint32_t t = w.warp.index * kWarpSize + lane;
  const Dim3 &shape = w.env.block_shape, &block = w.env.block_index;
  const uint32_t x = t % shape.x, y = t / shape.x % shape.y, z = t / (shape.x * shape.y);
  char text[256];
  std::snprintf(text, sizeof text, "%u: %s: block: [%u,%u,%u], thread: [%u,%u,%u] Assertion `",
                line, function.c_str(), block.x, block.y, block.z, x, y, z);
  w.fault.kind = Fault::Kind::Assert;
  w.fault.lane = lane;
  w.fault.detail = file + ":" + text + message + "` failed.";
  return Step::Fault;
}

} // namespace

Step run_builtin(Lanes &w, uint32_t lane, const CallSite &site, uint32_t base) {
  switch (site.builtin) {
  case Builtin::Printf:
    return run_printf(w, lane, site, base);
  case Builtin::Malloc: {
    const uint64_t bytes = frame_word(w, lane, base, site, 0);
    void *block = w.env.heap ? w.env.heap->allocate(bytes) : nullptr;
    set_result(w, lane, base, site, reinterpret_cast<uint64_t>(block));
    return Step::Next;
  }
  case Builtin::Free: {
    const uint64_t pointer = frame_word(w, lane, base, site, 0);
    if (pointer == 0)
      return Step::Next;
    if (w.env.heap == nullptr || !w.env.heap->release(reinterpret_cast<void *>(pointer))) {
      w.fault.kind = Fault::Kind::IllegalAddress;
      w.fault.lane = lane;
      w.fault.address = pointer;
      w.fault.detail = "free of " + hex(pointer) + ", which no device malloc returned";
      return Step::Fault;
    }
    return Step::Next;
  }
  case Builtin::AssertFail:
    return run_assert(w, lane, site, base);
  case Builtin::SetConditional: {
    // The handle names a conditional node's value, which the runtime keeps; a handle that names
    // none is the program's fault.
    const uint64_t handle = frame_word(w, lane, base, site, 0);
    const auto value = static_cast<uint32_t>(frame_word(w, lane, base, site, 1));
    if (w.env.conditionals == nullptr || !w.env.conditionals->set(handle, value)) {
      w.fault.kind = Fault::Kind::IllegalAddress;
      w.fault.lane = lane;
      w.fault.address = handle;
      w.fault.detail = "cudaGraphSetConditional of handle " + hex(handle) +
                       ", which names no conditional node's value";
      return Step::Fault;
    }
    return Step::Next;
  }
#define EXEC_DEVICE_RUNTIME_CASE(name, text, arguments, results) case Builtin::name:
    EXEC_DEVICE_RUNTIME_BUILTINS(EXEC_DEVICE_RUNTIME_CASE)
#undef EXEC_DEVICE_RUNTIME_CASE
    return run_device_runtime_call(w, lane, site, base);
  case Builtin::None:
    break;
  }
  return Step::Next;
}

} // namespace exec

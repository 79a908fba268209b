// A program that links with nvJitLink and asks its version: run-on-cpu leaves it the real
// library, since the CPU device's stand-in leaves nvJitLinkVersion out.
#include <nvJitLink.h>

#include <cstdio>

#include "program.h"

int main() {
  checks::program = "jit_linker_version";
  unsigned major = 0, minor = 0;
  checks::expect(nvJitLinkVersion(&major, &minor) == NVJITLINK_SUCCESS, "nvJitLinkVersion");
  checks::expect(major >= 12, "a JIT linker of CUDA 12 or later");
  std::printf("nvJitLink %u.%u\n", major, minor);
  return checks::failures == 0 ? 0 : 1;
}

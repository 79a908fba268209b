// Stand-in for the EGL header the toolkit's interop header includes: only the types its
// declarations name, so that the result types of the interop calls can be checked anywhere.
#pragma once
#include <cstdint>
typedef int32_t EGLint;
typedef void *EGLImage;
typedef void *EGLSync;

// Stand-in for the EGL extension header the toolkit's interop header includes (see egl.h).
#pragma once
typedef void *EGLImageKHR;
typedef void *EGLStreamKHR;
typedef void *EGLSyncKHR;

// Stand-in for the OpenGL header the toolkit's interop header includes: only the types its
// declarations name, so that the result types of the interop calls can be checked anywhere.
#pragma once
typedef unsigned int GLuint;
typedef unsigned int GLenum;

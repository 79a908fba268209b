// Memcheck's checks of the program's frees, and at exit of the allocations it never freed.
#pragma once

namespace runtime {

// Reports a free the allocating calls refused (`call` of `pointer`): of freed memory (a
// double free) or of a pointer that starts no allocation (an invalid free). Only when a tool
// was selected: without one, a refused free is the call's error alone, as it always was.
void report_bad_free(const char *call, const void *pointer);

} // namespace runtime

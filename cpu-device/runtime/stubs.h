// Which exported calls the library implements, as opposed to leaving to their stubs.
#pragma once

namespace runtime {

// True when a definition of `name` replaced its stub; false for a stub or a name not listed.
bool implemented(const char *name);

} // namespace runtime

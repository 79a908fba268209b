// Links parsed PTX modules into one, as the device linker joins separately compiled objects:
// `.extern` declarations resolve against `.visible`, `.weak` and `.common` definitions of other
// modules, and names a module keeps to itself are renamed where they would meet another's.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "ptx/module.h"

namespace ptx {

struct LinkInput {
  std::string name; // for messages: a file or "object 2"
  Module module;
};

struct LinkError {
  std::string message; // "undefined reference to 'f' in object 1" style text
};

// Functions a module may declare without any module defining them: the device's own (vprintf,
// malloc and the like).
using ProvidedFunction = std::function<bool(const std::string &name)>;

// Resolution, as the PTX ISA's linking directives define it:
// - a `.visible` definition is strong; two of one name are an error;
// - `.weak` and `.common` definitions give way to a strong one; of weak functions the first
//   wins, of weak and common variables the largest (the first of equals); only one `.common`
//   may be initialised, and it must be the largest;
// - an `.extern` declaration nothing defines is an error, except for a provided function and
//   for unsized `.extern .shared` arrays (dynamic shared memory, which no module defines);
// - `.common` is for `.global` variables only;
// - a symbol without linkage directive belongs to its module: other modules neither see it
//   nor collide with it.
// The result holds each chosen definition once, the modules' order kept, with the highest
// .version and .target of them. Never throws: running out of memory is a LinkError too.
std::variant<Module, LinkError> link_modules(std::vector<LinkInput> inputs,
                                             const ProvidedFunction &provided) noexcept;

} // namespace ptx

// A kernel's source lines: for each decoded instruction, the file and line of the program's
// source it was compiled from (the PTX's `.loc` and `.file` lines), for reports.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ptx/module.h"

namespace exec {

// Where one instruction came from, ready for a report.
struct SourcePosition {
  bool has_line_info = false; // the PTX carries source lines at all (-lineinfo, -G)
  std::string file;           // "" when this instruction's line is unknown
  uint32_t line = 0;
  std::string text; // "app.cu:12", "app.cu:3 (inlined at app.cu:12)", or ""
};

// A side table beside the instructions: an index per instruction into a table of places, which
// holds one entry where the line changes, not one an instruction.
class SourceLines {
public:
  // Files by the numbers the module's `.file` lines give them.
  void set_files(std::vector<std::pair<uint32_t, std::string>> files) { files_ = std::move(files); }
  // Appends the next instruction's place.
  void append(const ptx::SourceLine &place) {
    if (place.line == 0) {
      index_.push_back(0);
      return;
    }
    if (places_.empty() || !(places_.back() == place))
      places_.push_back(place);
    index_.push_back(static_cast<uint32_t>(places_.size()));
  }
  // Where instruction `pc` came from.
  SourcePosition position(uint32_t pc) const;

private:
  const std::string *file_name(uint32_t number) const;

  std::vector<std::pair<uint32_t, std::string>> files_;
  std::vector<ptx::SourceLine> places_;
  std::vector<uint32_t> index_; // per instruction: 1 + its entry in places_, or 0 for none
};

} // namespace exec

// A kernel's source lines, looked up for reports.
#include "exec/program/source_lines.h"

namespace exec {

const std::string *SourceLines::file_name(uint32_t number) const {
  for (const auto &[declared, name] : files_)
    if (declared == number)
      return &name;
  return nullptr;
}

SourcePosition SourceLines::position(uint32_t pc) const {
  SourcePosition position;
  position.has_line_info = !files_.empty();
  if (pc >= index_.size() || index_[pc] == 0)
    return position;
  const ptx::SourceLine &place = places_[index_[pc] - 1];
  const std::string *file = file_name(place.file);
  if (file == nullptr || file->empty())
    return position;
  position.file = *file;
  position.line = place.line;
  position.text = *file + ":" + std::to_string(place.line);
  if (const std::string *outer = file_name(place.inlined_file);
      outer != nullptr && place.inlined_line != 0)
    position.text += " (inlined at " + *outer + ":" + std::to_string(place.inlined_line) + ")";
  return position;
}

} // namespace exec

#include "quelt/platform/source_position.hpp"

namespace quelt::platform {

std::string to_string(const SourcePosition& position) {
  std::string text(position.file);
  if (position.line != 0) {
    text += ':';
    text += std::to_string(position.line);
    text += ':';
    text += std::to_string(position.column);
  }
  return text;
}

}  // namespace quelt::platform

// Fuzzes the JSON text of a report line: for any bytes, a line holding them
// as a text member reads back with a strict JSON parser as one object whose
// member is the bytes' text, invalid UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quelt/harness/internal/json.hpp"
#include "quelt/harness/internal/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string line = quelt::harness::internal::JsonLine().text("stdout", bytes).finish();
  if (line.find('\n') != line.size() - 1) {
    std::abort();  // a report line is one line
  }
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value.size() != 1 ||
      value.at("stdout") != quelt::harness::internal::lossy_utf8(bytes)) {
    std::abort();
  }
  return 0;
}

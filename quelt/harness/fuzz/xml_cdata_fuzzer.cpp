// Fuzzes the CDATA form of captured output: for any bytes, an element
// holding the form is well-formed XML on one line, and its text content is
// the bytes' XML text (invalid UTF-8 as U+FFFD, forbidden controls spelt
// out as `\u{..}`).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quelt/harness/internal/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string form = quelt::harness::internal::cdata_form(bytes);
  if (form.find_first_of("\n\r") != std::string::npos) {
    std::abort();
  }
  const std::string document = "<system-out>" + form + "</system-out>";
  xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "cdata.xml",
                              "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    std::abort();
  }
  xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc));
  const std::string text = content == nullptr ? "" : reinterpret_cast<const char*>(content);
  xmlFree(content);
  xmlFreeDoc(doc);
  if (text != quelt::harness::internal::xml_char_text(bytes)) {
    std::abort();
  }
  return 0;
}

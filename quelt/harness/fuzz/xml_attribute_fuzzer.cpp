// Fuzzes the escaping of attribute values: for any bytes, an element with
// the escaped value as a double-quoted attribute is well-formed XML on one
// line, and the attribute reads back as the bytes' XML text (invalid UTF-8
// as U+FFFD, forbidden controls spelt out as `\u{..}`; TAB, LF and CR kept).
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
  const std::string value = quelt::harness::internal::escape_xml_attribute(bytes);
  if (value.find_first_of("\n\r\t") != std::string::npos) {
    std::abort();
  }
  const std::string document = "<testcase name=\"" + value + "\"/>";
  xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "attr.xml",
                              "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    std::abort();
  }
  xmlChar* read = xmlGetProp(xmlDocGetRootElement(doc), reinterpret_cast<const xmlChar*>("name"));
  const std::string text = read == nullptr ? "<missing>" : reinterpret_cast<const char*>(read);
  xmlFree(read);
  xmlFreeDoc(doc);
  if (text != quelt::harness::internal::xml_char_text(bytes)) {
    std::abort();
  }
  return 0;
}

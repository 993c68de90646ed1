#include "platform/foundation/PropertyList.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace platform {

PlistPtr parsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  const auto length = static_cast<uint32_t>(bytes.size());
  plist_t root = nullptr;
  if (plist_is_binary(bytes.data(), length)) {
    plist_from_bin(bytes.data(), length, &root);
  } else {
    plist_from_xml(bytes.data(), length, &root);
  }
  return PlistPtr(root);
}

std::string plistString(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  if (raw == nullptr) return {};
  std::string text(raw);
  std::free(raw);
  return text;
}

}  // namespace platform

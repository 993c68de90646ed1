/*
 * Looks up one string two dictionaries deep, checking each node's type before descending into it.
 */
#include "platform/notifications/ExtensionInfo.h"

#include "platform/foundation/PropertyList.h"

namespace platform {

std::optional<std::string> extensionPrincipalClass(std::string_view infoPlistBytes) {
  const PropertyList list = PropertyList::parse(infoPlistBytes);
  plist_t root = list.root();
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  // The std::string copy supplies the terminating NUL that a string_view does not promise, and
  // lives until the call returns.
  plist_t extension = plist_dict_get_item(root, std::string(kExtensionKey).c_str());
  if (extension == nullptr || plist_get_node_type(extension) != PLIST_DICT) return std::nullopt;
  return list.string(plist_dict_get_item(extension, std::string(kPrincipalClassKey).c_str()));
}

}  // namespace platform

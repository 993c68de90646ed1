// Any bytes as a property list (XML or binary), read by each of the bundle's
// readers: the bundle's Info.plist, the extension's NSExtension dictionary and the
// launch agent's definition. Nothing aborts, recurses without bound or builds more
// than a list of ours holds, and no text read from a list carries a NUL.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/login_items/AgentDefinition.h"
#include "platform/notifications/ExtensionInfo.h"

namespace {

void requireNoNul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) __builtin_trap();
}

// Every string of the tree, read as the readers read them.
void readEveryString(const platform::PropertyList& list) {
  std::vector<plist_t> pending;
  if (list.root() != nullptr) pending.push_back(list.root());
  while (!pending.empty()) {
    plist_t node = pending.back();
    pending.pop_back();
    if (auto text = list.string(node)) requireNoNul(*text);
    for (plist_t item : platform::PropertyList::items(node)) pending.push_back(item);
    if (plist_get_node_type(node) == PLIST_DICT) {
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      for (plist_t value = nullptr;; pending.push_back(value)) {
        plist_dict_next_item(node, iterator, nullptr, &value);
        if (value == nullptr) break;
      }
      std::free(iterator);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  readEveryString(platform::PropertyList::parse(bytes));

  const auto info = platform::BundleInfo::fromInfoPlistBytes(bytes);
  for (const char* key : {"CFBundleVersion", "CFBundleIdentifier", "CFBundleName"}) {
    const platform::InfoEntry entry = info->objectForInfoDictionaryKey(key);
    if (entry.kind != platform::InfoEntry::Kind::text && !entry.text.empty()) __builtin_trap();
    requireNoNul(entry.text);
  }

  if (auto principal = platform::extensionPrincipalClass(bytes)) requireNoNul(*principal);

  // A bundle that is not on disk: the program's links have nothing to follow.
  auto definition = platform::parseAgentDefinition(bytes, "/nonexistent/Fuzz.app/Contents");
  if (definition) {
    if (definition->label.empty()) __builtin_trap();
    requireNoNul(definition->label);
    requireNoNul(definition->program.native());
    for (const auto& argument : definition->arguments) requireNoNul(argument);
  } else if (definition.error().domain != "NSPOSIXErrorDomain" ||
             definition.error().code != EINVAL) {
    __builtin_trap();
  }
  return 0;
}

// Any bytes as an autostart entry, read as the autostart backend reads it (with
// GLib's GKeyFile): nothing crashes or leaks. When the entry names a program, an
// entry written for that program reads back as ours, switched on, with exactly
// that program, or the writer refuses the path.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/login_items/DesktopEntry_linux.h"

namespace {
// The key the setup app marks its entries with.
constexpr std::string_view kOwnerKey = "X-Tavro-Agent";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto entry = platform::readDesktopEntry(bytes, kOwnerKey);
  if (!entry) {
    if (entry.error().code == ELIBACC) __builtin_trap();  // GLib is on every machine it runs on
    return 0;
  }
  if (!entry->program) return 0;
  platform::AgentDefinition definition;
  definition.label = "com.example.Fuzz";
  definition.program = *entry->program;
  auto text = platform::desktopEntryText(definition, kOwnerKey);
  if (!text) return 0;
  auto again = platform::readDesktopEntry(*text, kOwnerKey);
  if (!again || again->owner != definition.label || again->turnedOff ||
      again->program != definition.program.string()) {
    __builtin_trap();
  }
  return 0;
}

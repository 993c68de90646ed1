#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/login_items/AgentDefinition.h"

namespace platform {

// One argument of an Exec= key as the Desktop Entry Specification writes it: in
// double quotes with `"`, `` ` ``, `$` and `\` escaped, `%` doubled, and then the
// string-value escapes applied (so a literal backslash becomes four).
std::string quoteDesktopExecArgument(std::string_view argument);

// An autostart entry that starts the agent at login.
std::string desktopEntryText(const AgentDefinition& definition);

// The raw value of `key` in the [Desktop Entry] group; nullopt when absent.
std::optional<std::string> desktopEntryValue(std::string_view text, std::string_view key);

// True when the entry carries the desktop's own "off": Hidden=true or
// X-GNOME-Autostart-enabled=false.
bool desktopEntryIsTurnedOff(std::string_view text);

}  // namespace platform

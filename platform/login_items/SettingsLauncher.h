#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The command that opens the desktop's own startup-applications settings, for
// the first desktop in an XDG_CURRENT_DESKTOP list ("ubuntu:GNOME") that has one;
// empty when none is known. docs/login-items.md lists the table.
std::vector<std::string> startupApplicationsSettingsCommand(std::string_view currentDesktop);

// Starts `argv` (argv[0] looked up in PATH) in a session of its own, detached
// from this process and its terminal, and does not wait for it. False when the
// program could not be started (not installed, not executable).
bool startDetached(const std::vector<std::string>& argv);

}  // namespace platform

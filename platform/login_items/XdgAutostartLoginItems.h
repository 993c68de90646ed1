#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/login_items/LoginItemService.h"

namespace platform {

struct XdgAutostartLocations {
  std::filesystem::path contentsDirectory;   // the bundle's Contents folder
  std::filesystem::path autostartDirectory;  // $XDG_CONFIG_HOME/autostart
  std::string currentDesktop;                // $XDG_CURRENT_DESKTOP
};

// Login items as XDG autostart entries, for sessions without a systemd user
// manager. An entry the user turned off (Hidden=true or
// X-GNOME-Autostart-enabled=false) is the user's choice: it reads as requiring
// approval, register refuses it with code 1 in SMAppServiceErrorDomain, and
// unregister leaves it in place.
std::unique_ptr<LoginItems> makeXdgAutostartLoginItems(XdgAutostartLocations locations);

}  // namespace platform

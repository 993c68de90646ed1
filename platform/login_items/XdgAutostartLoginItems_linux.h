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
  LoginItemsProduct product;                 // its owner key marks the entries
};

// Login items as XDG autostart entries, for sessions without a systemd user
// manager, read and written with GLib's GKeyFile (DesktopEntry_linux.h).
//
// Only an entry the setup app wrote (it carries the product's owner key with the
// agent's Label) and whose program is this bundle's is this bundle's registration: status
// reads 1 for it. An entry of ours that starts another program (the bundle was
// moved) and a file of that name that is not ours read 0; register overwrites the
// former and refuses the latter with EEXIST, and unregister leaves what is not
// ours alone. An entry the user turned off (Hidden or X-GNOME-Autostart-enabled
// false, as GLib reads them) is the user's choice: it reads as requiring
// approval, register refuses it with code 1 in SMAppServiceErrorDomain, and
// unregister leaves it in place. A definition whose program or arguments no
// entry can carry so that the desktop runs them fails register with EINVAL
// before anything is written. Register and unregister remove the temporary
// files that a killed write of the entry left.
std::unique_ptr<LoginItems> makeXdgAutostartLoginItems(XdgAutostartLocations locations);

}  // namespace platform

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
// agent's Label) that both GLib and systemd's autostart generator would start, as
// the product's program (this bundle's, or that of another copy of the product
// that is still there: AgentCopies_linux.h), reads 1. An entry of ours that either
// would not start so (the bundle was moved; two Exec lines; a TryExec that is not
// there; X-systemd-skip; text the generator refuses) and a file of that name that
// is not ours read 0; register overwrites the former and refuses the latter with
// EEXIST, and unregister leaves what is not ours alone. An entry the user turned
// off in a form either honours (Hidden, X-GNOME-Autostart-enabled, as each reads
// booleans) is the user's choice: it reads as requiring approval, register
// refuses it with code 1 in SMAppServiceErrorDomain, unregister leaves it in
// place, and openSystemSettingsLoginItems, where no desktop tool opens, gives the
// command that turns it on again. A definition whose program or arguments no
// entry can carry so that the desktop runs them fails register with EINVAL
// before anything is written. Register and unregister remove the temporary files
// that a killed write of the entry left.
std::unique_ptr<LoginItems> makeXdgAutostartLoginItems(XdgAutostartLocations locations);

}  // namespace platform

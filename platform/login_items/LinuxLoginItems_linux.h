#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/login_items/LoginItemService.h"

namespace platform {

// Where the two backends of a Linux home keep their login items.
struct LinuxLoginItemLocations {
  std::filesystem::path contentsDirectory;   // the bundle's Contents folder
  std::filesystem::path unitDirectory;       // $XDG_DATA_HOME/systemd/user
  std::filesystem::path runtimeDirectory;    // $XDG_RUNTIME_DIR
  std::filesystem::path autostartDirectory;  // $XDG_CONFIG_HOME/autostart
  std::string currentDesktop;                // $XDG_CURRENT_DESKTOP
  LoginItemsProduct product;                 // named in what the user is told
};

// The status when a systemd unit of the agent is installed but no user manager
// answers (a login under su, or without XDG_RUNTIME_DIR): the registration can be
// neither read nor changed from here. It is none of the four known values, so the
// setup app fails its pass rather than registering a second login item.
inline constexpr long kLoginItemStatusUnreachable = -1;

// The login items of a Linux home, which holds at most one for an agent: a
// service of the systemd user manager when one answers on the runtime folder,
// else an XDG autostart entry. Nothing is contacted until the service's first
// call; that call decides, once per service, which backend serves it.
//
// - status: with a manager, 2 when either the unit is masked or the entry turned
//   off by the user, 0 when an entry stands in place of the unit, else the unit's
//   status. Without one, kLoginItemStatusUnreachable when a unit of ours is
//   installed, else the entry's status.
// - register: with a manager, removes the entry first, then registers the unit.
//   Without one, fails with ENOTCONN (writing nothing) when a unit of ours is
//   installed, else writes the entry.
// - unregister: removes both (the entry only without a manager; ENOTCONN when a
//   unit of ours is installed then); the completion gets the first failure.
std::unique_ptr<LoginItems> makeLinuxLoginItems(LinuxLoginItemLocations locations);

// The same, with the locations of the running bundle and the environment. Never null.
std::unique_ptr<LoginItems> makeLinuxLoginItems(LoginItemsProduct product);

}  // namespace platform

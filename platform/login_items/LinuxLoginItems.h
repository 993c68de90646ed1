#pragma once

#include <memory>

#include "platform/login_items/LoginItemService.h"

namespace platform {

// The login items of the Linux desktop: services of the systemd user manager when
// one answers on the user's runtime folder, else XDG autostart entries. The agent
// definitions are read from the bundle that holds the running executable.
// Never null; an unreachable manager is no failure, it selects the fallback.
std::unique_ptr<LoginItems> makeLinuxLoginItems();

}  // namespace platform

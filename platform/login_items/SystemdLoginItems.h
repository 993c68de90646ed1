#pragma once

#include <filesystem>
#include <memory>

#include "platform/login_items/LoginItemService.h"

namespace platform {

// Where the systemd backend reads and writes. The factory in LinuxLoginItems.h
// fills it from the running bundle and the environment; tests give their own.
struct SystemdLocations {
  std::filesystem::path contentsDirectory;  // the bundle's Contents folder
  std::filesystem::path unitDirectory;      // $XDG_DATA_HOME/systemd/user
  std::filesystem::path runtimeDirectory;   // $XDG_RUNTIME_DIR; empty: sd-bus's default user bus
};

// The unit folder for a data home: <dataHome>/systemd/user.
std::filesystem::path systemdUnitDirectory(const std::filesystem::path& dataHome);

// Login items as services of the systemd user manager. Connections are made when
// first needed, so an unreachable manager shows up as failures of the operations
// (and status 0), never here.
std::unique_ptr<LoginItems> makeSystemdLoginItems(SystemdLocations locations);

// The same, but only when a manager answers in the runtime folder (else null);
// the connection that asked is kept for the first service's use.
std::unique_ptr<LoginItems> makeSystemdLoginItemsIfAnswering(SystemdLocations locations);

}  // namespace platform

#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/login_items/LoginItemService.h"

namespace platform {

// Where the systemd backend reads and writes. The factory in LinuxLoginItems_linux.h
// fills it from the running bundle and the environment; tests give their own.
struct SystemdLocations {
  std::filesystem::path contentsDirectory;  // the bundle's Contents folder
  std::filesystem::path unitDirectory;      // $XDG_DATA_HOME/systemd/user
  std::filesystem::path runtimeDirectory;   // $XDG_RUNTIME_DIR; empty: sd-bus's default user bus
  LoginItemsProduct product;                // named in failures' descriptions
};

// The unit folder for a data home: <dataHome>/systemd/user.
std::filesystem::path systemdUnitDirectory(const std::filesystem::path& dataHome);

// One agent as a service of the systemd user manager.
//
// status() is 1 only when the unit that this setup app wrote (its mark and Label)
// is enabled, is the one the manager loaded, and runs this product's program:
// this bundle's, or that of another copy of the product that is still there (see
// AgentCopies_linux.h), which a pass then re-registers from here. For an agent
// that runs at load or is kept alive, the unit must also have started since its
// file was written: an agent running, starting, waiting to be restarted, stopped
// by the user or ended by itself reads 1; a unit enabled but never started since
// (a pass killed between enabling and starting) and one that failed read 0. A
// unit without the mark, or of another program, reads 0 however it runs.
// A mask reads 2; no readable definition reads 3; no manager reads 0.
//
// registerAndReturnError() fails, before anything is written, with EINVAL when
// the program or an argument cannot be written in a unit and with EEXIST when a
// unit of that name exists that this setup app did not write. Once it wrote the
// unit file, any failure (a refused unit, the mask, a start that fails because
// the program cannot be executed) undoes the registration: the unit is stopped,
// disabled and its file removed, and the error is returned.
//
// The first call of the object removes temporary files that a killed write of
// this unit left in the unit folder, and none that a living writer holds.
class SystemdAgentService : public LoginItemService {
 public:
  // Whether a user manager answers in the runtime folder. Connects on the first
  // call (never before), then keeps the answer.
  virtual bool managerAnswers() = 0;

  // Whether a unit file that this setup app wrote for the agent is in the unit
  // folder. Asks no manager.
  virtual bool unitInstalled() = 0;

  // The command that lifts the unit's mask, for the user to run.
  virtual std::string unmaskCommand() = 0;
};

class SystemdLoginItems : public LoginItems {
 public:
  virtual std::shared_ptr<SystemdAgentService> systemdAgentService(std::string plistName) = 0;
};

// Login items as services of the systemd user manager. Connections are made when
// first needed, so an unreachable manager shows up as failures of the operations
// (and status 0), never here.
std::unique_ptr<SystemdLoginItems> makeSystemdLoginItems(SystemdLocations locations);

}  // namespace platform

#include "platform/login_items/LinuxLoginItems.h"

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/Bundle.h"
#include "platform/login_items/SystemdLoginItems.h"
#include "platform/login_items/XdgAutostartLoginItems.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// An XDG base directory: the variable when it holds an absolute path, else the
// fallback under HOME; empty when neither serves.
fs::path baseDirectory(const char* variable, const char* fallbackUnderHome) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  if (fallbackUnderHome == nullptr) return {};
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / fallbackUnderHome;
  }
  return {};
}

std::string environment(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

}  // namespace

std::unique_ptr<LoginItems> makeLinuxLoginItems() {
  // Without a bundle every definition is missing, so every status reads 3.
  auto contents = mainBundleContentsDirectory();
  const fs::path contentsDirectory = contents ? *contents : fs::path();
  const fs::path runtimeDirectory = baseDirectory("XDG_RUNTIME_DIR", nullptr);
  const fs::path dataHome = baseDirectory("XDG_DATA_HOME", ".local/share");
  if (auto systemd = makeSystemdLoginItemsIfAnswering(
          {contentsDirectory, dataHome.empty() ? fs::path() : systemdUnitDirectory(dataHome),
           runtimeDirectory})) {
    return systemd;
  }
  const fs::path configHome = baseDirectory("XDG_CONFIG_HOME", ".config");
  return makeXdgAutostartLoginItems({contentsDirectory,
                                     configHome.empty() ? fs::path() : configHome / "autostart",
                                     environment("XDG_CURRENT_DESKTOP")});
}

}  // namespace platform

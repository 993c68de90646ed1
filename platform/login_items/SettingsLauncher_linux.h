#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/login_items/LoginItemsSettings.h"

namespace platform {

// A desktop's own tool for the applications it starts at login, as Debian 12
// ships it (docs/setup-app.md has the table and the packages).
struct StartupSettingsTool {
  std::string_view desktop;      // an XDG_CURRENT_DESKTOP token, compared without case
  std::string_view desktopFile;  // the tool's desktop file id
  std::string_view place;        // what the tool calls the list
  std::string_view application;  // the tool's own name, as its menu entry shows it
};

// The tool of the first desktop in an XDG_CURRENT_DESKTOP list ("ubuntu:GNOME")
// that the table knows; nullptr when none.
const StartupSettingsTool* startupSettingsToolFor(std::string_view currentDesktop);

// Whether a desktop file of that id is installed where the desktops look for
// them ($XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS).
bool desktopFileInstalled(std::string_view desktopFileId);

// Starts the application of that desktop file the way the desktop's own
// launcher would: through GIO (GDesktopAppInfo), with a launch context, which
// gives the startup notification on X11 and the activation token on Wayland
// when a GTK display is open in this process. GIO is opened with dlopen at the
// first call. False when GIO, the file or its program is missing, or the launch
// failed; nothing has been started then.
bool launchDesktopFile(std::string_view desktopFileId);

// For XDG autostart entries: the desktop's tool where it is installed, else the
// autostart folder itself, which only a command reaches.
LoginItemsSettingsPlace autostartSettingsPlace(std::string_view currentDesktop,
                                               const std::filesystem::path& autostartDirectory);

// Opens the desktop's tool; `fallbackCommand` when there is none or it could not
// be started (empty when the caller knows no command: the app then names the place).
SettingsFallback openAutostartSettings(std::string_view currentDesktop,
                                       std::string fallbackCommand);

// For systemd user services: no desktop's settings show them, so there is only
// the command.
LoginItemsSettingsPlace systemdSettingsPlace();

}  // namespace platform

#pragma once

#include <optional>
#include <string>

namespace platform {

// How the platform names the place where the user turns login items on and off,
// for the app to build its sentences from ("You can turn it off in <place>.",
// "check <place> in <application>", "Open <application>").
struct LoginItemsSettingsPlace {
  std::string place;        // the page or list: "Startup Applications", "Autostart"
  std::string application;  // what holds it: "Tweaks", "System Settings", "a terminal"
  // False where nothing can be opened and only a command does what the settings
  // would: openSystemSettingsLoginItems then always gives that command.
  bool canOpen = false;

  bool operator==(const LoginItemsSettingsPlace&) const = default;
};

// What openSystemSettingsLoginItems leaves to the user: nothing when the settings
// opened, else the command that does what they would, for the app to show (empty
// when no command is known either: the app then names the place).
using SettingsFallback = std::optional<std::string>;

}  // namespace platform

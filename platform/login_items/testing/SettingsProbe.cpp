// Does what the autostart backend's "open settings" does, for the desktop in
// XDG_CURRENT_DESKTOP, and prints the words and the outcome:
//   place <place>
//   application <application>
//   canOpen <0|1>
//   opened                      or   fallback <command>
#include <cstdio>
#include <cstdlib>

#include "platform/login_items/SettingsLauncher_linux.h"

int main(int argc, char** argv) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string currentDesktop = desktop != nullptr ? desktop : "";
  const std::filesystem::path autostart = argc > 1 ? argv[1] : "";
  const platform::LoginItemsSettingsPlace place =
      platform::autostartSettingsPlace(currentDesktop, autostart);
  std::printf("place %s\napplication %s\ncanOpen %d\n", place.place.c_str(),
              place.application.c_str(), place.canOpen ? 1 : 0);
  const platform::SettingsFallback fallback =
      platform::openAutostartSettings(currentDesktop, "the fallback command");
  if (fallback) {
    std::printf("fallback %s\n", fallback->c_str());
  } else {
    std::printf("opened\n");
  }
  return 0;
}

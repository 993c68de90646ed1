#include "platform/login_items/SettingsLauncher_linux.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/foundation/BaseDirectories_linux.h"
#include "platform/foundation/RuntimeLibrary_linux.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Each row checked against the packages of Debian 12: the desktop file is the
// one the package installs in /usr/share/applications, `place` the tool's name
// for the list, `application` the Name= of the entry that holds it.
constexpr std::array kStartupSettingsTable = {
    // gnome-tweaks (the gnome metapackage depends on it); no page argument.
    StartupSettingsTool{"GNOME", "org.gnome.tweaks.desktop", "Startup Applications", "Tweaks"},
    StartupSettingsTool{"Unity", "org.gnome.tweaks.desktop", "Startup Applications", "Tweaks"},
    // plasma-workspace: Exec=systemsettings kcm_autostart
    StartupSettingsTool{"KDE", "kcm_autostart.desktop", "Autostart", "System Settings"},
    // xfce4-session: Exec=xfce4-session-settings
    StartupSettingsTool{"XFCE", "xfce-session-settings.desktop", "Application Autostart",
                        "Session and Startup"},
    // cinnamon: Exec=cinnamon-settings startup
    StartupSettingsTool{"X-Cinnamon", "cinnamon-settings-startup.desktop", "Startup Applications",
                        "System Settings"},
    // mate-session-manager: Exec=mate-session-properties, one of the Control Center's tools
    StartupSettingsTool{"MATE", "mate-session-properties.desktop", "Startup Applications",
                        "Control Center"},
    // lxqt-session: Exec=lxqt-config-session
    StartupSettingsTool{"LXQt", "lxqt-config-session.desktop", "Autostart", "Session Settings"},
};

constexpr std::string_view kTerminal = "a terminal";
constexpr std::string_view kSystemdPlace = "the systemd user services (systemctl --user)";
constexpr std::string_view kAutostartFolderPlace = "the autostart folder";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The home folder written as "~" where the path lies under it, as people type it.
std::string withTilde(const fs::path& path) {
  const auto home = xdg::homeDirectory();
  const std::string text = path.string();
  if (!home) return text;
  std::string prefix = home->string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (text == prefix) return "~";
  if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
      text[prefix.size()] == '/') {
    return "~" + text.substr(prefix.size());
  }
  return text;
}

// GIO's ABI as far as launching a desktop file needs it; objects are opaque.
struct GError {
  std::uint32_t domain;
  int code;
  char* message;
};

struct GioApi {
  void* (*g_desktop_app_info_new)(const char*);
  int (*g_app_info_launch)(void*, void*, void*, GError**);
  void* (*g_app_launch_context_new)();
  void (*g_object_unref)(void*);
  void (*g_error_free)(GError*);
};

const GioApi* loadGio() {
  void* library = openRuntimeLibrary("libgio-2.0.so.0");
  if (library == nullptr) return nullptr;
  static GioApi api{};
  const bool ok = bindSymbol(library, "g_desktop_app_info_new", api.g_desktop_app_info_new) &&
                  bindSymbol(library, "g_app_info_launch", api.g_app_info_launch) &&
                  bindSymbol(library, "g_app_launch_context_new", api.g_app_launch_context_new) &&
                  bindSymbol(library, "g_object_unref", api.g_object_unref) &&
                  bindSymbol(library, "g_error_free", api.g_error_free);
  return ok ? &api : nullptr;
}

const GioApi* gio() {
  static const GioApi* api = loadGio();
  return api;
}

// GDK's launch context when this process already has GTK up with a display (an
// alert was shown in a window): it carries the startup notification id on X11
// and the xdg-activation token on Wayland, so the tool comes to the front. GTK is
// never loaded for it.
void* gdkLaunchContext() {
  void* gdk = ::dlopen("libgdk-3.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (gdk == nullptr) return nullptr;
  using DisplayDefault = void* (*)();
  using LaunchContext = void* (*)(void*);
  auto displayDefault = reinterpret_cast<DisplayDefault>(::dlsym(gdk, "gdk_display_get_default"));
  auto launchContext =
      reinterpret_cast<LaunchContext>(::dlsym(gdk, "gdk_display_get_app_launch_context"));
  void* display = displayDefault != nullptr ? displayDefault() : nullptr;
  void* context = display != nullptr && launchContext != nullptr ? launchContext(display) : nullptr;
  ::dlclose(gdk);  // only drops the reference RTLD_NOLOAD took
  return context;
}

}  // namespace

const StartupSettingsTool* startupSettingsToolFor(std::string_view currentDesktop) {
  while (!currentDesktop.empty()) {
    const auto colon = currentDesktop.find(':');
    const std::string_view token = currentDesktop.substr(0, colon);
    for (const auto& row : kStartupSettingsTable) {
      if (equalsIgnoringCase(token, row.desktop)) return &row;
    }
    if (colon == std::string_view::npos) break;
    currentDesktop.remove_prefix(colon + 1);
  }
  return nullptr;
}

bool desktopFileInstalled(std::string_view desktopFileId) {
  std::vector<fs::path> dirs;
  if (auto dataHome = xdg::userDirectory(xdg::UserFolder::data)) dirs.push_back(*dataHome);
  for (fs::path& dir : xdg::dataDirectories()) dirs.push_back(std::move(dir));
  for (const fs::path& dir : dirs) {
    std::error_code error;
    if (fs::is_regular_file(dir / "applications" / desktopFileId, error)) return true;
  }
  return false;
}

bool launchDesktopFile(std::string_view desktopFileId) {
  const GioApi* api = gio();
  if (api == nullptr) return false;
  void* info = api->g_desktop_app_info_new(std::string(desktopFileId).c_str());
  if (info == nullptr) return false;
  void* context = gdkLaunchContext();
  if (context == nullptr) context = api->g_app_launch_context_new();
  GError* error = nullptr;
  const bool launched = api->g_app_info_launch(info, nullptr, context, &error) != 0;
  if (error != nullptr) api->g_error_free(error);
  if (context != nullptr) api->g_object_unref(context);
  api->g_object_unref(info);
  return launched;
}

LoginItemsSettingsPlace autostartSettingsPlace(std::string_view currentDesktop,
                                               const fs::path& autostartDirectory) {
  if (const StartupSettingsTool* tool = startupSettingsToolFor(currentDesktop);
      tool != nullptr && desktopFileInstalled(tool->desktopFile)) {
    return {std::string(tool->place), std::string(tool->application), true};
  }
  std::string place(kAutostartFolderPlace);
  if (!autostartDirectory.empty()) place += " (" + withTilde(autostartDirectory) + ")";
  return {std::move(place), std::string(kTerminal), false};
}

SettingsFallback openAutostartSettings(std::string_view currentDesktop,
                                       std::string fallbackCommand) {
  if (const StartupSettingsTool* tool = startupSettingsToolFor(currentDesktop);
      tool != nullptr && launchDesktopFile(tool->desktopFile)) {
    return std::nullopt;
  }
  return fallbackCommand;
}

LoginItemsSettingsPlace systemdSettingsPlace() {
  return {std::string(kSystemdPlace), std::string(kTerminal), false};
}

}  // namespace platform

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/notifications/NotificationPresenter.h"

namespace platform {

// The application the notifications are shown for, as the desktop knows it.
struct DesktopApplication {
  std::string name;          // the Notify app_name
  std::string desktopEntry;  // its .desktop file id, without ".desktop"
};

// The application bundle that holds an extension: from `extensionContents`
// (<app>/Contents/PlugIns/<name>.appex/Contents), the CFBundleName and
// CFBundleIdentifier of <app>/Contents/Info.plist; the identifier is also the
// desktop file id, as reverse-DNS desktop ids are. Fails with ENOENT when the
// extension is not inside an application's PlugIns folder, EINVAL when the
// application's Info.plist lacks either key.
Result<DesktopApplication> containingApplication(const std::filesystem::path& extensionContents);

struct DesktopNotificationOptions {
  // Empty: the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
  std::string busAddress;
  // Present inside a Flatpak sandbox: the portal is used instead of the server.
  std::filesystem::path sandboxMarker = "/.flatpak-info";
  // The longest any one bus call may take, and connecting to the bus with its
  // authentication.
  std::chrono::milliseconds callTimeout{2000};
  // The longest destruction may spend on what is still queued, whatever the bus and
  // the server do; what is not shown by then is dropped, with one line.
  std::chrono::milliseconds drainTimeout{2000};
  // Where the one line goes that says notifications are not shown; empty: standard
  // error, prefixed with the program's name.
  std::function<void(const std::string&)> complain;
};

// Shows delivered notifications on the Linux desktop: the freedesktop notification
// server (org.freedesktop.Notifications), or inside a sandbox the desktop portal's
// Notification interface. All bus work runs on a thread of its own, started by the
// first notification; destruction shows what is still queued for at most
// `drainTimeout` and then closes the connection. When no server answers, the first
// failure is reported with one line and nothing more is tried in this process.
// While it lives, an artwork file is removed once the server says its notification
// was closed, in a signal from the connection that owns the server's name and
// showed it; files of notifications still open are left to the store.
std::unique_ptr<NotificationPresenter> makeDesktopNotificationPresenter(
    DesktopApplication application, DesktopNotificationOptions options = {});

// For the extension's executable: the presenter for the application that contains
// the running extension's bundle. When there is none (an extension outside an
// application), the first notification says so with one line, as when no server
// answers.
std::unique_ptr<NotificationPresenter> makeDesktopNotificationPresenterForMainBundle();

// The pieces of a Notify call, plain logic for the tests.
namespace desktop_notifications {

struct ServerCapabilities {
  bool bodyMarkup = false;
  bool showsImages = false;  // icon-static, icon-multi, body-images, or an image* capability
  static ServerCapabilities fromList(const std::vector<std::string>& capabilities);
};

// What GetServerInformation says of the server; empty where it said nothing.
struct ServerIdentity {
  std::string name;
  std::string vendor;
  std::string version;
};

// Where a server is given the artwork: the image-path hint, the standard's place
// for a notification's image, where the server shows images from it; otherwise
// the app_icon field, which those servers show. Never both: a server that shows
// both would show the artwork twice, and lxqt-notificationd, which announces
// body-images, reads image-path first and then shows nothing at all.
enum class ArtworkPlace { imagePathHint, appIcon };
ArtworkPlace artworkPlace(const ServerCapabilities& capabilities, const ServerIdentity& identity);

// The five characters markup gives meaning to, as entities.
std::string escapeMarkup(std::string_view text);

// The freedesktop category whose name the identifier is ("im.received",
// "email"), else none: only the freedesktop standard's own names mean anything to a server.
std::optional<std::string> freedesktopCategory(std::string_view categoryIdentifier);

// The sound-name hint for a named sound: the platform's "default" is the sound
// theme's new-message sound; other names are passed on for the server to play if
// it can. None for a silent notification.
std::optional<std::string> soundName(const std::optional<std::string>& sound);

struct NotifyCall {
  std::string appName;
  // The artwork's file:// URI where the server shows it there, else empty.
  std::string appIcon;
  std::string summary;
  std::string body;
  // The a{sv} hints, every value a string.
  std::vector<std::pair<std::string, std::string>> hints;
};
// The first image attachment goes where artworkPlace says, as a file:// URI.
NotifyCall notifyCall(const DeliveredNotification& notification,
                      const DesktopApplication& application, const ServerCapabilities& capabilities,
                      const ServerIdentity& identity = {});

}  // namespace desktop_notifications

}  // namespace platform

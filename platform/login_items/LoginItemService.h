#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/login_items/LoginItemsSettings.h"

namespace platform {

// The login-item service's statuses. status() is an integer because a service
// may report a value outside these four, which the caller must be able to see.
namespace LoginItemStatus {
inline constexpr long notRegistered = 0;
inline constexpr long enabled = 1;
inline constexpr long requiresApproval = 2;
inline constexpr long notFound = 3;
}  // namespace LoginItemStatus

inline constexpr std::string_view kSMAppServiceErrorDomain = "SMAppServiceErrorDomain";

// What the login items take from the product: its words in what they tell the
// user, and the keys by which they know the files they write as its own. The
// platform layer names no product of its own.
struct LoginItemsProduct {
  std::string agentName;  // what the user knows the agent as
  std::string appName;    // the application the user opens, whose setup writes the items
  // The key, holding the agent's Label, that marks a service unit and an
  // autostart entry as the product's; where the system keeps the login items
  // itself, unused. Files written by earlier releases carry them, so they never change.
  std::string unitOwnerKey;
  std::string desktopEntryOwnerKey;
};

// One login item (a per-user launch agent). All calls are made on the main thread.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;

  // The registration state at the moment of the call; never cached.
  virtual long status() = 0;

  // Synchronous. Success means the service accepted the registration (a later
  // status() tells whether it is enabled or awaits approval).
  virtual Result<void> registerAndReturnError() = 0;

  // Returns at once; `completion` is called exactly once, on any thread, with no
  // error on success or with the error.
  using UnregisterCompletion = std::function<void(std::optional<Error>)>;
  virtual void unregisterWithCompletionHandler(UnregisterCompletion completion) = 0;
};

// The service's class operations.
class LoginItems {
 public:
  virtual ~LoginItems() = default;

  // The service for the launch agent of that property-list file name. Never null.
  virtual std::shared_ptr<LoginItemService> agentServiceWithPlistName(std::string plistName) = 0;

  // Where the user allows login items, named for the app's alerts.
  virtual LoginItemsSettingsPlace settingsPlace() = 0;

  // Opens the settings where the user allows login items. Where they cannot be
  // opened, or only a command can allow the item, returns that command, which the
  // app shows the user; nullopt once the settings are open.
  virtual SettingsFallback openSystemSettingsLoginItems() = 0;

  // The login items of this system, for the running bundle and the user's
  // environment (defined by the system's implementation), speaking of `product`.
  // Never null; nothing is contacted until a service's first call.
  static std::unique_ptr<LoginItems> create(LoginItemsProduct product);
};

}  // namespace platform

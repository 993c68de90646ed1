#include "platform/login_items/LinuxLoginItems_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/post.hpp>

#include "platform/async/WorkerPool.h"
#include "platform/foundation/BaseDirectories_linux.h"
#include "platform/foundation/Bundle.h"
#include "platform/login_items/SystemdLoginItems_linux.h"
#include "platform/login_items/XdgAutostartLoginItems_linux.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Shown once when a unit of the agent is installed but no user manager answers.
std::string unreachableHint(const LoginItemsProduct& product) {
  return "The " + product.agentName +
         " is a service of your systemd user manager, which does not answer here (is "
         "XDG_RUNTIME_DIR set?). Open " +
         product.appName + " from your desktop session.";
}

std::string environment(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

Error unreachableError() {
  return posixError(ENOTCONN,
                    "a systemd unit of the agent is installed, but no user manager answers");
}

// Waits for an unregister to complete; register is synchronous, and the
// completion never needs this thread.
Result<void> unregisterAndWait(LoginItemService& service) {
  auto done = std::make_shared<std::promise<std::optional<Error>>>();
  auto result = done->get_future();
  service.unregisterWithCompletionHandler(
      [done](std::optional<Error> error) { done->set_value(std::move(error)); });
  if (auto error = result.get()) return fail(std::move(*error));
  return {};
}

class LinuxLoginItemService final : public LoginItemService {
 public:
  // `autostart` is null where there is no autostart folder (no home).
  LinuxLoginItemService(std::shared_ptr<SystemdAgentService> systemd,
                        std::shared_ptr<LoginItemService> autostart, std::string unreachableHint)
      : systemd_(std::move(systemd)),
        autostart_(std::move(autostart)),
        unreachableHint_(std::move(unreachableHint)) {}

  enum class Backend { systemd, autostart };

  long status() override {
    if (!viaSystemd()) {
      if (systemd_->unitInstalled()) {
        if (!warned_) std::fprintf(stderr, "%s\n", unreachableHint_.c_str());
        warned_ = true;
        return kLoginItemStatusUnreachable;
      }
      if (!autostart_) return systemd_->status();
      const long entry = autostart_->status();
      if (entry == LoginItemStatus::requiresApproval) approvalFrom_ = Backend::autostart;
      return entry;
    }
    const long unit = systemd_->status();
    const long entry = autostart_ ? autostart_->status() : LoginItemStatus::notRegistered;
    if (unit == LoginItemStatus::notFound) return unit;
    if (unit == LoginItemStatus::requiresApproval) {
      approvalFrom_ = Backend::systemd;
      return unit;
    }
    if (entry == LoginItemStatus::requiresApproval) {
      approvalFrom_ = Backend::autostart;
      return entry;
    }
    // An entry beside or instead of the unit is a second login item, or one in
    // the wrong place: registering again moves it to the unit.
    if (entry == LoginItemStatus::enabled) return LoginItemStatus::notRegistered;
    return unit;
  }

  Result<void> registerAndReturnError() override {
    if (!viaSystemd()) {
      if (systemd_->unitInstalled()) return fail(unreachableError());
      if (!autostart_) return systemd_->registerAndReturnError();
      return autostart_->registerAndReturnError();
    }
    // The entry goes before the unit comes, so that no moment has two.
    if (autostart_) {
      if (auto removed = unregisterAndWait(*autostart_); !removed) return removed;
    }
    return systemd_->registerAndReturnError();
  }

  void unregisterWithCompletionHandler(UnregisterCompletion completion) override {
    if (!viaSystemd()) {
      if (systemd_->unitInstalled()) {
        asio::post(sharedWorkerPool(),
                   [completion = std::move(completion)] { completion(unreachableError()); });
        return;
      }
      if (autostart_) {
        autostart_->unregisterWithCompletionHandler(std::move(completion));
      } else {
        systemd_->unregisterWithCompletionHandler(std::move(completion));
      }
      return;
    }
    if (!autostart_) {
      systemd_->unregisterWithCompletionHandler(std::move(completion));
      return;
    }
    // Both at once; the last to finish reports the first failure.
    struct Joint {
      std::mutex mutex;
      int left = 2;
      std::optional<Error> first;
      UnregisterCompletion completion;
    };
    auto joint = std::make_shared<Joint>();
    joint->completion = std::move(completion);
    const auto part = [joint](std::optional<Error> error) {
      std::optional<Error> outcome;
      {
        std::lock_guard lock(joint->mutex);
        if (error && !joint->first) joint->first = std::move(error);
        if (--joint->left > 0) return;
        outcome = std::move(joint->first);
      }
      joint->completion(std::move(outcome));
    };
    systemd_->unregisterWithCompletionHandler(part);
    autostart_->unregisterWithCompletionHandler(part);
  }

  // Which backend's settings lift the refusal the status last reported.
  Backend settingsBackend() {
    if (approvalFrom_) return *approvalFrom_;
    return viaSystemd() ? Backend::systemd : Backend::autostart;
  }

 private:
  bool viaSystemd() {
    if (!viaSystemd_) viaSystemd_ = systemd_->managerAnswers();
    return *viaSystemd_;
  }

  std::shared_ptr<SystemdAgentService> systemd_;
  std::shared_ptr<LoginItemService> autostart_;
  std::optional<bool> viaSystemd_;
  std::optional<Backend> approvalFrom_;
  bool warned_ = false;
  std::string unreachableHint_;
};

class LinuxLoginItems final : public LoginItems {
 public:
  explicit LinuxLoginItems(const LinuxLoginItemLocations& where)
      : systemd_(makeSystemdLoginItems(
            {where.contentsDirectory, where.unitDirectory, where.runtimeDirectory, where.product})),
        autostart_(makeXdgAutostartLoginItems({where.contentsDirectory, where.autostartDirectory,
                                               where.currentDesktop, where.product})),
        hasAutostartFolder_(!where.autostartDirectory.empty()),
        runtimeDirectory_(where.runtimeDirectory),
        unreachableHint_(unreachableHint(where.product)) {}

  std::shared_ptr<LoginItemService> agentServiceWithPlistName(std::string plistName) override {
    auto service = std::make_shared<LinuxLoginItemService>(
        systemd_->systemdAgentService(plistName),
        hasAutostartFolder_ ? autostart_->agentServiceWithPlistName(plistName) : nullptr,
        unreachableHint_);
    last_ = service;
    return service;
  }

  LoginItemsSettingsPlace settingsPlace() override { return settingsOwner().settingsPlace(); }

  SettingsFallback openSystemSettingsLoginItems() override {
    return settingsOwner().openSystemSettingsLoginItems();
  }

 private:
  // The backend whose settings lift the refusal the last status reported. Before
  // any service was asked (a pass that failed before reading a status), the one
  // whose socket is there, judged without contacting the manager.
  LoginItems& settingsOwner() {
    if (auto service = last_.lock()) {
      return service->settingsBackend() == LinuxLoginItemService::Backend::autostart ? *autostart_
                                                                                     : *systemd_;
    }
    const bool managerSocket =
        !runtimeDirectory_.empty() && (fs::exists(runtimeDirectory_ / "systemd/private") ||
                                       fs::exists(runtimeDirectory_ / "bus"));
    return managerSocket || !hasAutostartFolder_ ? *systemd_ : *autostart_;
  }

  std::unique_ptr<SystemdLoginItems> systemd_;
  std::unique_ptr<LoginItems> autostart_;
  bool hasAutostartFolder_;
  fs::path runtimeDirectory_;
  std::string unreachableHint_;
  std::weak_ptr<LinuxLoginItemService> last_;
};

}  // namespace

std::unique_ptr<LoginItems> makeLinuxLoginItems(LinuxLoginItemLocations locations) {
  return std::make_unique<LinuxLoginItems>(locations);
}

std::unique_ptr<LoginItems> LoginItems::create(LoginItemsProduct product) {
  return makeLinuxLoginItems(std::move(product));
}

std::unique_ptr<LoginItems> makeLinuxLoginItems(LoginItemsProduct product) {
  // Without a bundle every definition is missing, so every status reads 3.
  auto contents = mainBundleContentsDirectory();
  // A folder that cannot be found stays empty: the backend that needs it then fails
  // with ENOENT.
  const auto dataHome = xdg::userDirectory(xdg::UserFolder::data);
  const auto configHome = xdg::userDirectory(xdg::UserFolder::config);
  return makeLinuxLoginItems({
      contents ? *contents : fs::path(),
      dataHome ? systemdUnitDirectory(*dataHome) : fs::path(),
      xdg::runtimeDirectory().value_or(fs::path()),
      configHome ? *configHome / "autostart" : fs::path(),
      environment("XDG_CURRENT_DESKTOP"),
      std::move(product),
  });
}

}  // namespace platform

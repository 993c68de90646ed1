/*
 * Registers a login agent as a systemd user unit, and reads its state back from the user manager
 * over D-Bus. The agent definition inside the app's contents gives the label from which the unit's
 * name is derived; registering writes the unit file, has the manager reload, enables the unit and
 * perhaps starts it, while unregistering undoes this in the opposite direction. Status queries
 * reuse one cached connection, whereas each register or unregister opens its own, because waiting
 * for a job subscribes that connection to signals. Unregistering runs on the shared worker pool
 * and reports through a callback.
 */
#include "platform/login_items/SystemdLoginItems.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <asio/post.hpp>

#include "platform/async/WorkerPool.h"
#include "platform/foundation/FileSystem.h"
#include "platform/login_items/AgentDefinition.h"
#include "platform/login_items/SdBus.h"
#include "platform/login_items/SettingsLauncher.h"
#include "platform/login_items/SystemdUnit.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Upper limit for waiting on one start or stop job. When it passes, the caller gets an error, but
// the job is not cancelled here.
constexpr std::chrono::seconds kJobBound{25};
constexpr mode_t kUnitDirectoryMode = 0755;
constexpr std::string_view kJobDone = "done";

// GetUnitFileState's answer, or empty when the manager knows no such file or
// cannot be asked.
std::string unitFileState(sd_bus* bus, const std::string& unit) {
  sdbus::BusError error;
  sd_bus_message* raw = nullptr;
  const int r =
      sd_bus_call_method(bus, sdbus::kDestination, sdbus::kObjectPath, sdbus::kManagerInterface,
                         "GetUnitFileState", error.get(), &raw, "s", unit.c_str());
  // The reply is owned from here on, so the early returns below free it too.
  sdbus::MessagePtr reply(raw);
  if (r < 0) return {};
  const char* state = nullptr;
  if (sd_bus_message_read(reply.get(), "s", &state) < 0 || state == nullptr) return {};
  // state points into the reply's memory; the returned string copies it before the reply is
  // released.
  return state;
}

// States such as "disabled" or "static", and the empty string of a failed query, all count as not
// registered. A mask maps to requiresApproval because it is for the user to lift.
long statusFromUnitFileState(const std::string& state) {
  if (state == "enabled" || state == "enabled-runtime") return LoginItemStatus::enabled;
  if (state == "masked" || state == "masked-runtime") return LoginItemStatus::requiresApproval;
  return LoginItemStatus::notRegistered;
}

// On success the message stored in replyOut belongs to the caller. The args go through C varargs,
// so they must match types exactly and strings must be passed as const char*.
Result<void> callManager(sd_bus* bus, const char* method, sd_bus_message** replyOut,
                         const char* types, auto... args) {
  sdbus::BusError error;
  const int r =
      sd_bus_call_method(bus, sdbus::kDestination, sdbus::kObjectPath, sdbus::kManagerInterface,
                         method, error.get(), replyOut, types, args...);
  if (r < 0) return fail(sdbus::managerError(method, r, error));
  return {};
}

// Makes the manager read its unit files again; without it a file just written or removed would not
// be reflected in what it has loaded.
Result<void> reload(sd_bus* bus) {
  sd_bus_message* raw = nullptr;
  auto r = callManager(bus, "Reload", &raw, "");
  sdbus::MessagePtr reply(raw);
  return r;
}

// EnableUnitFiles and DisableUnitFiles take an array of names, built by hand.
Result<void> changeUnitFiles(sd_bus* bus, const char* method, const std::string& unit,
                             bool enable) {
  sd_bus_message* rawCall = nullptr;
  int r = sd_bus_message_new_method_call(bus, &rawCall, sdbus::kDestination, sdbus::kObjectPath,
                                         sdbus::kManagerInterface, method);
  sdbus::MessagePtr call(rawCall);
  // The array ends with a null pointer, as sd_bus_message_append_strv requires. The cast is there
  // for its char** parameter; the text is only read.
  char* names[] = {const_cast<char*>(unit.c_str()), nullptr};
  if (r >= 0) r = sd_bus_message_append_strv(call.get(), names);
  if (r >= 0)
    r = enable ? sd_bus_message_append(call.get(), "bb", 0, 0)
               : sd_bus_message_append(call.get(), "b", 0);
  // sd-bus returns negative errno values, while posixError is given the positive number.
  if (r < 0) return fail(posixError(-r, method));
  sdbus::BusError error;
  sd_bus_message* rawReply = nullptr;
  r = sd_bus_call(bus, call.get(), 0, error.get(), &rawReply);
  sdbus::MessagePtr reply(rawReply);
  if (r < 0) return fail(sdbus::managerError(method, r, error));
  return {};
}

// Queues a start or stop job and waits for it to finish. `missingIsDone` accepts
// a unit the manager does not know (nothing to stop).
Result<void> runJob(sd_bus* bus, const char* method, const std::string& unit, bool missingIsDone) {
  // The watcher has to exist before the call below: a short job could otherwise be finished and
  // removed before anyone listens.
  auto watcher = sdbus::JobWatcher::create(bus);
  if (!watcher) return fail(watcher.error());
  sdbus::BusError error;
  sd_bus_message* raw = nullptr;
  const int r =
      sd_bus_call_method(bus, sdbus::kDestination, sdbus::kObjectPath, sdbus::kManagerInterface,
                         method, error.get(), &raw, "ss", unit.c_str(), "replace");
  sdbus::MessagePtr reply(raw);
  if (r < 0) {
    // Stopping a unit that was never loaded counts as success, so unregistering can be repeated.
    if (missingIsDone && error.has(sdbus::kNoSuchUnitError)) return {};
    return fail(sdbus::managerError(method, r, error));
  }
  // job points into reply, which therefore has to stay alive until wait has been given the path.
  const char* job = nullptr;
  if (const int m = sd_bus_message_read(reply.get(), "o", &job); m < 0)
    return fail(posixError(-m, method));
  auto result = (*watcher)->wait(job, kJobBound);
  if (!result) return fail(result.error());
  // A finished job is not always a successful one: a result such as "failed" becomes EIO, with the
  // method, unit and result in its text.
  if (*result != kJobDone) {
    return fail(
        posixError(EIO, std::string(method) + " " + unit + ": the job ended with " + *result));
  }
  return {};
}

// Stops, disables, deletes and reloads, in that order, so that the unit file is still there while
// the manager works on it and the final reload drops it. The first failure ends the sequence. An
// unknown unit and an already deleted file are both accepted, so a later call can finish an
// interrupted one. This blocks while the stop job runs, hence the worker thread.
Result<void> unregisterNow(const SystemdLocations& where, const std::string& plistName) {
  auto definition = readAgentDefinition(where.contentsDirectory, plistName);
  if (!definition) return fail(definition.error());
  const std::string unit = systemdUnitName(definition->label);
  auto bus = sdbus::connectUserManager(where.runtimeDirectory);
  if (!bus) return fail(bus.error());
  if (auto r = runJob(bus->get(), "StopUnit", unit, true); !r) return r;
  if (auto r = changeUnitFiles(bus->get(), "DisableUnitFiles", unit, false); !r) return r;
  if (auto r = FileSystem::real().removeItem(where.unitDirectory / unit);
      !r && !isFileNotFound(r.error())) {
    return r;
  }
  return reload(bus->get());
}

// bus_ serves status() and unmaskCommand() through connection(). Nothing here locks it, so those
// two must not run at the same time on one object.
class SystemdLoginItemService final : public LoginItemService {
 public:
  SystemdLoginItemService(SystemdLocations where, std::string plistName,
                          sdbus::BusPtr bus = nullptr)
      : where_(std::move(where)), plistName_(std::move(plistName)), bus_(std::move(bus)) {}

  // The definition is checked before the bus: without one the answer is notFound even if no
  // manager can be reached, and with one an unreachable manager gives notRegistered.
  long status() override {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return LoginItemStatus::notFound;
    sd_bus* bus = connection();
    if (bus == nullptr) return LoginItemStatus::notRegistered;
    return statusFromUnitFileState(unitFileState(bus, systemdUnitName(definition->label)));
  }

  Result<void> registerAndReturnError() override {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return fail(definition.error());
    const std::string unit = systemdUnitName(definition->label);
    // An empty folder would turn the unit path into one relative to the current directory.
    if (where_.unitDirectory.empty())
      return fail(posixError(ENOENT, "no home directory for the systemd unit folder"));
    auto& files = FileSystem::real();
    if (auto r = files.createDirectories(where_.unitDirectory, kUnitDirectoryMode); !r) return r;
    if (auto r =
            files.writeFileAtomically(where_.unitDirectory / unit, systemdUnitText(*definition));
        !r) {
      return r;
    }
    // A connection of its own: subscribing fills a connection with the manager's
    // signals, which the status connection would never read.
    auto bus = sdbus::connectUserManager(where_.runtimeDirectory);
    if (!bus) return fail(bus.error());
    // The manager must know the new file before it is asked to enable and start it.
    if (auto r = reload(bus->get()); !r) return r;
    if (auto r = changeUnitFiles(bus->get(), "EnableUnitFiles", unit, true); !r) return r;
    // Enabling alone only arranges for later logins; runAtLoad asks for a start now as well, and
    // then a failed start job fails the registration although the unit stays enabled.
    if (definition->runAtLoad) return runJob(bus->get(), "StartUnit", unit, false);
    return {};
  }

  void unregisterWithCompletionHandler(UnregisterCompletion completion) override {
    // The task holds copies of the locations and name, not this, so the service may be destroyed
    // before it runs. The completion is called on a pool thread.
    asio::post(sharedWorkerPool(),
               [where = where_, plistName = plistName_, completion = std::move(completion)] {
                 std::optional<Error> outcome;
                 // An exception is turned into an error so that the completion still gets called;
                 // an empty outcome means success.
                 try {
                   if (auto r = unregisterNow(where, plistName); !r) outcome = r.error();
                 } catch (const std::exception& e) {
                   outcome = posixError(ENOMEM, e.what());
                 }
                 completion(std::move(outcome));
               });
  }

  // The unmask command for the current mask, runtime or persistent.
  std::string unmaskCommand() {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    // If the definition can't be read, the plist's file name without its extension stands in for
    // the label.
    const std::string unit = definition ? systemdUnitName(definition->label)
                                        : systemdUnitName(fs::path(plistName_).stem().string());
    sd_bus* bus = connection();
    // A runtime mask is lifted only with --runtime, so the command must fit the kind of mask.
    // Without a connection the persistent form is given.
    const bool runtime = bus != nullptr && unitFileState(bus, unit) == "masked-runtime";
    return std::string("systemctl --user unmask ") + (runtime ? "--runtime " : "") + unit;
  }

 private:
  // Returns a pointer still owned by bus_, or null. A closed connection is replaced, and a failed
  // attempt leaves bus_ empty so that the next call tries again.
  sd_bus* connection() {
    if (bus_ && sd_bus_is_open(bus_.get()) > 0) return bus_.get();
    auto bus = sdbus::connectUserManager(where_.runtimeDirectory);
    bus_ = bus ? std::move(*bus) : nullptr;
    return bus_.get();
  }

  SystemdLocations where_;
  std::string plistName_;
  sdbus::BusPtr bus_;
};

class SystemdLoginItems final : public LoginItems {
 public:
  SystemdLoginItems(SystemdLocations where, sdbus::BusPtr bus)
      : where_(std::move(where)), bus_(std::move(bus)) {}

  // The first service takes over the connection that found the manager.
  std::shared_ptr<LoginItemService> agentServiceWithPlistName(std::string plistName) override {
    plistName_ = plistName;
    // After this move bus_ is null, so later services begin without a connection and open one when
    // first needed.
    return std::make_shared<SystemdLoginItemService>(where_, std::move(plistName), std::move(bus_));
  }

  LoginItemsSettingsPlace settingsPlace() override { return systemdSettingsPlace(); }

  // No desktop's settings can lift a systemd mask: the app shows the command.
  SettingsFallback openSystemSettingsLoginItems() override {
    // Before any service has been asked for there is no unit to name, so the bare command is
    // given. Otherwise a temporary service makes its own connection to look up the mask.
    return plistName_.empty() ? std::string("systemctl --user unmask")
                              : SystemdLoginItemService(where_, plistName_).unmaskCommand();
  }

 private:
  SystemdLocations where_;
  sdbus::BusPtr bus_;
  std::string plistName_;  // of the last service asked for, whose mask the user lifts
};

}  // namespace

// For "/data" this gives "/data/systemd/user". An empty dataHome would give a relative path that
// passes the empty check in registerAndReturnError.
fs::path systemdUnitDirectory(const fs::path& dataHome) { return dataHome / "systemd" / "user"; }

namespace {

// An open connection does not prove that systemd is behind it, since it may be a plain user bus.
// Ping changes nothing and needs an answer from the manager's name; on failure the connection is
// closed on return.
sdbus::BusPtr answeringManager(const fs::path& runtimeDirectory) {
  auto bus = sdbus::connectUserManager(runtimeDirectory);
  if (!bus) return nullptr;
  sdbus::BusError error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus->get(), sdbus::kDestination, sdbus::kObjectPath,
                                   "org.freedesktop.DBus.Peer", "Ping", error.get(), &raw, "");
  sdbus::MessagePtr reply(raw);
  return r >= 0 ? std::move(*bus) : nullptr;
}

}  // namespace

// Makes no contact with the manager, so it succeeds even where none runs; the first service
// connects on demand.
std::unique_ptr<LoginItems> makeSystemdLoginItems(SystemdLocations locations) {
  return std::make_unique<SystemdLoginItems>(std::move(locations), nullptr);
}

// Null tells the caller that no manager answered. Otherwise the connection that was tested is kept
// for the first service.
std::unique_ptr<LoginItems> makeSystemdLoginItemsIfAnswering(SystemdLocations locations) {
  auto bus = answeringManager(locations.runtimeDirectory);
  if (!bus) return nullptr;
  return std::make_unique<SystemdLoginItems>(std::move(locations), std::move(bus));
}

}  // namespace platform

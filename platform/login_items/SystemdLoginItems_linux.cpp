#include "platform/login_items/SystemdLoginItems_linux.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/post.hpp>

#include "platform/async/WorkerPool.h"
#include "platform/foundation/FileSystem.h"
#include "platform/login_items/AgentCopies_linux.h"
#include "platform/login_items/AgentDefinition.h"
#include "platform/login_items/SettingsLauncher_linux.h"
#include "platform/login_items/SystemdManager_linux.h"
#include "platform/login_items/SystemdUnit_linux.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kJobBound{25};
constexpr mode_t kUnitDirectoryMode = 0755;
constexpr std::string_view kJobDone = "done";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kJobInterface = "org.freedesktop.systemd1.Job";
// systemd's exit status for a program that could not be executed (203/EXEC).
constexpr int kExecFailedStatus = 203;

// GetUnitFileState's answer, or empty when the manager knows no such file or
// cannot be asked.
std::string unitFileState(sd_bus* bus, const std::string& unit) {
  const sdbus::BusReply reply =
      sdbus::callMethod(bus, systemd::kManager, "GetUnitFileState", "s", unit.c_str());
  if (!reply) return {};
  const char* state = nullptr;
  if (sd_bus_message_read(reply.message.get(), "s", &state) < 0 || state == nullptr) return {};
  return state;
}

Result<void> callManager(sd_bus* bus, const char* method, const char* types, auto... args) {
  const sdbus::BusReply reply = sdbus::callMethod(bus, systemd::kManager, method, types, args...);
  if (!reply) return fail(systemd::managerError(method, reply));
  return {};
}

Result<void> reload(sd_bus* bus) { return callManager(bus, "Reload", ""); }

// EnableUnitFiles and DisableUnitFiles take an array of names, built by hand.
Result<void> changeUnitFiles(sd_bus* bus, const char* method, const std::string& unit,
                             bool enable) {
  sd_bus_message* rawCall = nullptr;
  int r = sd_bus_message_new_method_call(bus, &rawCall, systemd::kDestination, systemd::kObjectPath,
                                         systemd::kManagerInterface, method);
  sdbus::MessagePtr call(rawCall);
  char* names[] = {const_cast<char*>(unit.c_str()), nullptr};
  if (r >= 0) r = sd_bus_message_append_strv(call.get(), names);
  if (r >= 0)
    r = enable ? sd_bus_message_append(call.get(), "bb", 0, 0)
               : sd_bus_message_append(call.get(), "b", 0);
  if (r < 0) return fail(posixError(-r, method));
  const sdbus::BusReply reply = sdbus::call(bus, call.get());
  if (!reply) return fail(systemd::managerError(method, reply));
  return {};
}

Result<std::string> stringProperty(sd_bus* bus, const std::string& path, const char* interface,
                                   const char* name) {
  const sdbus::BusReply reply =
      sdbus::getProperty(bus, {systemd::kDestination, path.c_str(), interface}, name, "s");
  if (!reply) return fail(systemd::managerError(name, reply));
  const char* value = nullptr;
  if (const int r = sd_bus_message_read(reply.message.get(), "s", &value); r < 0)
    return fail(posixError(-r, name));
  return std::string(value != nullptr ? value : "");
}

std::string firstExecProgram(sd_bus* bus, const std::string& path) {
  const sdbus::BusReply reply = sdbus::getProperty(
      bus, {systemd::kDestination, path.c_str(), kServiceInterface}, "ExecStart", "a(sasbttttuii)");
  if (!reply) return {};
  sd_bus_message* m = reply.message.get();
  const char* program = nullptr;
  if (sd_bus_message_enter_container(m, 'a', "(sasbttttuii)") <= 0 ||
      sd_bus_message_enter_container(m, 'r', "sasbttttuii") <= 0 ||
      sd_bus_message_read(m, "s", &program) < 0 || program == nullptr) {
    return {};
  }
  return program;
}

std::string queuedJobType(sd_bus* bus, const std::string& path) {
  const sdbus::BusReply reply =
      sdbus::getProperty(bus, {systemd::kDestination, path.c_str(), kUnitInterface}, "Job", "(uo)");
  if (!reply) return {};
  uint32_t id = 0;
  const char* job = nullptr;
  if (sd_bus_message_read(reply.message.get(), "(uo)", &id, &job) < 0 || id == 0 || job == nullptr)
    return {};
  auto type = stringProperty(bus, job, kJobInterface, "JobType");
  return type ? *type : std::string();
}

// The manager's object for a unit. Its path follows from the name, and the
// manager loads the unit (from disk, if need be) when the path is first asked
// about, so no LoadUnit round trip is needed.
class UnitObject final {
 public:
  UnitObject(sd_bus* bus, const std::string& unit) : bus_(bus) {
    char* encoded = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &encoded) >= 0) {
      path_ = encoded;
      std::free(encoded);
    }
  }

  const std::string& path() const { return path_; }

  // A text property of the unit; empty when it cannot be read.
  std::string property(const char* name) const {
    if (path_.empty()) return {};
    auto value = stringProperty(bus_, path_, kUnitInterface, name);
    return value ? *value : std::string();
  }

 private:
  sd_bus* bus_;
  std::string path_;
};

bool samePath(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Running, starting, or between two runs of a restart the manager will make.
bool isRunning(sd_bus* bus, const UnitObject& object) {
  const std::string state = object.property("ActiveState");
  if (state == "active" || state == "activating" || state == "reloading") return true;
  const std::string job = queuedJobType(bus, object.path());
  return job == "start" || job == "restart" || job == "try-restart" || job == "reload-or-start";
}

// Whether the unit left the inactive state (a start began) after its file was
// last written. The manager keeps the time of the last start across reloads, so a
// unit written again over one that ran before reads as not started until it is.
// Both times are the realtime clock's; a write's time is never later than the
// start that follows it.
bool startedSinceWritten(sd_bus* bus, const UnitObject& object, const fs::path& file) {
  const sdbus::BusReply reply =
      sdbus::getProperty(bus, {systemd::kDestination, object.path().c_str(), kUnitInterface},
                         "InactiveExitTimestamp", "t");
  uint64_t startedMicroseconds = 0;
  if (!reply || sd_bus_message_read(reply.message.get(), "t", &startedMicroseconds) < 0 ||
      startedMicroseconds == 0) {
    return false;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const uint64_t writtenMicroseconds = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000u +
                                       static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000u;
  return startedMicroseconds >= writtenMicroseconds;
}

// Whether the agent should be running once registered: launchd starts a job at
// load when it asks so or is to be kept alive.
bool runsWhenLoaded(const AgentDefinition& definition) {
  return definition.runAtLoad || definition.keepAlive;
}

enum class Owner { ours, nobody, someoneElse };

// Who wrote the unit of that name that the manager would use: our file in our
// folder (marked), nobody, or someone else (an unmarked file in our folder, or a
// file elsewhere in the manager's search path that wins over ours).
Owner ownerOf(const fs::path& file, const std::string& label, std::string_view ownerKey,
              sd_bus* bus, const std::string& unit) {
  Owner owner = Owner::nobody;
  auto text = FileSystem::real().readFile(file);
  if (text) {
    owner = systemdUnitIsOurs(*text, label, ownerKey) ? Owner::ours : Owner::someoneElse;
  } else if (!isFileNotFound(text.error())) {
    owner = Owner::someoneElse;  // a file we cannot read is not one we wrote
  }
  if (owner == Owner::someoneElse || bus == nullptr) return owner;
  const UnitObject object(bus, unit);
  const std::string loadState = object.property("LoadState");
  const std::string fragment = object.property("FragmentPath");
  if (loadState != "not-found" && loadState != "masked" && !fragment.empty() &&
      !samePath(fragment, file)) {
    return Owner::someoneElse;
  }
  return owner;
}

// Queues a start or stop job and waits for it to finish. `missingIsDone` accepts
// a unit the manager does not know (nothing to stop).
Result<void> runJob(sd_bus* bus, const char* method, const std::string& unit, bool missingIsDone) {
  auto watcher = systemd::JobWatcher::create(bus);
  if (!watcher) return fail(watcher.error());
  const sdbus::BusReply reply =
      sdbus::callMethod(bus, systemd::kManager, method, "ss", unit.c_str(), "replace");
  if (!reply) {
    if (missingIsDone && reply.error.has(systemd::kNoSuchUnitError)) return {};
    return fail(systemd::managerError(method, reply));
  }
  const char* job = nullptr;
  if (const int m = sd_bus_message_read(reply.message.get(), "o", &job); m < 0)
    return fail(posixError(-m, method));
  auto result = (*watcher)->wait(job, kJobBound);
  if (!result) return fail(result.error());
  if (*result == kJobDone) return {};
  std::string description = std::string(method) + " " + unit + ": the job ended with " + *result;
  // Type=exec fails the start when the program cannot be executed; say so.
  if (const UnitObject object(bus, unit); !object.path().empty()) {
    int32_t status = 0;
    const sdbus::BusReply statusReply =
        sdbus::getProperty(bus, {systemd::kDestination, object.path().c_str(), kServiceInterface},
                           "ExecMainStatus", "i");
    if (statusReply) {
      if (sd_bus_message_read(statusReply.message.get(), "i", &status) >= 0 &&
          status == kExecFailedStatus) {
        return fail(posixError(ENOEXEC, description + ": the program could not be executed"));
      }
    }
  }
  return fail(posixError(EIO, description));
}

// Stops, disables and removes the unit; every step runs even after a failure,
// and the first failure is returned.
Result<void> removeUnit(sd_bus* bus, const std::string& unit, const fs::path& file) {
  std::optional<Error> first;
  const auto note = [&](Result<void> r) {
    if (!r && !first) first = r.error();
  };
  note(runJob(bus, "StopUnit", unit, true));
  note(changeUnitFiles(bus, "DisableUnitFiles", unit, false));
  if (auto r = FileSystem::real().removeItem(file); !r && !isFileNotFound(r.error())) note(r);
  note(reload(bus));
  // A failed unit stays listed until its failure is reset; nothing is left of it.
  (void)callManager(bus, "ResetFailedUnit", "s", unit.c_str());
  if (first) return fail(*first);
  return {};
}

Result<void> unregisterNow(const SystemdLocations& where, const std::string& plistName) {
  auto definition = readAgentDefinition(where.contentsDirectory, plistName);
  if (!definition) return fail(definition.error());
  const std::string unit = systemdUnitName(definition->label);
  const fs::path file = where.unitDirectory / unit;
  auto bus = systemd::connectUserManager(where.runtimeDirectory);
  if (!bus) return fail(bus.error());
  switch (ownerOf(file, definition->label, where.product.unitOwnerKey, bus->get(), unit)) {
    case Owner::someoneElse:  // no registration of ours to remove
      return {};
    case Owner::nobody:  // no file to disable; an agent may still run from one removed
      return runJob(bus->get(), "StopUnit", unit, true);
    case Owner::ours:
      break;
  }
  return removeUnit(bus->get(), unit, file);
}

class SystemdAgentServiceImpl final : public SystemdAgentService {
 public:
  SystemdAgentServiceImpl(SystemdLocations where, std::string plistName)
      : where_(std::move(where)), plistName_(std::move(plistName)) {}

  long status() override {
    begin();
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return LoginItemStatus::notFound;
    sd_bus* bus = connection();
    if (bus == nullptr) return LoginItemStatus::notRegistered;
    const std::string unit = systemdUnitName(definition->label);
    const std::string state = unitFileState(bus, unit);
    if (state == "masked" || state == "masked-runtime") return LoginItemStatus::requiresApproval;
    if (state != "enabled" && state != "enabled-runtime") return LoginItemStatus::notRegistered;
    const fs::path file = where_.unitDirectory / unit;
    if (ownerOf(file, definition->label, where_.product.unitOwnerKey, nullptr, unit) != Owner::ours)
      return LoginItemStatus::notRegistered;
    const UnitObject object(bus, unit);
    if (!samePath(object.property("FragmentPath"), file)) return LoginItemStatus::notRegistered;
    // The product's agent, from this bundle or from another copy of it that is
    // still there (an earlier build installed elsewhere): re-registered from here.
    if (!startsProductAgent(firstExecProgram(bus, object.path()), *definition,
                            where_.contentsDirectory, plistName_)) {
      return LoginItemStatus::notRegistered;
    }
    if (!runsWhenLoaded(*definition) || isRunning(bus, object)) return LoginItemStatus::enabled;
    // Stopped by the user, or ended by itself: still registered, and started again
    // at the next login. Only a start that failed, or no start since the unit was
    // written (a pass killed between enabling and starting), is no registration.
    if (object.property("ActiveState") == "failed") return LoginItemStatus::notRegistered;
    if (!startedSinceWritten(bus, object, file)) return LoginItemStatus::notRegistered;
    return LoginItemStatus::enabled;
  }

  Result<void> registerAndReturnError() override {
    begin();
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return fail(definition.error());
    auto text = systemdUnitText(*definition, where_.product.unitOwnerKey);
    if (!text) return fail(text.error());
    const std::string unit = systemdUnitName(definition->label);
    if (where_.unitDirectory.empty())
      return fail(posixError(ENOENT, "no home directory for the systemd unit folder"));
    const fs::path file = where_.unitDirectory / unit;
    // A connection of its own: subscribing fills a connection with the manager's
    // signals, which the status connection would never read.
    auto connected = systemd::connectUserManager(where_.runtimeDirectory);
    if (!connected) return fail(connected.error());
    sd_bus* bus = connected->get();
    if (ownerOf(file, definition->label, where_.product.unitOwnerKey, bus, unit) ==
        Owner::someoneElse) {
      return fail(posixError(EEXIST, "a unit " + unit + " that the " + where_.product.appName +
                                         " setup did not write exists; it is left as it is"));
    }
    auto& files = FileSystem::real();
    if (auto r = files.createDirectories(where_.unitDirectory, kUnitDirectoryMode); !r) return r;
    if (auto r = files.writeFileAtomically(file, *text); !r) return r;

    auto steps = [&]() -> Result<void> {
      if (auto r = reload(bus); !r) return r;
      const std::string loadState = UnitObject(bus, unit).property("LoadState");
      if (loadState == "bad-setting" || loadState == "error") {
        return fail(posixError(
            EINVAL, "the user manager refused the unit " + file.string() + " (" + loadState + ")"));
      }
      if (auto r = changeUnitFiles(bus, "EnableUnitFiles", unit, true); !r) return r;
      // Enabling links the unit into default.target's wants; a reload makes the
      // target want it now, so that the manager keeps a stopped agent loaded, and
      // with it the time of its last start, which status reads.
      if (auto r = reload(bus); !r) return r;
      if (!runsWhenLoaded(*definition)) return {};
      // A unit that hit its start limit refuses to start until that is reset.
      (void)callManager(bus, "ResetFailedUnit", "s", unit.c_str());
      // A restart, so that an agent still running from an earlier registration
      // (a bundle since moved) gives way to this one.
      return runJob(bus, "RestartUnit", unit, false);
    };
    auto registered = steps();
    if (!registered) (void)removeUnit(bus, unit, file);
    return registered;
  }

  void unregisterWithCompletionHandler(UnregisterCompletion completion) override {
    begin();
    asio::post(sharedWorkerPool(),
               [where = where_, plistName = plistName_, completion = std::move(completion)] {
                 std::optional<Error> outcome;
                 try {
                   if (auto r = unregisterNow(where, plistName); !r) outcome = r.error();
                 } catch (const std::exception& e) {
                   outcome = errorFromException(e);
                 }
                 completion(std::move(outcome));
               });
  }

  bool managerAnswers() override {
    if (!answers_) {
      answers_ = false;
      if (sd_bus* bus = connection()) {
        // On the manager's own socket a connection is its answer; on the user
        // bus the manager must be asked whether it is there.
        if (sd_bus_is_bus_client(bus) == 0) {
          answers_ = true;
          return true;
        }
        answers_ = static_cast<bool>(sdbus::callMethod(
            bus, {systemd::kDestination, systemd::kObjectPath, "org.freedesktop.DBus.Peer"}, "Ping",
            ""));
      }
    }
    return *answers_;
  }

  bool unitInstalled() override {
    begin();
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return false;
    const std::string unit = systemdUnitName(definition->label);
    return ownerOf(where_.unitDirectory / unit, definition->label, where_.product.unitOwnerKey,
                   nullptr, unit) == Owner::ours;
  }

  // The unmask command for the current mask, runtime or persistent.
  std::string unmaskCommand() override {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    const std::string unit = definition ? systemdUnitName(definition->label)
                                        : systemdUnitName(fs::path(plistName_).stem().string());
    sd_bus* bus = connection();
    const bool runtime = bus != nullptr && unitFileState(bus, unit) == "masked-runtime";
    return std::string("systemctl --user unmask ") + (runtime ? "--runtime " : "") + unit;
  }

 private:
  // What the start of a pass does once: a write of the unit that was killed
  // leaves its temporary file behind.
  void begin() {
    if (begun_) return;
    begun_ = true;
    if (where_.unitDirectory.empty()) return;
    // The file system's own sweep, which leaves alone what a living writer (a
    // pass running beside this one) still holds locked.
    if (auto definition = readAgentDefinition(where_.contentsDirectory, plistName_)) {
      FileSystem::real().removeStaleTemporaryFiles(where_.unitDirectory /
                                                   systemdUnitName(definition->label));
    }
  }

  sd_bus* connection() {
    if (bus_ && sd_bus_is_open(bus_.get()) > 0) return bus_.get();
    auto bus = systemd::connectUserManager(where_.runtimeDirectory);
    bus_ = bus ? std::move(*bus) : nullptr;
    return bus_.get();
  }

  SystemdLocations where_;
  std::string plistName_;
  sdbus::BusPtr bus_;
  std::optional<bool> answers_;
  bool begun_ = false;
};

class SystemdLoginItemsImpl final : public SystemdLoginItems {
 public:
  explicit SystemdLoginItemsImpl(SystemdLocations where) : where_(std::move(where)) {}

  std::shared_ptr<SystemdAgentService> systemdAgentService(std::string plistName) override {
    plistName_ = plistName;
    return std::make_shared<SystemdAgentServiceImpl>(where_, std::move(plistName));
  }

  std::shared_ptr<LoginItemService> agentServiceWithPlistName(std::string plistName) override {
    return systemdAgentService(std::move(plistName));
  }

  LoginItemsSettingsPlace settingsPlace() override { return systemdSettingsPlace(); }

  // No desktop's settings can lift a systemd mask: the app shows the command.
  SettingsFallback openSystemSettingsLoginItems() override {
    return plistName_.empty() ? std::string("systemctl --user unmask")
                              : SystemdAgentServiceImpl(where_, plistName_).unmaskCommand();
  }

 private:
  SystemdLocations where_;
  std::string plistName_;  // of the last service asked for, whose mask the user lifts
};

}  // namespace

fs::path systemdUnitDirectory(const fs::path& dataHome) { return dataHome / "systemd" / "user"; }

std::unique_ptr<SystemdLoginItems> makeSystemdLoginItems(SystemdLocations locations) {
  return std::make_unique<SystemdLoginItemsImpl>(std::move(locations));
}

}  // namespace platform

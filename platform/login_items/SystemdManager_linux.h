#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dbus/SdBus_linux.h"
#include "platform/foundation/Result.h"

// The systemd user manager over sd-bus: its names, the connection to it, how its
// failures read, and the wait for its jobs.
namespace platform::systemd {

inline constexpr const char* kDestination = "org.freedesktop.systemd1";
inline constexpr const char* kObjectPath = "/org/freedesktop/systemd1";
inline constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
inline constexpr const char* kUnitMaskedError = "org.freedesktop.systemd1.UnitMasked";
inline constexpr const char* kNoSuchUnitError = "org.freedesktop.systemd1.NoSuchUnit";
inline constexpr sdbus::BusObject kManager{kDestination, kObjectPath, kManagerInterface};

// A connection to the user manager: its private socket in `runtimeDirectory` (what
// systemctl --user uses; no bus daemon needed), else the user bus there. With an
// empty `runtimeDirectory`, sd-bus's own default user bus. Fails with the errno of
// the last attempt.
Result<sdbus::BusPtr> connectUserManager(const std::filesystem::path& runtimeDirectory);

// The failure of `call` as an Error: refusals that only the user can lift (a masked
// unit, access denied) are code 1 in SMAppServiceErrorDomain; everything else keeps
// its errno in NSPOSIXErrorDomain.
Error managerError(std::string_view call, const sdbus::BusReply& reply);

// Waits for the JobRemoved signals of a manager connection that has subscribed.
class JobWatcher final {
 public:
  // Installs the match before any job is queued, so that no removal is missed.
  static Result<std::unique_ptr<JobWatcher>> create(sd_bus* bus);
  JobWatcher(const JobWatcher&) = delete;
  JobWatcher& operator=(const JobWatcher&) = delete;

  // Waits up to `bound` for `jobPath` to be removed and gives its result text
  // ("done", "failed", ...). ETIMEDOUT when the bound passes first.
  Result<std::string> wait(const std::string& jobPath, std::chrono::milliseconds bound);

 private:
  explicit JobWatcher(sd_bus* bus) : bus_(bus) {}
  static int onJobRemoved(sd_bus_message* message, void* self, sd_bus_error* error);

  sd_bus* bus_;
  sdbus::SlotPtr slot_;
  std::vector<std::pair<std::string, std::string>> removed_;
};

}  // namespace platform::systemd

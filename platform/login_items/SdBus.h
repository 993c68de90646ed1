#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"

namespace platform::sdbus {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// An sd_bus_error that frees itself.
class BusError final {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  const sd_bus_error* get() const { return &error_; }
  bool isSet() const { return sd_bus_error_is_set(&error_) != 0; }
  bool has(const char* name) const { return sd_bus_error_has_name(&error_, name) != 0; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The systemd manager's names.
inline constexpr const char* kDestination = "org.freedesktop.systemd1";
inline constexpr const char* kObjectPath = "/org/freedesktop/systemd1";
inline constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
inline constexpr const char* kUnitMaskedError = "org.freedesktop.systemd1.UnitMasked";
inline constexpr const char* kNoSuchUnitError = "org.freedesktop.systemd1.NoSuchUnit";

// A connection to the user manager: its private socket in `runtimeDirectory` (what
// systemctl --user uses; no bus daemon needed), else the user bus there. With an
// empty `runtimeDirectory`, sd-bus's own default user bus. Fails with the errno of
// the last attempt.
Result<BusPtr> connectUserManager(const std::filesystem::path& runtimeDirectory);

// The failure of `call` as an Error: refusals that only the user can lift (a masked
// unit, access denied) are code 1 in SMAppServiceErrorDomain; everything else keeps
// its errno in NSPOSIXErrorDomain.
Error managerError(std::string_view call, int result, const BusError& error);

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
  SlotPtr slot_;
  std::vector<std::pair<std::string, std::string>> removed_;
};

}  // namespace platform::sdbus

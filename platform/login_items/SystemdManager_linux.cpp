/*
 * Connects to the systemd user manager, turns its failed replies into Errors and reports how
 * queued jobs ended. A JobWatcher has to exist on the connection before a job is queued there. Its
 * wait() then pumps the bus, sd_bus_process calls onJobRemoved from inside that loop, and the
 * callback stores the path and result in removed_, where wait() looks them up. The watcher only
 * borrows the connection, which must outlive it.
 */
#include "platform/login_items/SystemdManager_linux.h"

#include <cerrno>

#include "platform/login_items/LoginItemService.h"

namespace platform::systemd {
namespace fs = std::filesystem;
using sdbus::BusReply;
using sdbus::callMethod;

namespace {

constexpr std::string_view kPrivateSocket = "systemd/private";
constexpr std::string_view kUserBusSocket = "bus";
constexpr const char* kAccessDeniedError = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kAuthorizationError =
    "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";

}  // namespace

Result<sdbus::BusPtr> connectUserManager(const fs::path& runtimeDirectory) {
  if (runtimeDirectory.empty()) {
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_user(&raw);
    if (r < 0) return fail(posixError(-r, "connecting to the user bus"));
    return sdbus::BusPtr(raw);
  }
  // A failure of the private socket, whatever its errno, leads to the bus socket, and the first
  // error is dropped.
  auto direct = sdbus::connect(runtimeDirectory / kPrivateSocket, sdbus::Peer::direct);
  if (direct) return direct;
  return sdbus::connect(runtimeDirectory / kUserBusSocket, sdbus::Peer::bus);
}

Error managerError(std::string_view call, const BusReply& reply) {
  std::string description(call);
  if (reply.error.isSet()) description += ": " + reply.describe();
  const int errnoValue = reply.errnoValue();
  // EPERM is 1 on Linux, which gives the code 1 that the header promises; the reply's own errno
  // survives only in the branch below.
  if (reply.error.has(kUnitMaskedError) || reply.error.has(kAccessDeniedError) ||
      reply.error.has(kAuthorizationError) || errnoValue == ERFKILL) {
    return Error{std::string(kSMAppServiceErrorDomain), EPERM, std::move(description)};
  }
  return posixError(errnoValue, description);
}

Result<std::unique_ptr<JobWatcher>> JobWatcher::create(sd_bus* bus) {
  std::unique_ptr<JobWatcher> watcher(new JobWatcher(bus));
  sd_bus_slot* slot = nullptr;
  // A peer connection to the manager's private socket carries no sender names.
  const int client = sd_bus_is_bus_client(bus);
  if (client < 0) return fail(posixError(-client, "watching JobRemoved"));
  // The match keeps the watcher's address as its user data, so the object must not move: it lives
  // on the heap and cannot be copied.
  const int r = sd_bus_match_signal(bus, &slot, client > 0 ? kDestination : nullptr, kObjectPath,
                                    kManagerInterface, "JobRemoved", &JobWatcher::onJobRemoved,
                                    watcher.get());
  if (r < 0) return fail(posixError(-r, "watching JobRemoved"));
  watcher->slot_.reset(slot);
  const BusReply subscribed = callMethod(bus, kManager, "Subscribe", "");
  // Already subscribed is as good as subscribed.
  if (!subscribed && !subscribed.error.has("org.freedesktop.systemd1.AlreadySubscribed")) {
    return fail(managerError("Subscribe", subscribed));
  }
  return watcher;
}

int JobWatcher::onJobRemoved(sd_bus_message* message, void* self, sd_bus_error*) {
  uint32_t id = 0;
  const char* path = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  // The strings belong to the message, so emplace_back copies them. Returning 0 below lets other
  // handlers see the signal too.
  if (sd_bus_message_read(message, "uoss", &id, &path, &unit, &result) >= 0) {
    static_cast<JobWatcher*>(self)->removed_.emplace_back(path, result);
  }
  return 0;
}

Result<std::string> JobWatcher::wait(const std::string& jobPath, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Searched before the bus is read, so a job that ended before this call is answered at once.
    // Entries stay, so asking twice works.
    for (const auto& [path, result] : removed_) {
      if (path == jobPath) return result;
    }
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return fail(posixError(-r, "waiting for job " + jobPath));
    if (r > 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(posixError(ETIMEDOUT, "waiting for job " + jobPath));
    // sd_bus_wait takes a relative time in microseconds: 2 s left becomes 2000000.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    const int w = sd_bus_wait(bus_, static_cast<uint64_t>(left.count()));
    if (w < 0) return fail(posixError(-w, "waiting for job " + jobPath));
  }
}

}  // namespace platform::systemd

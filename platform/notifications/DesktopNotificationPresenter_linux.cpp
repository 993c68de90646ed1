#include "platform/notifications/DesktopNotificationPresenter_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dbus/SdBus_linux.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/notifications/AttachmentStore.h"
#include "platform/notifications/PortalIcon_linux.h"
#include "platform/types/UTType.h"
#include "platform/url/URL.h"

namespace platform {

namespace fs = std::filesystem;
using namespace desktop_notifications;

namespace {

constexpr std::string_view kPlugInsFolder = "PlugIns";
constexpr std::string_view kContentsFolder = "Contents";
constexpr std::string_view kInfoPlistName = "Info.plist";
constexpr std::string_view kBundleNameKey = "CFBundleName";
constexpr std::string_view kBundleIdentifierKey = "CFBundleIdentifier";

// The freedesktop notification server.
constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
constexpr sdbus::BusObject kServer{kServerName, kServerPath, kServerInterface};
// The desktop portal, for sandboxed applications.
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalNotificationInterface = "org.freedesktop.portal.Notification";

// The server that announces body-images and shows no image from the image-path
// hint, only from app_icon (lxqt-notificationd 1.2, measured under Xvfb).
constexpr std::string_view kImagePathIgnoringServer = "lxqt-notificationd";

// The sound theme's name for the sound of an arriving message.
constexpr std::string_view kDefaultSoundName = "default";
constexpr std::string_view kNewMessageSound = "message-new-instant";

// The categories the freedesktop notification standard defines; a server knows no others.
constexpr std::array<std::string_view, 24> kFreedesktopCategories = {
    "call",
    "call.ended",
    "call.incoming",
    "call.unanswered",
    "device",
    "device.added",
    "device.error",
    "device.removed",
    "email",
    "email.arrived",
    "email.bounced",
    "im",
    "im.error",
    "im.received",
    "network",
    "network.connected",
    "network.disconnected",
    "network.error",
    "presence",
    "presence.offline",
    "presence.online",
    "transfer",
    "transfer.complete",
    "transfer.error",
};

std::string joinedText(const std::string& subtitle, const std::string& body) {
  if (subtitle.empty()) return body;
  if (body.empty()) return subtitle;
  return subtitle + "\n" + body;
}

// A notification without a title shows the application's name, as the platform does.
std::string summaryOf(const DeliveredNotification& n, const DesktopApplication& application) {
  return n.title.empty() ? application.name : n.title;
}

std::optional<fs::path> firstImageFile(const DeliveredNotification& notification) {
  for (const auto& attachment : notification.attachments) {
    const auto type = UTType::typeWithIdentifier(attachment.type);
    if (type && type->conformsTo(UTType::image())) return attachment.file;
  }
  return std::nullopt;
}

// Where sd_bus_open_user would connect, found here so that the connection can be
// given its time-out before it starts.
std::string sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  return sdbus::unixSocketAddress(fs::path(runtime) / "bus");
}

void complainOnStandardError(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
}

using Clock = std::chrono::steady_clock;

// Closed without a flush: sd_bus_flush first waits for the connection to be up,
// which during authentication means sd-bus's own limit of 90 s.
struct ConnectionCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using ConnectionPtr = std::unique_ptr<sd_bus, ConnectionCloser>;

constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr sdbus::BusObject kBus{kBusDriver, "/org/freedesktop/DBus", "org.freedesktop.DBus"};
// The bus driver's word on who owns the server's name; only it can send as kBusDriver.
constexpr const char* kOwnerChangedMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.Notifications'";

std::string milliseconds(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + " ms";
}

class DesktopNotificationPresenter final : public NotificationPresenter {
 public:
  DesktopNotificationPresenter(Result<DesktopApplication> application,
                               DesktopNotificationOptions options)
      : application_(std::move(application)), options_(std::move(options)) {
    if (!options_.complain) options_.complain = complainOnStandardError;
  }

  ~DesktopNotificationPresenter() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      exitDeadline_ = Clock::now() + options_.drainTimeout;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void present(DeliveredNotification notification) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(notification));
    ++presented_;
    if (!thread_.joinable()) {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      thread_ = std::thread([this] { run(); });
    }
    wake();
  }

 private:
  // How a wait on the bus ended.
  enum class Wait { done, busFailed, timedOut, exitDeadlinePassed };

  void wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  std::optional<Clock::time_point> exitDeadline() {
    std::lock_guard lock(mutex_);
    return exitDeadline_;
  }

  // The bus thread: shows what is queued, one at a time so that the exit deadline
  // can stop between any two, handles the server's signals, and waits for either.
  // Everything below runs on it alone.
  void run() {
    for (;;) {
      std::optional<DeliveredNotification> next;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          next = std::move(queue_.front());
          queue_.pop_front();
        }
        stop = stopping_;
      }
      if (next) {
        show(*next);
        continue;
      }
      processSignals();
      // Once stopping, nothing more is queued: what is still open keeps its files.
      if (stop) return;
      // As in processSignals: a bus without a descriptor has gone away.
      if (bus_ && sd_bus_get_fd(bus_.get()) < 0) dropConnection();
      pollBus(Clock::time_point::max());
    }
  }

  // Waits until the bus has something to read or write, its own timer is due, the
  // destructor wakes the thread, or `until` passes.
  void pollBus(Clock::time_point until) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    std::uint64_t wakeAt = UINT64_MAX;  // µs of CLOCK_MONOTONIC, steady_clock's own
    if (until != Clock::time_point::max()) {
      wakeAt = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(until.time_since_epoch()).count());
    }
    if (bus_) {
      fds[1].fd = sd_bus_get_fd(bus_.get());
      const int events = sd_bus_get_events(bus_.get());
      fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
      std::uint64_t busTimer = 0;
      if (sd_bus_get_timeout(bus_.get(), &busTimer) > 0) wakeAt = std::min(wakeAt, busTimer);
    }
    int timeout = -1;
    if (wakeAt != UINT64_MAX) {
      const auto now = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
              .count());
      timeout = wakeAt > now ? static_cast<int>(std::min<std::uint64_t>(
                                   (wakeAt - now + 999) / 1000, std::numeric_limits<int>::max()))
                             : 0;
    }
    if (::poll(fds, bus_ ? 2 : 1, timeout) < 0 && errno != EINTR) return;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
  }

  void processSignals() {
    if (!bus_) return;
    int r = 0;
    while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
    }
    // The bus went away: the files of open notifications stay for the store.
    if (r < 0) dropConnection();
  }

  // Runs the connection until `done`, `deadline`, or once the destructor has
  // asked, the exit deadline; `error` gets sd-bus's errno when the bus fails.
  Wait drive(const std::function<bool()>& done, Clock::time_point deadline, int& error) {
    for (;;) {
      int r = 0;
      while (!done() && (r = sd_bus_process(bus_.get(), nullptr)) > 0) {
      }
      if (done()) return Wait::done;
      if (r < 0) {
        error = r;
        return Wait::busFailed;
      }
      const auto now = Clock::now();
      const auto exit = exitDeadline();
      if (exit && now >= *exit) return Wait::exitDeadlinePassed;
      if (now >= deadline) return Wait::timedOut;
      pollBus(exit ? std::min(deadline, *exit) : deadline);
    }
  }

  // One method call, answered within the call time-out (and the exit deadline);
  // the bus's signals are handled while it waits.
  struct Answer {
    Wait wait = Wait::done;
    sdbus::BusReply reply;
  };
  Answer call(sd_bus_message* message) {
    struct Pending {
      bool done = false;
      sdbus::MessagePtr message;
    } pending;
    static constexpr sd_bus_message_handler_t onReply = [](sd_bus_message* m, void* userdata,
                                                           sd_bus_error*) {
      auto* p = static_cast<Pending*>(userdata);
      p->done = true;
      p->message.reset(sd_bus_message_ref(m));
      return 0;
    };
    Answer answer;
    sd_bus_slot* raw = nullptr;
    // The deadline is drive's; sd-bus's own timer, later, would answer NoReply.
    answer.reply.result =
        sd_bus_call_async(bus_.get(), &raw, message, onReply, &pending, 2 * timeoutUsec());
    // Declared after `pending`, so gone first: a late reply finds no callback.
    const sdbus::SlotPtr slot(raw);
    if (answer.reply.result < 0) return answer;
    int error = 0;
    answer.wait = drive([&] { return pending.done; }, Clock::now() + options_.callTimeout, error);
    switch (answer.wait) {
      case Wait::done:
        if (sd_bus_message_is_method_error(pending.message.get(), nullptr) > 0) {
          sd_bus_error_copy(answer.reply.error.get(),
                            sd_bus_message_get_error(pending.message.get()));
          const int errnoValue = sd_bus_message_get_errno(pending.message.get());
          answer.reply.result = errnoValue > 0 ? -errnoValue : -EIO;
        } else {
          answer.reply.message = std::move(pending.message);
        }
        break;
      case Wait::busFailed:
        answer.reply.result = error;
        break;
      case Wait::timedOut:
        sd_bus_error_set(answer.reply.error.get(), SD_BUS_ERROR_TIMEOUT,
                         ("no answer within " + milliseconds(options_.callTimeout)).c_str());
        answer.reply.result = -ETIMEDOUT;
        break;
      case Wait::exitDeadlinePassed:
        answer.reply.result = -ETIMEDOUT;
        break;
    }
    return answer;
  }

  sdbus::MessagePtr newCall(const sdbus::BusObject& object, const char* method, int& r) {
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_call(bus_.get(), &raw, object.destination, object.path,
                                       object.interface, method);
    return sdbus::MessagePtr(raw);
  }

  void dropConnection() {
    closedSlot_.reset();
    ownerSlot_.reset();
    bus_.reset();
    owner_.clear();
  }

  // Says once why notifications are not shown; from then on none is tried.
  void giveUp(const std::string& why) {
    if (disabled_) return;
    disabled_ = true;
    options_.complain("notifications are delivered but not shown on the desktop: " + why);
    dropConnection();
  }

  // The exit deadline passed while `waitedFor` had not answered: the notification
  // being shown and those still queued are dropped, with one line.
  void dropAtExit(const std::string& waitedFor) {
    if (disabled_) return;
    disabled_ = true;
    std::size_t dropped = 1;
    std::size_t presented = 0;
    {
      std::lock_guard lock(mutex_);
      dropped += queue_.size();
      queue_.clear();
      presented = presented_;
    }
    options_.complain("notifications are delivered but " + std::to_string(dropped) + " of " +
                      std::to_string(presented) + " were not shown on the desktop: " + waitedFor +
                      " did not answer within " + milliseconds(options_.drainTimeout) + " at exit");
    dropConnection();
  }

  void show(const DeliveredNotification& notification) {
    if (disabled_) return;
    if (!connected_ && !connect()) return;
    if (portal_) {
      addPortalNotification(notification);
    } else {
      notify(notification);
    }
  }

  bool connect() {
    connected_ = true;
    if (!application_) {
      giveUp(application_.error().description);
      return false;
    }
    const std::string address =
        options_.busAddress.empty() ? sessionBusAddress() : options_.busAddress;
    if (address.empty()) {
      giveUp("no session bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)");
      return false;
    }
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    bus_.reset(raw);
    if (r >= 0) r = sd_bus_set_address(bus_.get(), address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_.get(), 1);
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus_.get(), timeoutUsec());
    // sd_bus_start only begins: connecting, authenticating and the bus's Hello go
    // on in drive, bounded as a call is (sd-bus would allow authentication 90 s).
    if (r >= 0) r = sd_bus_start(bus_.get());
    Wait wait = Wait::busFailed;
    if (r >= 0) {
      wait = drive([this] { return sd_bus_is_ready(bus_.get()) > 0; },
                   Clock::now() + options_.callTimeout, r);
    }
    switch (wait) {
      case Wait::done:
        break;
      case Wait::busFailed:
        giveUp("no session bus at " + address + " (" + std::strerror(-r) + ")");
        return false;
      case Wait::timedOut:
        giveUp("the session bus at " + address + " did not answer within " +
               milliseconds(options_.callTimeout));
        return false;
      case Wait::exitDeadlinePassed:
        dropAtExit("the session bus at " + address);
        return false;
    }

    std::error_code ignored;
    portal_ = fs::exists(options_.sandboxMarker, ignored);
    if (portal_) return true;
    return watchServer() && readCapabilities() && readIdentity() && readOwner();
  }

  std::uint64_t timeoutUsec() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(options_.callTimeout).count());
  }

  // Sends a message whose building ended with `built`: a failed build is the answer.
  Answer callBuilt(sd_bus_message* message, int built) {
    if (built < 0) {
      Answer answer;
      answer.reply.result = built;
      return answer;
    }
    return call(message);
  }

  // At the exit deadline drops what is left and says so.
  bool droppedAtExit(const Answer& answer, const char* waitedFor) {
    if (answer.wait != Wait::exitDeadlinePassed) return false;
    dropAtExit(waitedFor);
    return true;
  }

  // Fails the connection when a call did not succeed: gives up with `what` and the
  // reason, or at the exit deadline drops what is left.
  bool check(const Answer& answer, const std::string& what, const char* waitedFor) {
    if (droppedAtExit(answer, waitedFor)) return false;
    if (!answer.reply) {
      giveUp(what + " (" + answer.reply.describe() + ")");
      return false;
    }
    return true;
  }

  bool readCapabilities() {
    int r = 0;
    const sdbus::MessagePtr message = newCall(kServer, "GetCapabilities", r);
    Answer answer = callBuilt(message.get(), r);
    char** list = nullptr;
    if (answer.reply) {
      answer.reply.result = sd_bus_message_read_strv(answer.reply.message.get(), &list);
    }
    if (!check(answer, "no notification server answered", "the notification server")) {
      return false;
    }
    std::vector<std::string> names;
    for (char** item = list; item != nullptr && *item != nullptr; ++item) {
      names.emplace_back(*item);
      std::free(*item);
    }
    std::free(list);
    capabilities_ = ServerCapabilities::fromList(names);
    return true;
  }

  // A server that does not say who it is is judged by its capabilities alone.
  bool readIdentity() {
    int r = 0;
    const sdbus::MessagePtr message = newCall(kServer, "GetServerInformation", r);
    Answer answer = callBuilt(message.get(), r);
    if (droppedAtExit(answer, "the notification server")) return false;
    const char* name = nullptr;
    const char* vendor = nullptr;
    const char* version = nullptr;
    const char* specification = nullptr;
    if (answer.reply && sd_bus_message_read(answer.reply.message.get(), "ssss", &name, &vendor,
                                            &version, &specification) >= 0) {
      identity_ = {name, vendor, version};
    }
    return true;
  }

  // Both matches before the first Notify and before asking who owns the name, so
  // that no closing and no change of owner is missed: the bus handles a
  // connection's messages in order. Added without waiting: a bus that refuses
  // them only means that no closing is heard and every file stays for the store.
  bool watchServer() {
    static constexpr sd_bus_message_handler_t ignoreAddMatch = [](sd_bus_message*, void*,
                                                                  sd_bus_error*) { return 0; };
    sd_bus_slot* owner = nullptr;
    int r =
        sd_bus_add_match_async(bus_.get(), &owner, kOwnerChangedMatch,
                               &DesktopNotificationPresenter::onOwnerChanged, ignoreAddMatch, this);
    ownerSlot_.reset(owner);
    sd_bus_slot* closed = nullptr;
    if (r >= 0) {
      r = sd_bus_match_signal_async(bus_.get(), &closed, kServerName, kServerPath, kServerInterface,
                                    "NotificationClosed", &DesktopNotificationPresenter::onClosed,
                                    ignoreAddMatch, this);
    }
    closedSlot_.reset(closed);
    if (r < 0) {
      giveUp(std::string("cannot watch the notification server (") + std::strerror(-r) + ")");
      return false;
    }
    return true;
  }

  // The unique name of the server's connection. A match on the well-known name
  // cannot be checked by a client: any peer can send a signal of that name and
  // interface straight to this connection. Without an owner no closing counts.
  bool readOwner() {
    int r = 0;
    const sdbus::MessagePtr message = newCall(kBus, "GetNameOwner", r);
    if (r >= 0) r = sd_bus_message_append(message.get(), "s", kServerName);
    Answer answer = callBuilt(message.get(), r);
    if (droppedAtExit(answer, "the session bus")) return false;
    const char* owner = nullptr;
    if (answer.reply && sd_bus_message_read(answer.reply.message.get(), "s", &owner) >= 0) {
      setOwner(owner);
    }
    return true;
  }

  void setOwner(std::string owner) {
    owner_ = std::move(owner);
    // What another connection showed is no longer on screen, and the new owner's
    // ids are its own: those files are left to the store.
    std::erase_if(shown_, [&](const auto& entry) { return entry.second.server != owner_; });
  }

  static int onOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*) {
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr || std::string_view(sender) != kBusDriver) return 0;
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (std::string_view(name) != kServerName) return 0;
    static_cast<DesktopNotificationPresenter*>(self)->setOwner(newOwner);
    return 0;
  }

  static int onClosed(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& presenter = *static_cast<DesktopNotificationPresenter*>(self);
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr || presenter.owner_.empty() || presenter.owner_ != sender) return 0;
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
    if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
    const auto found = presenter.shown_.find(id);
    if (found == presenter.shown_.end() || found->second.server != sender) return 0;
    // The server no longer shows it and will not read its image again.
    for (const auto& file : found->second.files) {
      if (!discardAttachmentFile(file)) static_cast<void>(FileSystem::real().removeItem(file));
    }
    presenter.shown_.erase(found);
    return 0;
  }

  void notify(const DeliveredNotification& notification) {
    const NotifyCall notifyArguments =
        notifyCall(notification, *application_, capabilities_, identity_);
    int r = 0;
    const sdbus::MessagePtr message = newCall(kServer, "Notify", r);
    sd_bus_message* m = message.get();
    // No replaces_id: notifications of one thread are grouped on the platform, not
    // replaced, so each stays until the user has seen it.
    if (r >= 0) {
      r = sd_bus_message_append(m, "susss", notifyArguments.appName.c_str(), 0u,
                                notifyArguments.appIcon.c_str(), notifyArguments.summary.c_str(),
                                notifyArguments.body.c_str());
    }
    if (r >= 0) r = sd_bus_message_append_strv(m, nullptr);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, value] : notifyArguments.hints) {
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", key.c_str(), "s", value.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "i", -1);
    Answer answer = callBuilt(m, r);
    std::uint32_t id = 0;
    if (answer.reply)
      answer.reply.result = sd_bus_message_read(answer.reply.message.get(), "u", &id);
    if (!check(answer, "the notification server did not take it", "the notification server")) {
      return;
    }
    if (notification.attachments.empty()) return;
    // Kept with the connection that answered: only its closing counts.
    const char* server = sd_bus_message_get_sender(answer.reply.message.get());
    Shown& shown = shown_[id];
    shown.server = server != nullptr ? server : "";
    shown.files.clear();
    for (const auto& attachment : notification.attachments) shown.files.push_back(attachment.file);
  }

  // The portal takes the image as bytes: a path inside the sandbox means nothing
  // to the desktop outside it. The file stays for the store.
  void addPortalNotification(const DeliveredNotification& notification) {
    std::optional<std::string> image;
    if (auto file = firstImageFile(notification)) image = portalIconBytes(*file);
    const std::string title = summaryOf(notification, *application_);
    const std::string body = joinedText(notification.subtitle, notification.body);

    int r = 0;
    static constexpr sdbus::BusObject kPortal{kPortalName, kPortalPath,
                                              kPortalNotificationInterface};
    const sdbus::MessagePtr message = newCall(kPortal, "AddNotification", r);
    sd_bus_message* m = message.get();
    if (r >= 0) r = sd_bus_message_append(m, "s", notification.identifier.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "title", "s", title.c_str());
    if (r >= 0 && !body.empty()) r = sd_bus_message_append(m, "{sv}", "body", "s", body.c_str());
    if (image) {
      // A serialized GIcon: ("bytes", <ay>).
      if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", "icon");
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(sv)");
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", "bytes");
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', image->data(), image->size());
      for (int level = 0; level < 4 && r >= 0; ++level) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    Answer answer = callBuilt(m, r);
    check(answer, "the desktop portal did not take it", "the desktop portal");
  }

  // A notification the server showed with files: which connection showed it.
  struct Shown {
    std::string server;
    std::vector<fs::path> files;
  };

  const Result<DesktopApplication> application_;
  DesktopNotificationOptions options_;

  std::mutex mutex_;
  std::deque<DeliveredNotification> queue_;
  std::size_t presented_ = 0;
  bool stopping_ = false;
  std::optional<Clock::time_point> exitDeadline_;
  int wakeFd_ = -1;
  std::thread thread_;

  // The bus thread's own.
  bool connected_ = false;
  bool disabled_ = false;
  bool portal_ = false;
  ServerCapabilities capabilities_;
  ServerIdentity identity_;
  ConnectionPtr bus_;
  sdbus::SlotPtr ownerSlot_;
  sdbus::SlotPtr closedSlot_;
  std::string owner_;  // the unique name that owns kServerName, empty when none is known
  std::map<std::uint32_t, Shown> shown_;
};

}  // namespace

namespace desktop_notifications {

ServerCapabilities ServerCapabilities::fromList(const std::vector<std::string>& capabilities) {
  ServerCapabilities out;
  for (const auto& name : capabilities) {
    if (name == "body-markup") out.bodyMarkup = true;
    if (name == "icon-static" || name == "icon-multi" || name == "body-images" ||
        name.starts_with("image")) {
      out.showsImages = true;
    }
  }
  return out;
}

std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> freedesktopCategory(std::string_view categoryIdentifier) {
  for (const auto name : kFreedesktopCategories) {
    if (name == categoryIdentifier) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> soundName(const std::optional<std::string>& sound) {
  if (!sound || sound->empty()) return std::nullopt;
  if (*sound == kDefaultSoundName) return std::string(kNewMessageSound);
  return *sound;
}

ArtworkPlace artworkPlace(const ServerCapabilities& capabilities, const ServerIdentity& identity) {
  if (identity.name == kImagePathIgnoringServer) return ArtworkPlace::appIcon;
  return capabilities.showsImages ? ArtworkPlace::imagePathHint : ArtworkPlace::appIcon;
}

NotifyCall notifyCall(const DeliveredNotification& notification,
                      const DesktopApplication& application, const ServerCapabilities& capabilities,
                      const ServerIdentity& identity) {
  NotifyCall call;
  call.appName = application.name;
  std::optional<std::string> image;
  if (const auto file = firstImageFile(notification)) {
    image = URL::fileURLWithPath(*file).absoluteString();
  }
  const ArtworkPlace place = artworkPlace(capabilities, identity);
  if (image && place == ArtworkPlace::appIcon) call.appIcon = *image;
  // The summary is plain text for every server; only the body is read as markup.
  call.summary = summaryOf(notification, application);
  const std::string body = joinedText(notification.subtitle, notification.body);
  call.body = capabilities.bodyMarkup ? escapeMarkup(body) : body;
  if (!application.desktopEntry.empty()) {
    call.hints.emplace_back("desktop-entry", application.desktopEntry);
  }
  if (image && place == ArtworkPlace::imagePathHint) {
    call.hints.emplace_back("image-path", std::move(*image));
  }
  if (auto sound = soundName(notification.sound)) {
    call.hints.emplace_back("sound-name", std::move(*sound));
  }
  if (auto category = freedesktopCategory(notification.categoryIdentifier)) {
    call.hints.emplace_back("category", std::move(*category));
  }
  return call;
}

}  // namespace desktop_notifications

Result<DesktopApplication> containingApplication(const fs::path& extensionContents) {
  // <app>/Contents/PlugIns/<name>.appex/Contents
  const fs::path appex = extensionContents.parent_path();
  const fs::path plugIns = appex.parent_path();
  const fs::path appContents = plugIns.parent_path();
  if (extensionContents.filename() != kContentsFolder || plugIns.filename() != kPlugInsFolder ||
      appContents.filename() != kContentsFolder) {
    return fail(posixError(
        ENOENT, extensionContents.string() + " is not inside an application's PlugIns folder"));
  }
  const fs::path infoPlist = appContents / kInfoPlistName;
  const auto info = BundleInfo::fromInfoPlist(infoPlist);
  const InfoEntry name = info->objectForInfoDictionaryKey(kBundleNameKey);
  const InfoEntry identifier = info->objectForInfoDictionaryKey(kBundleIdentifierKey);
  if (name.kind != InfoEntry::Kind::text || name.text.empty() ||
      identifier.kind != InfoEntry::Kind::text || identifier.text.empty()) {
    return fail(
        posixError(EINVAL, infoPlist.string() + " names no CFBundleName and CFBundleIdentifier"));
  }
  return DesktopApplication{name.text, identifier.text};
}

std::unique_ptr<NotificationPresenter> makeDesktopNotificationPresenter(
    DesktopApplication application, DesktopNotificationOptions options) {
  return std::make_unique<DesktopNotificationPresenter>(std::move(application), std::move(options));
}

std::unique_ptr<NotificationPresenter> NotificationPresenter::forMainBundle() {
  return makeDesktopNotificationPresenterForMainBundle();
}

std::unique_ptr<NotificationPresenter> makeDesktopNotificationPresenterForMainBundle() {
  auto contents = mainBundleContentsDirectory();
  Result<DesktopApplication> application = contents
                                               ? containingApplication(*contents)
                                               : Result<DesktopApplication>(fail(contents.error()));
  return std::make_unique<DesktopNotificationPresenter>(std::move(application),
                                                        DesktopNotificationOptions{});
}

}  // namespace platform

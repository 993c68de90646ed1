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
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/login_items/SdBus_linux.h"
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
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void present(DeliveredNotification notification) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(notification));
    if (!thread_.joinable()) {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      thread_ = std::thread([this] { run(); });
    }
    wake();
  }

 private:
  void wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  // The bus thread: shows what is queued, handles the server's signals, and waits
  // for either. Everything below runs on it alone.
  void run() {
    for (;;) {
      std::deque<DeliveredNotification> batch;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        stop = stopping_;
      }
      for (const auto& notification : batch) show(notification);
      processSignals();
      // Once stopping, nothing more is queued: what is still open keeps its files.
      if (stop) return;
      waitForWork();
    }
  }

  void waitForWork() {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (bus_ && sd_bus_get_fd(bus_.get()) < 0) {
      // As in processSignals: a bus without a descriptor has gone away.
      bus_.reset();
      closedSlot_.reset();
    }
    if (bus_) {
      fds[1].fd = sd_bus_get_fd(bus_.get());
      const int events = sd_bus_get_events(bus_.get());
      fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus_.get(), &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUsec =
            static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
        timeout = until > nowUsec ? static_cast<int>((until - nowUsec + 999) / 1000) : 0;
      }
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
    if (r < 0) {
      // The bus went away: the files of open notifications stay for the store.
      bus_.reset();
      closedSlot_.reset();
    }
  }

  // Says once why notifications are not shown; from then on none is tried.
  void giveUp(const std::string& why) {
    if (disabled_) return;
    disabled_ = true;
    options_.complain("notifications are delivered but not shown on the desktop: " + why);
    closedSlot_.reset();
    bus_.reset();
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
    // Set before the start, so that the bus's own Hello is bounded too.
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus_.get(), timeoutUsec());
    if (r >= 0) r = sd_bus_start(bus_.get());
    if (r < 0) {
      giveUp("no session bus at " + address + " (" + std::strerror(-r) + ")");
      return false;
    }

    std::error_code ignored;
    portal_ = fs::exists(options_.sandboxMarker, ignored);
    if (portal_) return true;
    return readCapabilities() && watchClosed();
  }

  std::uint64_t timeoutUsec() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(options_.callTimeout).count());
  }

  bool readCapabilities() {
    sdbus::BusReply reply = sdbus::callMethod(bus_.get(), kServer, "GetCapabilities", "");
    char** list = nullptr;
    if (reply) reply.result = sd_bus_message_read_strv(reply.message.get(), &list);
    if (!reply) {
      giveUp(std::string("no notification server answered (") + reply.describe() + ")");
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

  // Installed before the first Notify, so that no closing is missed.
  bool watchClosed() {
    sd_bus_slot* slot = nullptr;
    const int r =
        sd_bus_match_signal(bus_.get(), &slot, kServerName, kServerPath, kServerInterface,
                            "NotificationClosed", &DesktopNotificationPresenter::onClosed, this);
    if (r < 0) {
      giveUp(std::string("cannot watch the notification server (") + std::strerror(-r) + ")");
      return false;
    }
    closedSlot_.reset(slot);
    return true;
  }

  static int onClosed(sd_bus_message* message, void* self, sd_bus_error*) {
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
    if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
    auto& shown = static_cast<DesktopNotificationPresenter*>(self)->shown_;
    const auto found = shown.find(id);
    if (found == shown.end()) return 0;
    // The server no longer shows it and will not read its image again.
    for (const auto& file : found->second) {
      if (!discardAttachmentFile(file)) static_cast<void>(FileSystem::real().removeItem(file));
    }
    shown.erase(found);
    return 0;
  }

  void notify(const DeliveredNotification& notification) {
    const NotifyCall call = notifyCall(notification, *application_, capabilities_);
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, kServerName, kServerPath,
                                           kServerInterface, "Notify");
    sdbus::MessagePtr message(raw);
    // No replaces_id: notifications of one thread are grouped on the platform, not
    // replaced, so each stays until the user has seen it.
    if (r >= 0) {
      r = sd_bus_message_append(message.get(), "susss", call.appName.c_str(), 0u, "",
                                call.summary.c_str(), call.body.c_str());
    }
    if (r >= 0) r = sd_bus_message_append_strv(message.get(), nullptr);
    if (r >= 0) r = sd_bus_message_open_container(message.get(), 'a', "{sv}");
    for (const auto& [key, value] : call.hints) {
      if (r >= 0) r = sd_bus_message_append(message.get(), "{sv}", key.c_str(), "s", value.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(message.get());
    if (r >= 0) r = sd_bus_message_append(message.get(), "i", -1);
    sdbus::BusReply reply;
    reply.result = r;
    if (reply) reply = sdbus::call(bus_.get(), message.get(), timeoutUsec());
    std::uint32_t id = 0;
    if (reply) reply.result = sd_bus_message_read(reply.message.get(), "u", &id);
    if (!reply) {
      giveUp(std::string("the notification server did not take it (") + reply.describe() + ")");
      return;
    }
    auto& files = shown_[id];
    for (const auto& attachment : notification.attachments) files.push_back(attachment.file);
  }

  // The portal takes the image as bytes: a path inside the sandbox means nothing
  // to the desktop outside it. The file stays for the store.
  void addPortalNotification(const DeliveredNotification& notification) {
    std::optional<std::string> image;
    if (auto file = firstImageFile(notification)) image = portalIconBytes(*file);
    const std::string title = summaryOf(notification, *application_);
    const std::string body = joinedText(notification.subtitle, notification.body);

    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, kPortalName, kPortalPath,
                                           kPortalNotificationInterface, "AddNotification");
    sdbus::MessagePtr message(raw);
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
    sdbus::BusReply reply;
    reply.result = r;
    if (reply) reply = sdbus::call(bus_.get(), m, timeoutUsec());
    if (!reply) {
      giveUp(std::string("the desktop portal did not take it (") + reply.describe() + ")");
    }
  }

  const Result<DesktopApplication> application_;
  DesktopNotificationOptions options_;

  std::mutex mutex_;
  std::deque<DeliveredNotification> queue_;
  bool stopping_ = false;
  int wakeFd_ = -1;
  std::thread thread_;

  // The bus thread's own.
  bool connected_ = false;
  bool disabled_ = false;
  bool portal_ = false;
  ServerCapabilities capabilities_;
  sdbus::BusPtr bus_;
  sdbus::SlotPtr closedSlot_;
  std::map<std::uint32_t, std::vector<fs::path>> shown_;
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

std::optional<std::string> imagePath(const DeliveredNotification& notification,
                                     const ServerCapabilities& capabilities) {
  if (!capabilities.showsImages) return std::nullopt;
  const auto file = firstImageFile(notification);
  if (!file) return std::nullopt;
  return URL::fileURLWithPath(*file).absoluteString();
}

NotifyCall notifyCall(const DeliveredNotification& notification,
                      const DesktopApplication& application,
                      const ServerCapabilities& capabilities) {
  NotifyCall call;
  call.appName = application.name;
  // The summary is plain text for every server; only the body is read as markup.
  call.summary = summaryOf(notification, application);
  const std::string body = joinedText(notification.subtitle, notification.body);
  call.body = capabilities.bodyMarkup ? escapeMarkup(body) : body;
  if (!application.desktopEntry.empty()) {
    call.hints.emplace_back("desktop-entry", application.desktopEntry);
  }
  if (auto image = imagePath(notification, capabilities)) {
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

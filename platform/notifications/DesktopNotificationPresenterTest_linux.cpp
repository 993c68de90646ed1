/*
 * Checks how a delivered notification becomes a freedesktop Notify call, and how the presenter
 * sends such calls over D-Bus. The first tests need no bus: they feed table rows, records and
 * plists to the conversion functions and compare the results. The later ones run a recording
 * server, or something that stays silent, beside a presenter pointed at the same address. Most of
 * these destroy the presenter before reading results, because its destruction sends or gives up on
 * what is queued. Server and complaint sink are filled from other threads, so both hand out copies
 * taken under a lock.
 */
#include "platform/notifications/DesktopNotificationPresenter_linux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dbus/SdBus_linux.h"
#include "platform/url/URL.h"
#include "tests/fixtures/DesktopSession.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace desktop_notifications;
using tavro::testing::PrivateSessionBus;
using tavro::testing::TempDir;

// The name is expected as app name and as summary when a title is empty, the second value as the
// desktop-entry hint. Tests compare with literals, so a change here must be made there too.
const DesktopApplication kApplication{"Tavro", "com.example.Tavro"};

// Leaves sound, attachments, thread and category at their defaults for the test to fill in. The
// identifier is the same for each notification made here, so tests tell them apart by title or by
// the server's number.
DeliveredNotification notificationWith(std::string title, std::string subtitle, std::string body) {
  DeliveredNotification n;
  n.identifier = "ID";
  n.title = std::move(title);
  n.subtitle = std::move(subtitle);
  n.body = std::move(body);
  return n;
}

// A map lets tests look hints up by name, whatever order the call lists them in. A name sent twice
// would collapse into one entry here and go unnoticed.
std::map<std::string, std::string> hintsOf(const NotifyCall& call) {
  return {call.hints.begin(), call.hints.end()};
}

// The bounds the extension's presenter is made with (every test below sets its
// own): each bus call, and connecting, within 2 s, and at most 2 s at exit for
// what is still queued.
TEST(DesktopNotificationOptionsTest, TheExtensionsBoundsAreTwoSeconds) {
  // Default construction is the point: setting any bound first would test the setting and not the
  // default.
  const DesktopNotificationOptions shipped;
  EXPECT_EQ(shipped.callTimeout, std::chrono::seconds(2));
  EXPECT_EQ(shipped.drainTimeout, std::chrono::seconds(2));
}

TEST(DesktopNotificationCallTest, CapabilitiesThatShowImages) {
  struct Row {
    std::vector<std::string> capabilities;
    bool showsImages;
    bool bodyMarkup;
  };
  // One of icon-static, icon-multi, body-images or image/svg+xml is enough to count as showing
  // images, while body-markup decides markup alone. The second row shows that actions, sound and
  // persistence count for neither.
  const Row rows[] = {
      {{}, false, false},
      {{"body", "actions", "persistence", "sound"}, false, false},
      {{"body", "body-markup"}, false, true},
      {{"icon-static"}, true, false},
      {{"icon-multi"}, true, false},
      {{"body-images"}, true, false},
      {{"image/svg+xml"}, true, false},
      {{"body", "body-hyperlinks", "body-markup", "icon-static", "x-dunst-stack-tag"}, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.capabilities));
    const auto caps = ServerCapabilities::fromList(row.capabilities);
    EXPECT_EQ(caps.showsImages, row.showsImages);
    EXPECT_EQ(caps.bodyMarkup, row.bodyMarkup);
  }
}

TEST(DesktopNotificationCallTest, BodyIsEscapedOnlyWhereTheServerReadsMarkup) {
  struct Row {
    const char* title;
    const char* subtitle;
    const char* body;
    bool markup;
    const char* summary;
    const char* expectedBody;
  };
  // Only the body depends on the markup flag; the title "<b>T</b>" goes out unchanged in both
  // cases. A subtitle comes first and is joined by a newline, so "S" and "B" give "S\nB", but with
  // an empty body there is no trailing newline. With markup the subtitle is escaped as well: "Fish
  // & chips" becomes "Fish &amp; chips".
  const Row rows[] = {
      {"T", "", "plain", true, "T", "plain"},
      {"T", "S", "B", false, "T", "S\nB"},
      {"T", "S", "", false, "T", "S"},
      {"<b>T</b>", "", "a <i>b</i> & 'c' \"d\"", false, "<b>T</b>", "a <i>b</i> & 'c' \"d\""},
      {"<b>T</b>", "Fish & chips", "a <i>b</i> & 'c' \"d\"", true, "<b>T</b>",
       "Fish &amp; chips\na &lt;i&gt;b&lt;/i&gt; &amp; &apos;c&apos; &quot;d&quot;"},
      // No title: the application's name, as the platform shows it.
      {"", "", "only a body", false, "Tavro", "only a body"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.title) + "|" + row.subtitle + "|" + row.body);
    // The flag is set directly and not through fromList, so a failure here points at the escaping
    // and not at the reading of capabilities.
    ServerCapabilities caps;
    caps.bodyMarkup = row.markup;
    const auto call =
        notifyCall(notificationWith(row.title, row.subtitle, row.body), kApplication, caps);
    EXPECT_EQ(call.appName, "Tavro");
    EXPECT_EQ(call.summary, row.summary);
    EXPECT_EQ(call.body, row.expectedBody);
  }
}

TEST(DesktopNotificationCallTest, HintsForImageSoundCategoryAndDesktopEntry) {
  DeliveredNotification n = notificationWith("T", "", "B");
  // The sound file comes first on purpose: code that simply took the first attachment would send
  // an mp3 as the image. The test creates neither file, so the call has to be built from the path
  // and type alone. The space and '#' in the second name need escaping, since a bare '#' would
  // start a URI fragment and cut the path short.
  n.attachments = {{"tavro.other", "/store/a.mp3", "public.mp3"},
                   {"tavro.artwork", "/store/with space#.png", "public.png"}};
  n.sound = "default";
  n.categoryIdentifier = "im.received";
  ServerCapabilities showing;
  showing.showsImages = true;

  auto call = notifyCall(n, kApplication, showing);
  auto hints = hintsOf(call);
  EXPECT_EQ(hints["desktop-entry"], "com.example.Tavro");
  // The first image among the attachments, as a file URI with its path escaped.
  EXPECT_EQ(hints["image-path"], "file:///store/with%20space%23.png");
  EXPECT_EQ(call.appIcon, "");
  EXPECT_EQ(hints["sound-name"], "message-new-instant");
  EXPECT_EQ(hints["category"], "im.received");

  // A server that announces no images gets the artwork as its icon instead;
  // names that are not the freedesktop categories are not sent; a named sound
  // passes as named.
  n.sound = "chime.caf";
  // Unlike im.received above, this is an application's own category name, so the hint must be left
  // out entirely and not sent empty.
  n.categoryIdentifier = "NEW_EPISODE";
  call = notifyCall(n, kApplication, ServerCapabilities{});
  // The map is built anew because looking up a missing name with [] inserts it. Counting in the
  // old map would find entries that the earlier lookups had made.
  hints = hintsOf(call);
  EXPECT_EQ(hints.count("image-path"), 0u);
  EXPECT_EQ(call.appIcon, "file:///store/with%20space%23.png");
  EXPECT_EQ(hints.count("category"), 0u);
  EXPECT_EQ(hints["sound-name"], "chime.caf");

  // Silent, and no image among the attachments: no image anywhere.
  n.sound.reset();
  n.attachments = {{"tavro.other", "/store/a.mp3", "public.mp3"}};
  // Both capability sets are tried because each has its own place for an image: the first would
  // fill the image-path hint, the second the icon. Neither may fall back to the mp3.
  for (const auto& caps : {showing, ServerCapabilities{}}) {
    call = notifyCall(n, kApplication, caps);
    hints = hintsOf(call);
    EXPECT_EQ(hints.count("sound-name"), 0u);
    EXPECT_EQ(hints.count("image-path"), 0u);
    EXPECT_EQ(call.appIcon, "");
  }
}

// The notification servers of Debian 12 as they announce themselves (measured
// under Xvfb; Plasma as its source answers), and two that are no server's.
TEST(DesktopNotificationCallTest, EachServerGetsTheArtworkWhereItShowsIt) {
  struct Row {
    ServerIdentity identity;
    std::vector<std::string> capabilities;
    ArtworkPlace place;
  };
  // Capabilities decide in each row but lxqt-notificationd's, where the name overrides the
  // announced body-images. A new exception by name needs a row here, and so does a server whose
  // image capability should be believed.
  const Row rows[] = {
      {{"dunst", "knopwob", "1.9.0 (2022-06-27)"},
       {"actions", "body", "body-hyperlinks", "icon-static", "synchronous", "private-synchronous",
        "x-canonical-private-synchronous", "x-dunst-stack-tag", "body-markup"},
       ArtworkPlace::imagePathHint},
      {{"Xfce Notify Daemon", "Xfce", "0.7.3"},
       {"action-icons", "actions", "body", "body-hyperlinks", "body-markup", "icon-static",
        "x-canonical-private-icon-only"},
       ArtworkPlace::imagePathHint},
      {{"Notification Daemon", "GNOME", "3.20.0"},
       {"actions", "body", "body-hyperlinks", "body-markup", "icon-static", "sound", "persistence",
        "action-icons"},
       ArtworkPlace::imagePathHint},
      {{"Notification Daemon", "MATE", "1.26.0"},
       {"actions", "action-icons", "body", "body-hyperlinks", "body-markup", "icon-static",
        "sound"},
       ArtworkPlace::imagePathHint},
      {{"Plasma", "KDE", "5.27.5"},
       {"body", "body-hyperlinks", "body-markup", "body-images", "icon-static", "actions",
        "inline-reply", "x-kde-urls", "x-kde-origin-name", "x-kde-display-appname", "inhibitions"},
       ArtworkPlace::imagePathHint},
      // Announces body-images, shows only app_icon.
      {{"lxqt-notificationd", "lxqt.org", "1.2.0"},
       {"actions", "body", "body-hyperlinks", "body-images", "body-markup", "persistence"},
       ArtworkPlace::appIcon},
      // A server that announces no images: its icon is the one image it may show.
      {{"Text Only", "Example", "1"}, {"body"}, ArtworkPlace::appIcon},
      // One that does not say who it is is judged by what it announces.
      {{}, {"body-images"}, ArtworkPlace::imagePathHint},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.identity.name + " " + row.identity.version);
    EXPECT_EQ(artworkPlace(ServerCapabilities::fromList(row.capabilities), row.identity),
              row.place);
  }
}

TEST(DesktopNotificationCallTest, RecordReadBack) {
  // The attachment list holds one complete entry, one without file and type, and a bare number.
  // The last two must be dropped without losing the rest of the record, so one attachment is left.
  // A null sound must read back as no sound, not as an empty name.
  const auto record = nlohmann::ordered_json::parse(R"({
    "identifier":"X","title":"T","subtitle":"S","body":"B","sound":null,"badge":1,
    "threadIdentifier":"th","categoryIdentifier":"c","userInfo":{},
    "attachments":[{"identifier":"tavro.artwork","file":"/s/a.png","type":"public.png"},
                   {"identifier":"broken"}, 7]})");
  const auto n = deliveredNotificationFromRecord(record);
  EXPECT_EQ(n.identifier, "X");
  EXPECT_EQ(n.title, "T");
  EXPECT_EQ(n.subtitle, "S");
  EXPECT_EQ(n.body, "B");
  EXPECT_FALSE(n.sound.has_value());
  EXPECT_EQ(n.threadIdentifier, "th");
  EXPECT_EQ(n.categoryIdentifier, "c");
  // Fatal on a mismatch, since the next lines index the first element and an empty list has none.
  ASSERT_EQ(n.attachments.size(), 1u);
  EXPECT_EQ(n.attachments[0].file, "/s/a.png");
  EXPECT_EQ(n.attachments[0].type, "public.png");
}

TEST(DesktopNotificationCallTest, ContainingApplicationFromItsInfoPlist) {
  TempDir dir;
  const fs::path app = dir.path() / "Tavro.app" / "Contents";
  // The extension's Contents folder lies three levels below the application's:
  // Contents/PlugIns/X.appex/Contents. The lookup starts from the inner one and has to climb to
  // the outer Info.plist.
  const fs::path extension = app / "PlugIns" / "X.appex" / "Contents";
  fs::create_directories(extension);
  const auto plist = [](const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>";
  };
  // The bundle folder is called Tavro.app but the plist says App, so the expected name can only
  // come from the plist and not from the folder.
  tavro::testing::writeFile(app / "Info.plist",
                            plist("<key>CFBundleIdentifier</key><string>org.example.App</string>"
                                  "<key>CFBundleName</key><string>App</string>"));
  auto found = containingApplication(extension);
  ASSERT_TRUE(found) << found.error().description;
  EXPECT_EQ(found->name, "App");
  EXPECT_EQ(found->desktopEntry, "org.example.App");

  // Overwrites the plist without its identifier. The application is still found, but it has no
  // desktop entry to offer, which must be reported as EINVAL and so stay distinct from the ENOENT
  // of no application at all.
  tavro::testing::writeFile(app / "Info.plist",
                            plist("<key>CFBundleName</key><string>App</string>"));
  found = containingApplication(extension);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, EINVAL);

  // An extension that is no application's plug-in.
  found = containingApplication(dir.path() / "X.appex" / "Contents");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, ENOENT);
}

// A notification server of the test's own on a private bus: answers
// GetCapabilities with what it is given, records each Notify (answered after
// `answerDelay`, as a slow server does), and closes notifications when told.
class RecordingServer final {
 public:
  // Owns copies of the strings, because those sd-bus hands out point into the message and go away
  // with it.
  struct Call {
    std::string appName;
    std::string appIcon;
    std::uint32_t replacesId = 0;
    std::string summary;
    std::string body;
    std::map<std::string, std::string> hints;
    std::int32_t expireTimeout = 0;
    std::string sender;  // the caller's unique name
  };

  // Connects, publishes the object, claims the name and only then starts the thread. Each step
  // runs only if the one before succeeded, so r keeps the first negative errno for the exception.
  // Once the constructor returns, the bus is used by the server's thread alone.
  RecordingServer(const std::string& address, std::vector<std::string> capabilities,
                  std::chrono::milliseconds answerDelay = {}, std::string name = "Recording")
      : capabilities_(std::move(capabilities)),
        name_(std::move(name)),
        answerDelay_(answerDelay),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    bus_.reset(raw);
    if (r >= 0) r = sd_bus_set_address(bus_.get(), address.c_str());
    // Makes the connection say Hello to the daemon and get a unique name; without it this would be
    // a plain peer-to-peer link that cannot own a name.
    if (r >= 0) r = sd_bus_set_bus_client(bus_.get(), 1);
    if (r >= 0) r = sd_bus_start(bus_.get());
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
      // The object is added before the name is claimed, so a caller that finds the name also finds
      // its methods. Passing this as user data is how the static handlers reach the server.
      r = sd_bus_add_object_vtable(bus_.get(), &slot, "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", kVtable, this);
    }
    slot_.reset(slot);
    // With no flags the request fails when somebody else owns the name. Two of these servers
    // therefore cannot live on one bus at once, and a test must destroy the first before it makes
    // the second.
    if (r >= 0) r = sd_bus_request_name(bus_.get(), "org.freedesktop.Notifications", 0);
    if (r < 0) throw std::runtime_error(std::string("server: ") + std::strerror(-r));
    // Started last, in the body, when the members declared after thread_ already exist; the loop
    // uses several of them from its first pass.
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingServer() {
    // The flag is set before the wake-up so that the woken loop sees it. The join must come before
    // the descriptor is closed, since the thread polls it. Answers still delayed at this point are
    // never sent.
    stop_ = true;
    poke();
    thread_.join();
    ::close(wake_);
  }

  // Returns a copy, so a test can go on reading it while the server's thread records more calls.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int capabilityReads() const { return capabilityReads_; }
  int answered() const { return answered_; }
  // Sends NotificationClosed for `id`, as a server does when the user dismisses it.
  void close(std::uint32_t id) {
    {
      // Only queues the id: the signal is sent by run(), because the bus connection belongs to
      // that thread.
      std::lock_guard lock(mutex_);
      toClose_.push_back(id);
    }
    poke();
  }

 private:
  void poke() {
    // An eventfd adds up its writes, so several pokes before the next read merge into one wake-up.
    // Nothing is lost, because run() takes the whole list of closings at once.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // One pass handles incoming messages, sends the queued closings, answers the delayed calls that
  // are due, and then sleeps until the bus, a poke or the time-out wakes it.
  void run() {
    while (!stop_) {
      // Runs until nothing is left to do. sd-bus may already have read several messages into its
      // own queue, and polling the socket would not report those.
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      std::vector<std::uint32_t> closing;
      {
        std::lock_guard lock(mutex_);
        // Taking the list by swap keeps the lock short: the signals go out after it is released,
        // and a close() made meanwhile lands in the emptied list for the next pass.
        closing.swap(toClose_);
      }
      for (auto id : closing) {
        sd_bus_emit_signal(bus_.get(), "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "NotificationClosed", "uu", id, 2u);
      }
      // An upper limit in milliseconds for one sleep; a delayed answer due sooner shortens it.
      int timeout = 100;
      while (!delayed_.empty()) {
        // Rounded up so that no answer goes out early: with 0.4 ms left this gives 1 and waits,
        // where truncation would give 0 and count as due. Looking at the front alone is enough,
        // since the delay is the same for each call and they are stored in the order they came.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            delayed_.front().due - std::chrono::steady_clock::now());
        if (wait.count() > 0) {
          timeout = std::min(timeout, static_cast<int>(wait.count()));
          break;
        }
        sd_bus_reply_method_return(delayed_.front().call.get(), "u", delayed_.front().id);
        delayed_.erase(delayed_.begin());
        ++answered_;
      }
      // Pushes replies and signals out before sleeping. The poll below waits for input only, so
      // anything still unsent would not wake it.
      sd_bus_flush(bus_.get());
      pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, timeout);
      std::uint64_t count;
      // Resets the counter, or the next poll would return at once. The descriptor is non-blocking,
      // so a pass that nobody poked does not hang here.
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
    }
  }

  static int getCapabilities(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* server = static_cast<RecordingServer*>(self);
    ++server->capabilityReads_;
    std::vector<char*> list;
    for (auto& c : server->capabilities_) list.push_back(c.data());
    // sd-bus takes a string list as an array of pointers ended by a null one. With no capabilities
    // the array is just that null, which sends an empty list.
    list.push_back(nullptr);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sdbus::MessagePtr owned(reply);
    sd_bus_message_append_strv(reply, list.data());
    // With a null bus sd-bus uses the one the message belongs to. The result is zero or more on
    // success, which also tells sd-bus that the call was handled.
    return sd_bus_send(nullptr, reply, nullptr);
  }

  // Only the name varies, which is how a test passes this server off as another one, such as
  // lxqt-notificationd.
  static int serverInformation(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* server = static_cast<RecordingServer*>(self);
    return sd_bus_reply_method_return(m, "ssss", server->name_.c_str(), "Tavro tests", "1", "1.2");
  }

  // Reads the arguments strictly in the order of the signature susssasa{sv}i, since a message is a
  // stream that cannot be read out of turn. Actions are passed over, but they still have to be
  // skipped to reach the hints.
  static int notify(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* server = static_cast<RecordingServer*>(self);
    Call call;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    int r = sd_bus_message_read(m, "susss", &app, &call.replacesId, &icon, &summary, &body);
    if (r < 0) return r;
    call.appName = app;
    call.appIcon = icon;
    call.summary = summary;
    call.body = body;
    call.sender = sd_bus_message_get_sender(m);
    sd_bus_message_skip(m, "as");
    sd_bus_message_enter_container(m, 'a', "{sv}");
    // Entering returns 0 at the end of the array, which ends the loop. Each entry must be read to
    // its end and left before the next can be entered.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const char* contents = nullptr;
      // Looks at the type inside the variant without consuming it, because reading it as a string
      // is only right when it holds one.
      sd_bus_message_peek_type(m, nullptr, &contents);
      if (contents != nullptr && std::string_view(contents) == "s") {
        const char* value = nullptr;
        sd_bus_message_read(m, "v", "s", &value);
        call.hints[key] = value;
      } else {
        // A hint of another type is recorded by its signature, for example "(i)" for an integer,
        // so a test can still see that it was sent.
        call.hints[key] = std::string("(") + (contents ? contents : "?") + ")";
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_read(m, "i", &call.expireTimeout);
    std::uint32_t id = 0;
    {
      std::lock_guard lock(server->mutex_);
      server->calls_.push_back(std::move(call));
      // The id is the number of calls so far, the new one included: the first Notify gets 1, the
      // second 2. Tests rely on this when they close a notification by number.
      id = static_cast<std::uint32_t>(server->calls_.size());
    }
    if (server->answerDelay_.count() > 0) {
      // Answered later from the server's loop; the bus waits for it.
      server->delayed_.push_back({std::chrono::steady_clock::now() + server->answerDelay_,
                                  sdbus::MessagePtr(sd_bus_message_ref(m)), id});
      return 1;
    }
    ++server->answered_;
    return sd_bus_reply_method_return(m, "u", id);
  }

  // The offsets are zero, so the handlers receive the user data pointer as it was registered. The
  // unprivileged flag lets an ordinary client call the methods without sd-bus first checking its
  // privileges.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", &RecordingServer::getCapabilities,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", &RecordingServer::serverInformation,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &RecordingServer::notify,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_VTABLE_END,
  };

  struct DelayedAnswer {
    std::chrono::steady_clock::time_point due;
    sdbus::MessagePtr call;
    std::uint32_t id;
  };

  // Not const, because the list handed to sd-bus needs mutable char pointers into these strings.
  // Nothing changes them once the thread runs.
  std::vector<std::string> capabilities_;
  const std::string name_;
  const std::chrono::milliseconds answerDelay_;
  int wake_;
  sdbus::BusPtr bus_;
  // Declared after the bus so that it is released before it.
  sdbus::SlotPtr slot_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> capabilityReads_{0};
  std::atomic<int> answered_{0};
  std::vector<DelayedAnswer> delayed_;  // the server's thread's own
  std::mutex mutex_;
  // This list and the one below are shared between the test's thread and the server's; touch them
  // only with mutex_ held.
  std::vector<Call> calls_;
  std::vector<std::uint32_t> toClose_;
};

// What the presenter says, gathered from its thread.
struct Complaints {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so the object must outlive the presenter
  // that calls it. Tests declare it first for that reason.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Gives each test a bus and a folder of its own, so names, ids and files from one test cannot
// reach another.
class DesktopNotificationBusTest : public ::testing::Test {
 protected:
  // Where no private bus could be started the tests are skipped with the reason and not failed,
  // since that says nothing about the presenter.
  void SetUp() override {
    if (!bus_.failure().empty()) GTEST_SKIP() << bus_.failure();
  }
  DesktopNotificationOptions options() {
    DesktopNotificationOptions o;
    o.busAddress = bus_.address();
    // A path that nothing here creates, so the outcome does not depend on a marker present on the
    // machine that runs the tests.
    o.sandboxMarker = dir_.path() / "no-sandbox-here";
    // Shorter than the default to keep failures quick. The drain bound is left at its default of 2
    // s, which the exit tests count on.
    o.callTimeout = std::chrono::milliseconds(500);
    o.complain = complaints_.sink();
    return o;
  }
  fs::path artwork(const std::string& name) {
    const fs::path file = dir_.path() / name;
    tavro::testing::writeFile(file, "not really a png");
    return file;
  }
  // Checks every 10 ms and gives up after 5 s, so a success takes only as long as it needs and a
  // failure returns false and does not hang. It suits things that should happen; that something
  // does not happen has to be tested otherwise.
  static bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  PrivateSessionBus bus_;
  TempDir dir_;
  Complaints complaints_;
};

TEST_F(DesktopNotificationBusTest, NotifiesWithHintsAndReadsCapabilitiesOnce) {
  RecordingServer server(bus_.address(), {"body", "body-markup", "icon-static"});
  {
    // The inner block is what makes the later checks valid: leaving it destroys the presenter,
    // which sends both queued notifications before the calls are read.
    auto presenter = makeDesktopNotificationPresenter(kApplication, options());
    DeliveredNotification first = notificationWith("One", "", "a & b");
    first.attachments = {{"tavro.artwork", artwork("a.png"), "public.png"}};
    first.sound = "default";
    // Both notifications carry the same thread identifier, which is what would tempt a presenter
    // to let the second replace the first.
    first.threadIdentifier = "shows";
    DeliveredNotification second = notificationWith("Two", "", "");
    second.threadIdentifier = "shows";
    presenter->present(first);
    presenter->present(second);
  }
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(server.capabilityReads(), 1);
  EXPECT_EQ(calls[0].appName, "Tavro");
  EXPECT_EQ(calls[0].summary, "One");
  EXPECT_EQ(calls[0].body, "a &amp; b");
  EXPECT_EQ(calls[0].hints.at("image-path"),
            URL::fileURLWithPath(dir_.path() / "a.png").absoluteString());
  EXPECT_EQ(calls[0].appIcon, "");
  EXPECT_EQ(calls[0].hints.at("desktop-entry"), "com.example.Tavro");
  EXPECT_EQ(calls[0].hints.at("sound-name"), "message-new-instant");
  // -1 leaves it to the server how long the notification stays up.
  EXPECT_EQ(calls[0].expireTimeout, -1);
  // One thread's notifications do not replace each other.
  EXPECT_EQ(calls[1].replacesId, 0u);
  EXPECT_EQ(calls[1].summary, "Two");
  EXPECT_TRUE(complaints_.get().empty());
}

TEST_F(DesktopNotificationBusTest, AServerThatShowsNoImagePathGetsTheArtworkAsItsIcon) {
  // What it announces, and who it says it is.
  const std::pair<std::vector<std::string>, std::string> servers[] = {
      {{"body", "actions"}, "Recording"},
      {{"body", "body-images", "body-markup"}, "lxqt-notificationd"},
  };
  for (const auto& [capabilities, name] : servers) {
    SCOPED_TRACE(name);
    // Lives inside the loop body, so its connection is closed before the next round's server asks
    // for the same name.
    RecordingServer server(bus_.address(), capabilities, {}, name);
    const fs::path file = artwork("c.png");
    {
      auto presenter = makeDesktopNotificationPresenter(kApplication, options());
      DeliveredNotification n = notificationWith("Cover", "", "b");
      n.attachments = {{"tavro.artwork", file, "public.png"}};
      presenter->present(n);
    }
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].appIcon, URL::fileURLWithPath(file).absoluteString());
    EXPECT_EQ(calls[0].hints.count("image-path"), 0u);
    EXPECT_EQ(calls[0].body, "b");
  }
  EXPECT_TRUE(complaints_.get().empty());
}

TEST_F(DesktopNotificationBusTest, ArtworkIsRemovedOnlyOnceTheServerClosedItsNotification) {
  RecordingServer server(bus_.address(), {"icon-static"});
  const fs::path closed = artwork("closed.png");
  const fs::path open = artwork("open.png");
  {
    auto presenter = makeDesktopNotificationPresenter(kApplication, options());
    DeliveredNotification a = notificationWith("A", "", "");
    a.attachments = {{"tavro.artwork", closed, "public.png"}};
    DeliveredNotification b = notificationWith("B", "", "");
    b.attachments = {{"tavro.artwork", open, "public.png"}};
    presenter->present(a);
    presenter->present(b);
    // Both calls must have been recorded before closing, since the ids follow their order: A is 1
    // and B is 2.
    ASSERT_TRUE(waitUntil([&] { return server.calls().size() == 2; }));
    server.close(1);
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(closed); })) << "closed notification's file";
    // A closing the presenter did not ask about changes nothing.
    server.close(99);
    // That nothing happens cannot be waited for, so this gives a wrong removal time to show before
    // the file is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(open));
  }
  // Still shown when the host ended: the server may read it, so it stays.
  EXPECT_TRUE(fs::exists(open));
}

TEST_F(DesktopNotificationBusTest, NoServerOnTheBusGivesOneLineAndNoWait) {
  auto o = options();
  // Longer than the 2 s allowed for the whole block, so waiting out even one call time-out would
  // fail the last check.
  o.callTimeout = std::chrono::seconds(5);
  const auto start = std::chrono::steady_clock::now();
  {
    auto presenter = makeDesktopNotificationPresenter(kApplication, o);
    // Three are queued but one line is expected: the failure is reported once, not per
    // notification.
    for (int i = 0; i < 3; ++i) presenter->present(notificationWith("T", "", "B"));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto lines = complaints_.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no notification server answered"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
      << lines[0];
  // The bus says at once that nobody has the name: no time-out is waited for.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST_F(DesktopNotificationBusTest, AServerThatNeverAnswersCostsOneBoundedTimeOut) {
  // Owns the name and never reads its messages.
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  sdbus::BusPtr silent(raw);
  ASSERT_GE(sd_bus_set_address(silent.get(), bus_.address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(silent.get(), 1), 0);
  ASSERT_GE(sd_bus_start(silent.get()), 0);
  // The last use of this connection. Calls to the name are now delivered to a peer that never
  // processes them, so they are neither answered nor refused by the bus.
  ASSERT_GE(sd_bus_request_name(silent.get(), "org.freedesktop.Notifications", 0), 0);

  auto o = options();
  // Shorter than the 2 s drain bound, so it is the call's own time-out that ends the wait and its
  // error name that reaches the complaint.
  o.callTimeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  {
    auto presenter = makeDesktopNotificationPresenter(kApplication, o);
    for (int i = 0; i < 3; ++i) presenter->present(notificationWith("T", "", "B"));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto lines = complaints_.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no notification server answered"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("org.freedesktop.DBus.Error.Timeout"), std::string::npos) << lines[0];
  // One time-out of a second, not one per notification.
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

TEST_F(DesktopNotificationBusTest, NoBusAtAllGivesOneLine) {
  auto o = options();
  // Names a socket that does not exist, so connecting itself fails. The fixture's bus is running
  // but is not used.
  o.busAddress = "unix:path=" + (dir_.path() / "no-bus-here").string();
  {
    auto presenter = makeDesktopNotificationPresenter(kApplication, o);
    presenter->present(notificationWith("T", "", "B"));
    presenter->present(notificationWith("T", "", "B"));
  }
  const auto lines = complaints_.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no session bus"), std::string::npos) << lines[0];
}

// Another process of the same user on the bus, which owns no name and sends
// what it likes to whom it likes.
class BusPeer final {
 public:
  // Connects as the recording server does but asks for no name and starts no thread; the test's
  // thread drives it.
  explicit BusPeer(const std::string& address) {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    bus_.reset(raw);
    if (r >= 0) r = sd_bus_set_address(bus_.get(), address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_.get(), 1);
    if (r >= 0) r = sd_bus_start(bus_.get());
    if (r < 0) throw std::runtime_error(std::string("peer: ") + std::strerror(-r));
  }
  // The name the daemon gave this connection, or an empty string if it has none.
  std::string uniqueName() {
    const char* name = nullptr;
    sd_bus_get_unique_name(bus_.get(), &name);
    return name != nullptr ? name : "";
  }
  // A signal sent to `destination` alone, from wherever it claims to come.
  template <class... Args>
  void sendSignal(const std::string& destination, const char* path, const char* interface,
                  const char* member, const char* types, Args... args) {
    sd_bus_message* raw = nullptr;
    // A fatal assertion leaves only the function it stands in and needs that function to return
    // void. The test itself goes on after a failure here.
    ASSERT_GE(sd_bus_message_new_signal(bus_.get(), &raw, path, interface, member), 0);
    sdbus::MessagePtr message(raw);
    // An addressed signal goes to that connection whether or not it subscribed to it, so the
    // presenter's own checks are what is put to the test.
    ASSERT_GE(sd_bus_message_set_destination(message.get(), destination.c_str()), 0);
    // The arguments pass through C varargs and must match the type string exactly: unsigned values
    // for "u", char pointers and not std::string for "s".
    ASSERT_GE(sd_bus_message_append(message.get(), types, args...), 0);
    ASSERT_GE(sd_bus_send(bus_.get(), message.get(), nullptr), 0);
  }
  // Returns once `destination` has handled everything this peer sent before: a
  // connection answers Ping in the order its messages came.
  bool ping(const std::string& destination) {
    return sdbus::callMethod(bus_.get(), {destination.c_str(), "/", "org.freedesktop.DBus.Peer"},
                             "Ping", "")
               .result >= 0;
  }

 private:
  sdbus::BusPtr bus_;
};

TEST_F(DesktopNotificationBusTest, ClosingsCountOnlyFromTheServerThatOwnsTheName) {
  // Held by pointer because the test replaces the server halfway through.
  auto server =
      std::make_unique<RecordingServer>(bus_.address(), std::vector<std::string>{"icon-static"});
  const fs::path first = artwork("first.png");
  const fs::path second = artwork("second.png");
  auto presenter = makeDesktopNotificationPresenter(kApplication, options());
  DeliveredNotification a = notificationWith("A", "", "");
  a.attachments = {{"tavro.artwork", first, "public.png"}};
  presenter->present(a);
  ASSERT_TRUE(waitUntil([&] { return server->calls().size() == 1; }));
  // The sender of the recorded call is the presenter's own address on the bus, which the forged
  // signals below need as their destination.
  const std::string presenterName = server->calls()[0].sender;

  // A peer that is not the server says the notification was closed, first
  // plainly, then after claiming in the bus's own words to own the server's name.
  BusPeer hostile(bus_.address());
  // The path, the member and the id 1 are all as the real server would send them; only the sender
  // is wrong, so only a check of the sender can reject it.
  hostile.sendSignal(presenterName, "/org/freedesktop/Notifications",
                     "org.freedesktop.Notifications", "NotificationClosed", "uu", 1u, 2u);
  hostile.sendSignal(presenterName, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameOwnerChanged", "sss", "org.freedesktop.Notifications",
                     server->calls()[0].sender.c_str(), hostile.uniqueName().c_str());
  // The same closing again: it would now count if the presenter had believed the claim of
  // ownership before it.
  hostile.sendSignal(presenterName, "/org/freedesktop/Notifications",
                     "org.freedesktop.Notifications", "NotificationClosed", "uu", 1u, 2u);
  // The ping is answered after the three signals were handled, so the check below sees their
  // effect and needs no sleep.
  ASSERT_TRUE(hostile.ping(presenterName));
  EXPECT_TRUE(fs::exists(first)) << "removed on a stranger's word";

  // The server is replaced; its successor numbers its notifications afresh.
  server.reset();
  // Comes after the reset because assigning over the old server would construct the new one while
  // the name was still taken, and its constructor would throw.
  server =
      std::make_unique<RecordingServer>(bus_.address(), std::vector<std::string>{"icon-static"});
  DeliveredNotification b = notificationWith("B", "", "");
  b.attachments = {{"tavro.artwork", second, "public.png"}};
  presenter->present(b);
  ASSERT_TRUE(waitUntil([&] { return server->calls().size() == 1; }));
  // The successor also starts at 1, so this id now means B. If the presenter still held the old
  // server's number for A, first.png would be removed too.
  server->close(1);
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(second); })) << "the new owner's closing";
  // Its id 1 is not the old server's id 1: that file is left to the store.
  EXPECT_TRUE(fs::exists(first));
  // Destroyed before the complaints are read, so that anything said at exit is included.
  presenter.reset();
  EXPECT_TRUE(complaints_.get().empty());
}

TEST_F(DesktopNotificationBusTest, ASlowServerHoldsTheExitNoLongerThanTheDrainBound) {
  // Answers every Notify after 1.9 s: each call within its time-out of 2 s.
  RecordingServer server(bus_.address(), {"body"}, std::chrono::milliseconds(1900));
  auto o = options();
  o.callTimeout = std::chrono::seconds(2);
  auto presenter = makeDesktopNotificationPresenter(kApplication, o);
  constexpr int kCount = 5;
  for (int i = 0; i < kCount; ++i) presenter->present(notificationWith(std::to_string(i), "", ""));
  // The clock starts after queuing, so it measures the destructor alone.
  const auto start = std::chrono::steady_clock::now();
  presenter.reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // Answered one after another, five calls would take 9.5 s. The limit is the 2 s bound with 0.8 s
  // to spare for a busy machine.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2800)) << "the drain bound is 2 s";
  EXPECT_GE(server.calls().size(), 1u);
  const auto lines = complaints_.get();
  ASSERT_EQ(lines.size(), 1u);
  // What the server had not taken when the bound passed.
  const int shown = server.answered();
  EXPECT_LT(shown, kCount);
  // The complaint must agree with what the server answered: with one answered out of five it has
  // to say "but 4 of 5".
  EXPECT_NE(
      lines[0].find("but " + std::to_string(kCount - shown) + " of " + std::to_string(kCount)),
      std::string::npos)
      << lines[0];
}

// A socket that takes connections and never says a word, as the socket of a
// stopped or frozen bus daemon does.
class SilentListener final {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns. The path has to fit in sun_path.
  explicit SilentListener(const fs::path& path)
      : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        address_(sdbus::unixSocketAddress(path)) {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(socket_, 8) != 0) {
      throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
        // Waits without a time-out, so the stop event is what ends the thread. It is looked at
        // before accepting, and a connection that arrives together with it is left alone.
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
        const int peer = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        // Kept open on purpose: closing it would show the client an end of stream, which is an
        // answer of a kind and not silence.
        if (peer >= 0) peers_.push_back(peer);
        ++accepted_;
      }
    });
  }
  ~SilentListener() {
    // Wakes the thread, waits for it, and only then closes the descriptors it was polling. After
    // the join its list of peers can be read without a lock.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    for (const int peer : peers_) ::close(peer);
    ::close(stop_);
    ::close(socket_);
  }
  const std::string& address() const { return address_; }
  int accepted() const { return accepted_; }

 private:
  int socket_;
  int stop_;
  std::string address_;
  std::vector<int> peers_;  // the thread's own until it ends
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(DesktopNotificationConnectTest, ABusThatNeverAuthenticatesIsGivenUpWithinTheBounds) {
  TempDir dir;
  SilentListener listener(dir.path() / "bus");
  // Takes the complaints by reference and hands out a sink that points to them, so each block
  // declares them before its presenter and they are destroyed after it.
  const auto options = [&](std::chrono::milliseconds callTimeout, Complaints& complaints) {
    DesktopNotificationOptions o;
    o.busAddress = listener.address();
    o.sandboxMarker = dir.path() / "no-sandbox-here";
    o.callTimeout = callTimeout;
    o.complain = complaints.sink();
    return o;
  };
  {
    // Connecting, authentication included, is bounded by the call time-out.
    Complaints complaints;
    auto presenter = makeDesktopNotificationPresenter(kApplication,
                                                      options(std::chrono::seconds(1), complaints));
    const auto start = std::chrono::steady_clock::now();
    presenter->present(notificationWith("T", "", "B"));
    // Ends the loop even if connecting never gives up, so that case fails the assertion below and
    // does not hang the test.
    const auto deadline = start + std::chrono::seconds(4);
    // The presenter is still alive while this waits, so the line has to come from the call
    // time-out and not from the drain at exit.
    while (complaints.get().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto lines = complaints.get();
    ASSERT_EQ(lines.size(), 1u) << "still connecting after 4 s";
    EXPECT_NE(lines[0].find("did not answer"), std::string::npos) << lines[0];
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  }
  {
    // At exit the drain bound cuts connecting short, whatever the call time-out.
    Complaints complaints;
    // With a minute allowed per call, only the drain bound can end the wait within the 2.8 s
    // checked below.
    auto presenter = makeDesktopNotificationPresenter(
        kApplication, options(std::chrono::seconds(60), complaints));
    presenter->present(notificationWith("T", "", "B"));
    const auto start = std::chrono::steady_clock::now();
    presenter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2800));
    const auto lines = complaints.get();
    ASSERT_EQ(lines.size(), 1u);
    // The one notification queued was not shown, and the line has to count it.
    EXPECT_NE(lines[0].find("1 of 1"), std::string::npos) << lines[0];
  }
  // One connection from each presenter: neither tried again after giving up.
  EXPECT_EQ(listener.accepted(), 2);
}

}  // namespace
}  // namespace platform

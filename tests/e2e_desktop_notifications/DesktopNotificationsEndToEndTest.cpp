// The extension's executable, as the bundle carries it, showing notifications on a
// real desktop: dunst under Xvfb, on a private session bus of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixtures/DesktopSession.h"
#include "tests/fixtures/LoopbackHttpsServer.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/XvfbDisplay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tavro::testing::CapturedOutput;
using tavro::testing::ChildProcess;
using tavro::testing::DunstServer;
using tavro::testing::EnvironmentChanges;
using tavro::testing::PrivateSessionBus;
using tavro::testing::TempDir;
using tavro::testing::XvfbDisplay;

const fs::path kExtension = TAVRO_NOTIFICATION_SERVICE;
const fs::path kArtifacts = TAVRO_ARTIFACTS_DIR;

// The executable with its standard input kept open, so that it runs as long as
// the test wants it to.
class RunningExtension final {
 public:
  RunningExtension(const std::vector<std::string>& command, const EnvironmentChanges& env) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    input_ = in[1];
    child_.emplace(ChildProcess::spawn(command, {.environmentChanges = env,
                                                 .in = tavro::testing::Stream::descriptor(in[0]),
                                                 .out = out_.stream(),
                                                 .err = err_.stream()}));
    ::close(in[0]);
  }
  RunningExtension(const RunningExtension&) = delete;
  RunningExtension& operator=(const RunningExtension&) = delete;
  ~RunningExtension() { closeInput(); }

  void send(const json& request) {
    const std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The delivered lines, once there are at least `n` (fewer after `timeout`).
  std::vector<json> waitForLines(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<json> lines;
      std::istringstream text(out_.text());
      for (std::string line; std::getline(text, line);) {
        if (text.eof()) break;  // not yet complete
        lines.push_back(json::parse(line, nullptr, false));
      }
      if (lines.size() >= n || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    auto status = child_->wait(timeout);
    if (!status || status->signalled) return std::nullopt;
    return status->code;
  }
  std::string standardError() const { return err_.text(); }

 private:
  CapturedOutput out_;
  CapturedOutput err_;
  int input_ = -1;
  std::optional<ChildProcess> child_;
};

// A PNG of `width` x `height`: a dark square in the middle (3/8 of the height on a
// side) on a coloured gradient, easy to tell in a screenshot.
std::string artworkPng(const fs::path& work, int width = 128, int height = 128) {
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  const int side = height * 3 / 8;
  const int left = (width - side) / 2;
  const int top = (height - side) / 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inner = x >= left && x < left + side && y >= top && y < top + side;
      ppm += static_cast<char>(inner ? 20 : 255 - y * 255 / height);
      ppm += static_cast<char>(inner ? 20 : x * 255 / width);
      ppm += static_cast<char>(inner ? 20 : 120);
    }
  }
  tavro::testing::writeFile(work / "art.ppm", ppm);
  auto png = tavro::testing::runForOutput(
      {"sh", "-c", "pnmtopng < \"$0\" 2>/dev/null", (work / "art.ppm").string()}, {});
  return png ? *png : std::string();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// How many pixels of a PNG have exactly the artwork's inner colour (20, 20, 20),
// which nothing else on the screen has: the artwork's dark square, as shown.
long artworkPixelsIn(const fs::path& png) {
  auto ppm =
      tavro::testing::runForOutput({"sh", "-c", "pngtopnm < \"$0\" 2>/dev/null", png.string()}, {});
  if (!ppm) return -1;
  // "P6\n<w> <h>\n255\n" then the pixels.
  std::istringstream header(*ppm);
  std::string magic;
  int width = 0, height = 0, max = 0;
  header >> magic >> width >> height >> max;
  if (magic != "P6" || max != 255) return -1;
  const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
  long count = 0;
  for (std::size_t i = start; i + 2 < ppm->size(); i += 3) {
    if ((*ppm)[i] == 20 && (*ppm)[i + 1] == 20 && (*ppm)[i + 2] == 20) ++count;
  }
  return count;
}

const tavro::testing::DunstHistoryEntry* entryWithSummary(
    const std::vector<tavro::testing::DunstHistoryEntry>& history, const std::string& summary) {
  for (const auto& entry : history) {
    if (entry.summary == summary) return &entry;
  }
  return nullptr;
}

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  explicit DesktopNotificationsTest(bool portalServices = false)
      : bus_(portalServices, homeEnvironment()) {}

  void SetUp() override {
    if (!bus_.failure().empty()) GTEST_SKIP() << bus_.failure();
  }

  // A home of the test's own, for the store and for what the bus starts on demand
  // (the portal's permission store writes there).
  EnvironmentChanges homeEnvironment() const {
    return {{"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_RUNTIME_DIR", std::nullopt}};
  }
  // The extension's environment: that home and the private bus.
  EnvironmentChanges extensionEnvironment() const {
    EnvironmentChanges env = homeEnvironment();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    env["DISPLAY"] = std::nullopt;
    return env;
  }

  TempDir home_{"tavro-desktop-home"};
  PrivateSessionBus bus_;
};

class DesktopNotificationsOnDunstTest : public DesktopNotificationsTest {
 protected:
  explicit DesktopNotificationsOnDunstTest(bool portalServices = false)
      : DesktopNotificationsTest(portalServices) {}

  void SetUp() override {
    DesktopNotificationsTest::SetUp();
    if (IsSkipped()) return;
    if (!display_.failure().empty()) GTEST_SKIP() << display_.failure();
    dunst_.emplace(display_.name(), bus_.address());
    if (!dunst_->failure().empty()) GTEST_SKIP() << dunst_->failure();
  }

  // The screen as build/<preset>/artifacts/<name>.png, put in place whole; the
  // path of the test's own copy, or empty.
  fs::path keepScreenshot(const std::string& name) {
    const fs::path xwd = home_.path() / (name + ".xwd");
    const fs::path png = home_.path() / (name + ".png");
    if (!display_.screenshot(xwd) || !tavro::testing::convertXwdToPng(xwd, png)) return {};
    fs::create_directories(kArtifacts);
    const fs::path staged = kArtifacts / (name + ".png." + std::to_string(::getpid()));
    fs::copy_file(png, staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, kArtifacts / (name + ".png"));
    return png;
  }

  XvfbDisplay display_;
  std::optional<DunstServer> dunst_;
};

TEST_F(DesktopNotificationsOnDunstTest, EachDeliveredNotificationIsShownWithItsTexts) {
  RunningExtension extension({kExtension.string()}, extensionEnvironment());
  extension.send({{"aps",
                   {{"alert",
                     {{"title", "New <episode>"},
                      {"subtitle", "Fish & chips"},
                      {"body", "Season <b>2</b> is out"}}},
                    {"sound", "default"},
                    {"category", "im.received"},
                    {"thread-id", "shows"}}}});
  extension.send({{"aps", {{"alert", "Only a body"}, {"thread-id", "shows"}}}});
  extension.closeInput();
  ASSERT_EQ(extension.waitForExit(20s), 0) << extension.standardError();
  // The record of what was delivered stays as it was.
  const auto lines = extension.waitForLines(2, 1s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["title"], "New <episode>");
  EXPECT_EQ(extension.standardError(), "");

  // Both stay: one thread's notifications do not replace each other.
  ASSERT_TRUE(dunst_->waitForCount("displayed", 2, 10s)) << dunst_->log();
  ASSERT_TRUE(dunst_->closeAll());
  ASSERT_TRUE(dunst_->waitForCount("history", 2, 10s));
  const auto history = dunst_->history();
  const auto* first = entryWithSummary(history, "New <episode>");
  ASSERT_NE(first, nullptr) << dunst_->log();
  EXPECT_EQ(first->appName, "Tavro");
  // dunst announces body-markup and keeps the body as received: escaped, so that
  // the sender's tags and ampersands are shown as text.
  EXPECT_EQ(first->body, "Fish &amp; chips\nSeason &lt;b&gt;2&lt;/b&gt; is out");
  EXPECT_EQ(first->category, "im.received");
  EXPECT_EQ(first->iconPath, "");
  // Without a title, the application's name.
  const auto* second = entryWithSummary(history, "Tavro");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->body, "Only a body");
}

// The artwork comes from a loopback HTTPS server that the extension trusts only in
// a private mount namespace (root).
TEST_F(DesktopNotificationsOnDunstTest, TheArtworkIsTheImageAndGoesWhenTheNotificationCloses) {
  if (::geteuid() != 0) GTEST_SKIP() << "trusting the test server needs root";
  TempDir work{"tavro-desktop-art"};
  const std::string png = artworkPng(work.path());
  ASSERT_FALSE(png.empty()) << "is the package netpbm installed?";
  tavro::testing::LoopbackHttpsServer server;
  server.route("/cover.png", tavro::testing::okReply("image/png", png));
  const fs::path ca = work.path() / "ca.pem";
  tavro::testing::writeFile(ca, server.certificatePem());
  const auto request = [&](const std::string& title) {
    return json{
        {"aps", {{"alert", {{"title", title}, {"body", "With artwork"}}}}},
        {"tavro", {{"artworkUrl", server.url("/cover.png")}, {"artworkType", "public.png"}}}};
  };

  RunningExtension extension(tavro::testing::commandTrustingCertificate(ca, kExtension),
                             extensionEnvironment());
  extension.send(request("Cover"));
  auto lines = extension.waitForLines(1, 20s);
  ASSERT_EQ(lines.size(), 1u) << extension.standardError();
  ASSERT_EQ(lines[0]["attachments"].size(), 1u) << lines[0].dump();
  const fs::path stored = lines[0]["attachments"][0]["file"].get<std::string>();
  ASSERT_TRUE(fs::exists(stored));

  ASSERT_TRUE(dunst_->waitForCount("displayed", 1, 10s)) << dunst_->log();
  std::this_thread::sleep_for(300ms);  // drawn
  const fs::path screenshot = keepScreenshot("desktop-notification");
  ASSERT_FALSE(screenshot.empty()) << "no screenshot (packages x11-apps, netpbm)";
  EXPECT_GT(artworkPixelsIn(screenshot), 2000) << "the artwork is not on the screen";
  EXPECT_TRUE(fs::exists(stored)) << "removed while shown";

  // Closed while the extension still runs: the server will not read it again.
  ASSERT_TRUE(dunst_->closeAll());
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(stored); }, 10s)) << "still there: " << stored;
  const auto history = dunst_->history();
  const auto* shown = entryWithSummary(history, "Cover");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->body, "With artwork");
  // Sent as the file:// URI; dunst keeps the path it names.
  EXPECT_EQ(shown->iconPath, stored.string());

  // Still shown when the extension ends: the file stays for the store.
  extension.send(request("Second"));
  lines = extension.waitForLines(2, 20s);
  ASSERT_EQ(lines.size(), 2u);
  const fs::path second = lines[1]["attachments"][0]["file"].get<std::string>();
  ASSERT_TRUE(dunst_->waitForCount("displayed", 1, 10s));
  extension.closeInput();
  ASSERT_EQ(extension.waitForExit(20s), 0);
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(extension.standardError(), "");
}

// The extension as a Flatpak sandbox runs it, as far as the portal can tell: a root
// of its own (bwrap) holding the machine's folders and a /.flatpak-info that names
// the application; the test's certificate is the system's CA store there.
std::vector<std::string> sandboxedCommand(const fs::path& flatpakInfo, const fs::path& ca,
                                          const fs::path& program) {
  std::vector<std::string> argv{"bwrap", "--tmpfs", "/"};
  for (const auto& entry : fs::directory_iterator("/")) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    if (name == "proc" || name == "dev") continue;
    if (entry.is_symlink()) {
      argv.insert(argv.end(), {"--symlink", fs::read_symlink(entry.path()).string(), path});
    } else if (entry.is_directory()) {
      argv.insert(argv.end(), {"--bind", path, path});
    }
  }
  argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev", "--ro-bind", flatpakInfo.string(),
                           "/.flatpak-info", "--ro-bind", ca.string(),
                           "/etc/ssl/certs/ca-certificates.crt", "--", program.string()});
  return argv;
}

class DesktopNotificationsThroughThePortalTest : public DesktopNotificationsOnDunstTest {
 protected:
  DesktopNotificationsThroughThePortalTest() : DesktopNotificationsOnDunstTest(true) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a sandbox of the test's own needs root";
    if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "no bwrap (package bubblewrap)";
    DesktopNotificationsOnDunstTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(runtime_.path());
    fs::permissions(runtime_.path(), fs::perms::owner_all);
    portal_.emplace(bus_, display_.name(), home_.path(), runtime_.path());
    if (!portal_->failure().empty()) GTEST_SKIP() << portal_->failure();
  }

  TempDir runtime_{"tavro-desktop-runtime"};
  std::optional<tavro::testing::DesktopPortal> portal_;
};

// A wide artwork, larger than the portal keeps: it goes as a square PNG that fits.
TEST_F(DesktopNotificationsThroughThePortalTest, TheArtworkTravelsAsBytes) {
  TempDir work{"tavro-desktop-art"};
  const std::string png = artworkPng(work.path(), 640, 320);
  ASSERT_FALSE(png.empty()) << "is the package netpbm installed?";
  tavro::testing::LoopbackHttpsServer server;
  server.route("/cover.png", tavro::testing::okReply("image/png", png));
  const fs::path ca = work.path() / "ca.pem";
  tavro::testing::writeFile(ca, server.certificatePem());
  const fs::path info = work.path() / "flatpak-info";
  tavro::testing::writeFile(info, "[Application]\nname=com.tavro.Tavro\n");

  // What goes over the bus, to see what the portal made of the request.
  CapturedOutput traffic;
  ChildProcess monitor = ChildProcess::spawn({"dbus-monitor", "--address", bus_.address()},
                                             {.out = traffic.stream(), .err = traffic.stream()});
  ASSERT_TRUE(waitUntil([&] { return !traffic.text().empty(); }, 10s));
  RunningExtension extension(sandboxedCommand(info, ca, kExtension), extensionEnvironment());
  extension.send(
      {{"aps", {{"alert", {{"title", "Sandboxed"}, {"body", "Through the portal"}}}}},
       {"tavro", {{"artworkUrl", server.url("/cover.png")}, {"artworkType", "public.png"}}}});
  extension.closeInput();
  ASSERT_EQ(extension.waitForExit(30s), 0) << extension.standardError();
  const auto lines = extension.waitForLines(1, 1s);
  ASSERT_EQ(lines.size(), 1u) << extension.standardError();
  ASSERT_EQ(lines[0]["attachments"].size(), 1u) << lines[0].dump();
  EXPECT_EQ(extension.standardError(), "");

  ASSERT_TRUE(dunst_->waitForCount("displayed", 1, 10s)) << dunst_->log() << portal_->log();
  std::this_thread::sleep_for(300ms);
  const fs::path screenshot = keepScreenshot("desktop-notification-portal");
  ASSERT_FALSE(screenshot.empty()) << "no screenshot (packages x11-apps, netpbm)";
  // Its 120-pixel square, at a fifth of its size (512/640 to fit, then dunst's 128/512).
  EXPECT_GT(artworkPixelsIn(screenshot), 300) << "the artwork is not on the screen";
  ASSERT_TRUE(dunst_->closeAll());
  ASSERT_TRUE(dunst_->waitForCount("history", 1, 10s));
  const auto history = dunst_->history();
  const auto* shown = entryWithSummary(history, "Sandboxed");
  ASSERT_NE(shown, nullptr) << portal_->log();
  EXPECT_EQ(shown->body, "Through the portal");
  // No path crossed the sandbox: the image reached the server as pixels.
  EXPECT_EQ(shown->iconPath, "");
  const std::string seen = traffic.text();
  const auto backendCall =
      seen.find("interface=org.freedesktop.impl.portal.Notification; member=AddNotification");
  ASSERT_NE(backendCall, std::string::npos) << seen.substr(0, 4000);
  // The portal took the application from the sandbox's /.flatpak-info: the
  // backend's first argument is its id.
  const auto firstArgument = seen.find('\n', backendCall) + 1;
  EXPECT_EQ(seen.substr(firstArgument, seen.find('\n', firstArgument) - firstArgument),
            "   string \"com.tavro.Tavro\"");
  const auto notify = seen.find("member=Notify", backendCall);
  ASSERT_NE(notify, std::string::npos);
  EXPECT_NE(seen.find("string \"image-data\"", notify), std::string::npos);
}

TEST_F(DesktopNotificationsTest, WithoutAServerTheNotificationIsDeliveredWithOneLine) {
  const auto start = std::chrono::steady_clock::now();
  RunningExtension extension({kExtension.string()}, extensionEnvironment());
  extension.send({{"aps", {{"alert", "one"}}}});
  extension.send({{"aps", {{"alert", "two"}}}});
  extension.closeInput();
  ASSERT_EQ(extension.waitForExit(20s), 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto lines = extension.waitForLines(2, 1s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["body"], "two");
  const std::string errors = extension.standardError();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_NE(errors.find("TavroNotificationService: notifications are delivered but not shown on "
                        "the desktop: no notification server answered"),
            std::string::npos)
      << errors;
  // Nobody holds the name, and the bus says so at once.
  EXPECT_LT(elapsed, 2s);
}

// The screen as a user sees it: where the artwork's dark square (its exact colour,
// which nothing else on the screen has) appears, and the text a reader makes of it.
struct ScreenReading {
  int artworks = 0;  // separate places the artwork's square is shown
  std::string text;  // what OCR reads, blanks and line ends folded to single spaces
};

ScreenReading readScreen(const fs::path& png) {
  ScreenReading reading;
  auto ppm = tavro::testing::runForOutput(
      {"sh", "-c", "pngtopnm < \"$0\" 2>/dev/null | pamdepth 255", png.string()}, {});
  std::istringstream header(ppm ? *ppm : std::string());
  std::string magic;
  int width = 0, height = 0, max = 0;
  header >> magic >> width >> height >> max;
  if (magic != "P6" || max != 255) return reading;
  const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
  if (ppm->size() < start + static_cast<std::size_t>(width) * height * 3) return reading;
  const auto isArtwork = [&](int i) {
    const char* p = ppm->data() + start + static_cast<std::size_t>(i) * 3;
    return p[0] == 20 && p[1] == 20 && p[2] == 20;
  };
  // Each patch of at least 8 x 8 pixels of that colour is one showing of the
  // artwork; a stray pixel of a text's edge is none.
  std::vector<char> seen(static_cast<std::size_t>(width) * height, 0);
  for (int i = 0; i < width * height; ++i) {
    if (seen[i] || !isArtwork(i)) continue;
    long size = 0;
    std::vector<int> todo{i};
    seen[i] = 1;
    while (!todo.empty()) {
      const int at = todo.back();
      todo.pop_back();
      ++size;
      const int x = at % width, y = at / width;
      for (const int next : {x > 0 ? at - 1 : -1, x + 1 < width ? at + 1 : -1,
                             y > 0 ? at - width : -1, y + 1 < height ? at + width : -1}) {
        if (next >= 0 && !seen[next] && isArtwork(next)) {
          seen[next] = 1;
          todo.push_back(next);
        }
      }
    }
    if (size >= 64) ++reading.artworks;
  }
  // Cropped to what is not the black root window, grey, three times the size:
  // tesseract reads a notification's small screen text reliably that way.
  const auto text = tavro::testing::runForOutput(
      {"sh", "-c",
       "pngtopnm < \"$0\" 2>/dev/null | pnmcrop -black 2>/dev/null | ppmtopgm | pnmscale 3 |"
       " pnmtopng > \"$0.ocr.png\" && tesseract \"$0.ocr.png\" - --psm 11 2>/dev/null",
       png.string()},
      {{"OMP_THREAD_LIMIT", "1"}});
  if (text) {
    std::istringstream words(*text);
    for (std::string word; words >> word;) reading.text += (reading.text.empty() ? "" : " ") + word;
  }
  return reading;
}

// One row for each notification server Debian 12 ships.
struct ServerRow {
  std::string name;     // of the test and its screenshot
  std::string package;  // the Debian package
  std::vector<std::string> command;
  bool showsAppName;  // in the notification itself
  EnvironmentChanges environment = {};
};

// Its name, in CTest's list and in failure messages.
void PrintTo(const ServerRow& row, std::ostream* out) { *out << row.name; }

std::vector<ServerRow> notificationServers() {
  const std::string multiarch = TAVRO_MULTIARCH;
  return {
      {"dunst",
       "dunst",
       {"/usr/bin/dunst", "-config", tavro::testing::dunstConfigFile().string()},
       false},
      {"xfce4_notifyd",
       "xfce4-notifyd",
       {"/usr/lib/" + multiarch + "/xfce4/notifyd/xfce4-notifyd"},
       false},
      {"notification_daemon",
       "notification-daemon",
       {"/usr/lib/notification-daemon/notification-daemon"},
       false},
      {"mate_notification_daemon",
       "mate-notification-daemon",
       {"/usr/lib/mate-notification-daemon/mate-notification-daemon"},
       false},
      {"lxqt_notificationd", "lxqt-notificationd", {"/usr/bin/lxqt-notificationd"}, true},
      // Plasma's shell is the server of a KDE session; its package brings some
      // 330 others, so it is not in scripts/packages.txt (docs/notifications.md).
      {"plasmashell",
       "plasma-workspace",
       {"/usr/bin/plasmashell", "--no-respawn"},
       true,
       {{"QT_QUICK_BACKEND", "software"}, {"KDE_FULL_SESSION", "true"}}},
  };
}

class DesktopNotificationServersTest : public DesktopNotificationsTest,
                                       public ::testing::WithParamInterface<ServerRow> {};

// The extension as the bundle carries it, with artwork from a loopback HTTPS server
// (trusted in a private mount namespace: root), on each server under a window
// manager: what the user sees is the artwork, once, and the texts as sent.
TEST_P(DesktopNotificationServersTest, TheUserSeesTheArtworkOnceAndTheTexts) {
  const ServerRow& row = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "trusting the test server needs root";
  if (!fs::exists(row.command.front())) {
    GTEST_SKIP() << row.command.front() << " is not installed (package " << row.package << ")";
  }
  XvfbDisplay display;
  if (!display.failure().empty()) GTEST_SKIP() << display.failure();
  if (const auto why = display.startWindowManager(); !why.empty()) GTEST_SKIP() << why;
  TempDir serverHome{"tavro-server-home"};
  tavro::testing::DesktopNotificationServer server(row.command, display.name(), bus_,
                                                   serverHome.path(), row.environment);
  if (!server.failure().empty()) GTEST_SKIP() << row.name << " cannot start: " << server.failure();

  TempDir work{"tavro-desktop-art"};
  const std::string png = artworkPng(work.path());
  ASSERT_FALSE(png.empty()) << "is the package netpbm installed?";
  tavro::testing::LoopbackHttpsServer https;
  https.route("/cover.png", tavro::testing::okReply("image/png", png));
  const fs::path ca = work.path() / "ca.pem";
  tavro::testing::writeFile(ca, https.certificatePem());
  RunningExtension extension(tavro::testing::commandTrustingCertificate(ca, kExtension),
                             extensionEnvironment());
  extension.send(
      {{"aps",
        {{"alert",
          {{"title", "Cover art arrived"},
           {"subtitle", "Fish & chips"},
           {"body", "Season two is out"}}}}},
       {"tavro", {{"artworkUrl", https.url("/cover.png")}, {"artworkType", "public.png"}}}});
  const auto lines = extension.waitForLines(1, 20s);
  ASSERT_EQ(lines.size(), 1u) << extension.standardError();
  ASSERT_EQ(lines[0]["attachments"].size(), 1u) << lines[0].dump();

  // Shown once it is on the screen and the screen has stopped changing (servers
  // fade and slide their notifications in).
  const fs::path shot = home_.path() / (row.name + ".png");
  ScreenReading reading;
  std::string previous;
  bool settled = waitUntil(
      [&] {
        if (!display.screenshotPng(shot)) return false;
        std::ifstream in(shot, std::ios::binary);
        std::string now((std::istreambuf_iterator<char>(in)), {});
        const bool same = now == previous;
        previous = std::move(now);
        if (!same) return false;
        reading = readScreen(shot);
        return reading.artworks > 0;
      },
      15s);
  if (fs::exists(shot)) {
    fs::create_directories(kArtifacts);
    fs::copy_file(shot, kArtifacts / ("desktop-notification-" + row.package + ".png"),
                  fs::copy_options::overwrite_existing);
  }
  ASSERT_TRUE(settled) << "the artwork never showed on " << row.name << ": " << server.log()
                       << extension.standardError();
  EXPECT_EQ(reading.artworks, 1) << "shown " << reading.artworks << " times";
  // Markup-like characters reach the user as typed, not as entities.
  for (const std::string text : {"Cover art arrived", "Fish & chips", "Season two is out"}) {
    EXPECT_NE(reading.text.find(text), std::string::npos)
        << "\"" << text << "\" not in: " << reading.text
        << " (is the package tesseract-ocr-eng installed?)";
  }
  if (row.showsAppName) {
    EXPECT_NE(reading.text.find("Tavro"), std::string::npos) << reading.text;
  }
  extension.closeInput();
  EXPECT_EQ(extension.waitForExit(20s), 0);
  EXPECT_EQ(extension.standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Debian12, DesktopNotificationServersTest,
                         ::testing::ValuesIn(notificationServers()),
                         [](const auto& row) { return row.param.name; });

}  // namespace

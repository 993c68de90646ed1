// The bundle's TavroRunnerSetup on a Linux desktop as its user meets it: an X
// server with a real window manager (openbox), or weston with the app as a native
// Wayland client; the alerts as GTK dialogs whose buttons are found where GTK drew
// them and clicked with the mouse, and a desktop whose startup-applications tool is
// installed (or not). No user manager answers in the throwaway home, so the login
// item is an autostart entry. On sway, which takes no input from a test, each alert
// that can be reached without a click is looked at and closed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/DialogDesktop.h"
#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"

namespace runner_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::ChildProcess;
using tavro::testing::DesktopKind;
using tavro::testing::EnvironmentChanges;
using tavro::testing::readFile;
using tavro::testing::WidgetReport;
using tavro::testing::writeFile;

constexpr char kExecutable[] = TAVRO_RUNNER_SETUP;
constexpr char kAppId[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
// The windows' title, by which taskbars and window lists show them.
constexpr char kAppName[] = "Tavro";
constexpr char kAgentLabel[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner";
constexpr char kBuild[] = TAVRO_BUILD_VERSION;
const fs::path kArtifacts = TAVRO_ARTIFACTS_DIR;

constexpr char kConsentGnome[] =
    "The runner connects your Tavro agents to supported tools on this computer. It can continue "
    "running after you quit Tavro. You can turn it off in Startup Applications.";
constexpr char kApprovalGnome[] =
    "Turn on the Tavro Agent Runner in Startup Applications, then return to Tavro.";
constexpr char kConsentFolder[] =
    "The runner connects your Tavro agents to supported tools on this computer. It can continue "
    "running after you quit Tavro. You can turn it off in the autostart folder "
    "(~/.config/autostart).";
constexpr char kApprovalFolder[] =
    "Turn on the Tavro Agent Runner in the autostart folder (~/.config/autostart), then return to "
    "Tavro.";
constexpr char kFailureGnome[] =
    "Install Tavro again, then try again from Tavro. If the issue continues, check Startup "
    "Applications in Tweaks.";
constexpr char kRunCommand[] = "Run this command in a terminal, then return to Tavro:";

class SetupAppDesktopTest : public ::testing::TestWithParam<DesktopKind> {
 protected:
  void SetUp() override {
    desktop_ = tavro::testing::DialogDesktop::start(GetParam());
    if (!desktop_->failure().empty()) {
      GTEST_SKIP() << "no " << tavro::testing::desktopName(GetParam())
                   << " desktop for the window test: " << desktop_->failure();
    }
    fs::create_directories(home());
    fs::create_directories(runtimeDir());
    fs::permissions(runtimeDir(), fs::perms::owner_all);
  }

  fs::path home() const { return home_.empty() ? tmp_.path() / "home" : home_; }
  fs::path runtimeDir() const { return runtime_.empty() ? tmp_.path() / "run" : runtime_; }
  fs::path dataDir() const { return tmp_.path() / "share"; }
  fs::path binDir() const { return tmp_.path() / "bin"; }
  fs::path started() const { return tmp_.path() / "tool-started"; }
  fs::path recordFile() const { return home() / ".local/share" / kAppId / "registration.json"; }
  fs::path autostartEntry() const {
    return home() / ".config/autostart" / (std::string(kAgentLabel) + ".desktop");
  }

  // GNOME's tool as Debian's gnome-tweaks installs it, its program a stand-in
  // that records its arguments and the startup notification it was given.
  void installTweaks() {
    writeFile(dataDir() / "applications/org.gnome.tweaks.desktop",
              "[Desktop Entry]\nName=Tweaks\nExec=gnome-tweaks\nTerminal=false\nType=Application\n"
              "StartupNotify=true\nOnlyShowIn=GNOME;Unity;Pantheon;\n");
    const fs::path program = binDir() / "gnome-tweaks";
    writeFile(program,
              "#!/bin/sh\n{ echo \"$0\"; echo \"DESKTOP_STARTUP_ID=$DESKTOP_STARTUP_ID\"; } > '" +
                  started().string() + ".tmp' && mv '" + started().string() + ".tmp' '" +
                  started().string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
  }

  EnvironmentChanges environment(const std::string& desktop) const {
    EnvironmentChanges env = tavro::testing::gtkSanitizerSuppressions();
    env.merge(tavro::testing::gtkWidgetReport(report_));
    env.merge(EnvironmentChanges{{"HOME", home().string()},
                                 {"XDG_RUNTIME_DIR", runtimeDir().string()},
                                 {"XDG_DATA_HOME", std::nullopt},
                                 {"XDG_CONFIG_HOME", std::nullopt},
                                 {"XDG_DATA_DIRS", dataDir().string() + ":/usr/share"},
                                 {"XDG_CURRENT_DESKTOP", desktop},
                                 {"PATH", binDir().string() + ":/usr/bin:/bin"},
                                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    // The runtime folder above stays the app's: the compositor's socket is named by path.
    env.merge(desktop_->clientEnvironment());
    return env;
  }

  // One launch of the app: waits for each alert in turn, checks and photographs
  // it, and clicks the button that `click` names (or, with kClose, closes it as its
  // title bar would); returns what each alert said.
  static constexpr char kClose[] = "";
  struct Step {
    std::string click;       // the button's label, or kClose
    std::string screenshot;  // file name in the artifacts without ".png", or empty
  };
  std::vector<WidgetReport> launch(const std::string& desktop, const std::vector<Step>& steps) {
    std::vector<WidgetReport> seen;
    tavro::testing::CapturedOutput log;
    fs::remove(report_);
    ChildProcess app = ChildProcess::spawn(
        {kExecutable},
        {.environmentChanges = environment(desktop), .out = log.stream(), .err = log.stream()});
    EXPECT_TRUE(app.started());
    for (const Step& step : steps) {
      SCOPED_TRACE(step.click == kClose ? "closing it" : "clicking " + step.click);
      // The app's own report first: it is written afresh only once the alert
      // before has gone and this one is up, so the window found next is this one.
      auto report = tavro::testing::waitForWidgetReport(report_, 1, app, 30s);
      if (!report) {
        ADD_FAILURE() << "no alert appeared; the app " << app.describe() << "\n"
                      << log.text().substr(0, 4000) << "\nthe windows:\n"
                      << desktop_->windows();
        return seen;
      }
      auto window = desktop_->waitForWindow(kAppId, app, 20s);
      if (!window) {
        ADD_FAILURE() << "the desktop shows no window of the app, which " << app.describe()
                      << "\nthe windows:\n"
                      << desktop_->windows();
        return seen;
      }
      seen.push_back(*report);
      // What the taskbar and the window list show: the app's name, and the id that
      // names the bundle's desktop entry (the class on X11, the app id on Wayland).
      EXPECT_EQ(window->title, kAppName);
      EXPECT_EQ(window->applicationId, kAppId);
      if (tavro::testing::XvfbDisplay* x11 = desktop_->x11()) {
        const std::string state = x11->windowProperty(window->id, "_NET_WM_STATE");
        EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
        EXPECT_EQ(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
      }
      // The first button of the alert is the default: marked, and last in GTK's order.
      EXPECT_TRUE(report->buttons.back().suggested);
      EXPECT_EQ(std::count_if(report->buttons.begin(), report->buttons.end(),
                              [](const auto& b) { return b.suggested; }),
                1);
      if (!step.screenshot.empty()) {
        EXPECT_TRUE(desktop_->screenshotPng(
            kArtifacts /
            (step.screenshot + "-" + tavro::testing::desktopName(GetParam()) + ".png")));
      }
      fs::remove(report_);  // the next alert's report starts afresh
      if (step.click == kClose) {
        EXPECT_TRUE(desktop_->close(*window));
      } else {
        const auto button = std::find_if(report->buttons.begin(), report->buttons.end(),
                                         [&](const auto& b) { return b.label == step.click; });
        if (button == report->buttons.end()) {
          ADD_FAILURE() << "no button " << step.click;
          return seen;
        }
        EXPECT_TRUE(desktop_->click(window->originX + button->x + button->width / 2,
                                    window->originY + button->y + button->height / 2));
      }
    }
    auto status = app.wait(30s);
    EXPECT_TRUE(status && !status->signalled) << "the app " << app.describe() << "\n"
                                              << log.text().substr(0, 4000);
    return seen;
  }

  // A line of the informative text that GTK wrapped does not end inside `path`.
  static void expectPathOnOneLine(const WidgetReport& report, const std::string& text,
                                  const std::string& path) {
    const tavro::testing::RenderedText* rendered = report.layoutOf(text);
    ASSERT_NE(rendered, nullptr) << "no label shows " << text;
    EXPECT_TRUE(
        std::any_of(rendered->lines.begin(), rendered->lines.end(),
                    [&](const std::string& line) { return line.find(path) != std::string::npos; }))
        << ::testing::PrintToString(rendered->lines);
  }

  tavro::testing::TempDir tmp_{"setup-app-desktop"};
  fs::path home_;     // a session's own home, else one in tmp_
  fs::path runtime_;  // its runtime folder, where a user manager may answer
  fs::path report_ = tmp_.path() / "widgets";
  std::unique_ptr<tavro::testing::DialogDesktop> desktop_;
};

std::string desktopTestName(const ::testing::TestParamInfo<DesktopKind>& info) {
  return tavro::testing::desktopName(info.param);
}

bool has(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_P(SetupAppDesktopTest, ConsentCancelledThenGivenOnGnome) {
  installTweaks();
  auto cancelled = launch("GNOME", {{"Cancel", ""}});
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_FALSE(fs::exists(recordFile())) << "a refused consent writes nothing";

  auto given = launch("GNOME", {{"Enable Runner", "runner-setup-consent"}});
  ASSERT_EQ(given.size(), 1u);
  EXPECT_TRUE(has(given[0].labels, "Enable the Tavro Agent Runner?"));
  EXPECT_TRUE(has(given[0].labels, kConsentGnome));
  EXPECT_EQ(given[0].buttons.front().label, "Cancel");
  EXPECT_EQ(given[0].buttons.back().label, "Enable Runner");
  EXPECT_EQ(readFile(recordFile()), std::string("{\"registeredBuild\":\"") + kBuild + "\"}");
  EXPECT_TRUE(fs::is_regular_file(autostartEntry()));
}

// The user turned the entry off in Startup Applications: the approval prompt,
// whose first button starts GNOME's tool as the desktop would.
TEST_P(SetupAppDesktopTest, ApprovalOpensTheDesktopsStartupApplicationsTool) {
  installTweaks();
  launch("GNOME", {{"Enable Runner", ""}});
  ASSERT_TRUE(fs::is_regular_file(autostartEntry()));
  std::ofstream(autostartEntry(), std::ios::app) << "Hidden=true\n";

  auto later = launch("GNOME", {{"Later", ""}});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_FALSE(fs::exists(started())) << "Later opens nothing";

  auto opened = launch("GNOME", {{"Open Tweaks", "runner-setup-approval"}});
  ASSERT_EQ(opened.size(), 1u) << "a tool that opened needs no second alert";
  EXPECT_TRUE(has(opened[0].labels, "Allow the Tavro Agent Runner"));
  EXPECT_TRUE(has(opened[0].labels, kApprovalGnome));
  for (int i = 0; i < 250 && !fs::exists(started()); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(started())) << "the tool was not started";
  const std::string record = readFile(started());
  EXPECT_EQ(record.substr(0, record.find('\n')), (binDir() / "gnome-tweaks").string());
  // GDK's launch context: the startup notification that lets the tool come up in
  // front. Weston 10 has no activation protocol to hand out a token with; it puts a
  // new window in front by itself.
  if (GetParam() == DesktopKind::x11) {
    EXPECT_EQ(record.find("DESKTOP_STARTUP_ID=\n"), std::string::npos) << record;
  }
}

// A desktop without a known tool: the button says what it does, and the alert
// after it holds the command, which does what it says.
TEST_P(SetupAppDesktopTest, WithoutAToolTheSecondAlertGivesTheCommand) {
  auto consent = launch("", {{"Enable Runner", "runner-setup-consent-without-tool"}});
  ASSERT_EQ(consent.size(), 1u);
  ASSERT_TRUE(fs::is_regular_file(autostartEntry()));
  expectPathOnOneLine(consent[0], kConsentFolder, "(~/.config/autostart).");
  std::ofstream(autostartEntry(), std::ios::app) << "Hidden=true\n";

  auto shown = launch(
      "", {{"Show Command", "runner-setup-approval-without-tool"}, {"OK", "runner-setup-command"}});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(has(shown[0].labels, kApprovalFolder));
  expectPathOnOneLine(shown[0], kApprovalFolder, "(~/.config/autostart),");
  EXPECT_TRUE(has(shown[1].labels, "Allow the Tavro Agent Runner"));
  EXPECT_TRUE(has(shown[1].labels, kRunCommand));
  ASSERT_EQ(shown[1].selectable.size(), 1u);
  const std::string command = shown[1].selectable[0];
  EXPECT_EQ(command.rfind("sed -i ", 0), 0u) << command;
  EXPECT_TRUE(command.ends_with(" '" + autostartEntry().string() + "'")) << command;
  // Run as the user would paste it: the keys that can turn the entry off are gone,
  // the rest stays, and the next launch has nothing to ask.
  std::string on = readFile(autostartEntry());
  for (const std::string line : {"X-GNOME-Autostart-enabled=true\n", "Hidden=true\n"}) {
    ASSERT_NE(on.find(line), std::string::npos) << on;
    on.erase(on.find(line), line.size());
  }
  ASSERT_TRUE(tavro::testing::runForOutput({"sh", "-c", command}, {}).has_value());
  EXPECT_EQ(readFile(autostartEntry()), on);
  EXPECT_TRUE(launch("", {}).empty());
}

// The same desktop with a systemd user manager, as a Debian session has one: the
// agent is a user service, which no desktop tool shows or can unmask.
class SetupAppDesktopOverSystemdTest : public SetupAppDesktopTest {
 protected:
  void SetUp() override {
    if (!manager_.running()) GTEST_SKIP() << "no systemd user manager: " << manager_.skipReason();
    home_ = manager_.home();
    runtime_ = manager_.runtimeDirectory();
    SetupAppDesktopTest::SetUp();
  }
  tavro::testing::SystemdUserManager manager_;
};

TEST_P(SetupAppDesktopOverSystemdTest, AMaskedServiceGetsTheCommandThatLiftsIt) {
  const std::string unit = std::string(kAgentLabel) + ".service";
  installTweaks();
  ASSERT_EQ(manager_.systemctl({"mask", unit}).status, 0);
  auto shown = launch("GNOME", {{"Show Command", "runner-setup-approval-systemd"},
                                {"OK", "runner-setup-command-systemd"}});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(has(shown[0].labels,
                  "Turn on the Tavro Agent Runner in the systemd user services (systemctl "
                  "--user), then return to Tavro."));
  EXPECT_TRUE(has(shown[1].labels, kRunCommand));
  EXPECT_EQ(shown[1].selectable, std::vector<std::string>{"systemctl --user unmask " + unit});
  EXPECT_FALSE(fs::exists(started())) << "no desktop tool can lift a mask";
  ASSERT_EQ(manager_.systemctl({"unmask", unit}).status, 0);
}

TEST_P(SetupAppDesktopTest, FailureAlertNamesTheDesktopsPlaces) {
  installTweaks();
  writeFile(recordFile(), "not a record");
  auto shown = launch("GNOME", {{"OK", "runner-setup-failure"}});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(has(shown[0].labels, "Couldn’t set up the Tavro Agent Runner"));
  EXPECT_TRUE(has(shown[0].labels, kFailureGnome));
  EXPECT_EQ(shown[0].buttons.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Desktops, SetupAppDesktopTest,
                         ::testing::Values(DesktopKind::x11, DesktopKind::weston), desktopTestName);
INSTANTIATE_TEST_SUITE_P(Desktops, SetupAppDesktopOverSystemdTest,
                         ::testing::Values(DesktopKind::x11, DesktopKind::weston), desktopTestName);

// sway takes no input from a test, so only the alerts that come up without a click
// are seen there: each under the app's name and id, closed as its title bar would
// close it, which answers its other button.
class SetupAppOnSwayTest : public SetupAppDesktopOverSystemdTest {};

TEST_P(SetupAppOnSwayTest, EachAlertIsListedUnderTheAppsNameAndClosesToItsOtherButton) {
  installTweaks();
  auto consent = launch("GNOME", {{kClose, "runner-setup-consent-systemd"}});
  ASSERT_EQ(consent.size(), 1u);
  EXPECT_TRUE(has(consent[0].labels, "Enable the Tavro Agent Runner?"));
  EXPECT_FALSE(fs::exists(recordFile())) << "closing the consent prompt refuses it";

  const std::string unit = std::string(kAgentLabel) + ".service";
  ASSERT_EQ(manager_.systemctl({"mask", unit}).status, 0);
  auto approval = launch("GNOME", {{kClose, "runner-setup-approval-systemd"}});
  ASSERT_EQ(approval.size(), 1u);
  EXPECT_EQ(approval[0].buttons.back().label, "Show Command");
  ASSERT_EQ(manager_.systemctl({"unmask", unit}).status, 0);

  writeFile(recordFile(), "not a record");
  auto failure = launch("GNOME", {{kClose, "runner-setup-failure-systemd"}});
  ASSERT_EQ(failure.size(), 1u);
  EXPECT_TRUE(has(failure[0].labels, "Couldn’t set up the Tavro Agent Runner"));
}

INSTANTIATE_TEST_SUITE_P(Desktops, SetupAppOnSwayTest, ::testing::Values(DesktopKind::sway),
                         desktopTestName);

}  // namespace
}  // namespace runner_setup

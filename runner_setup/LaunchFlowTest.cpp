#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/application/SharedApplication.h"
#include "runner_setup/RunnerSetup.h"
#include "runner_setup/testing/InMemoryLoginItems.h"
#include "runner_setup/testing/MacPlatformWords.h"
#include "tests/fixtures/ScopedEnv.h"
#include "tests/fixtures/TempDir.h"

namespace runner_setup {
namespace {

using platform::Error;
using platform::InfoEntry;
using tavro::testing::InMemoryLoginItems;

// Answers count up from the first button: for the consent alert kFirst is "Enable Runner" and
// kFirst + 1 is "Cancel".
constexpr long kFirst = platform::kAlertFirstButtonReturn;
constexpr char kBuild[] = "42";
// Spelled out apart from kSetupAppIdentifier, so a change to that identifier shows up as a failing
// test.
constexpr char kSubsystem[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
constexpr char kFailureMessage[] = "Couldn’t set up the Tavro Agent Runner";
// What composeText() must make of the failure template with the macOS words: {install} becomes "in
// Applications", {place} "Login Items & Extensions" and {application} "System Settings".
constexpr char kFailureInformative[] =
    "Install Tavro in Applications, then try again from Tavro. If the issue continues, check "
    "Login Items & Extensions in System Settings.";
constexpr char kConsentMessage[] = "Enable the Tavro Agent Runner?";
constexpr char kApprovalMessage[] = "Allow the Tavro Agent Runner";

// The application's process exit, counted and its status kept instead of taken.
int gExits = 0;
// Neither outcome uses -1 (0 is completed, 1 is failed), so a launch that never terminates cannot
// look like either.
int gExitStatus = -1;
// Returns to its caller, as a real exit would not, so a second termination would show as a count
// of 2.
void recordExit(int status) {
  gExitStatus = status;
  ++gExits;
}

enum class BundleKind { build, noBuild, throws };

class FakeBundle final : public platform::BundleInfo {
 public:
  explicit FakeBundle(BundleKind kind) : kind_(kind) {}
  InfoEntry objectForInfoDictionaryKey(std::string_view) const override {
    // Not an ErrorException, so it lands in launchTask()'s catch-all and is reported under
    // kUnexpectedErrorDomain.
    if (kind_ == BundleKind::throws) throw std::runtime_error("the bundle went away");
    if (kind_ == BundleKind::noBuild) return InfoEntry{};
    return InfoEntry{InfoEntry::Kind::text, kBuild};
  }

 private:
  BundleKind kind_;
};

struct LogLine {
  platform::LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
};

class RecordingSink final : public platform::LogSink {
 public:
  void write(platform::LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    // Copies the text, since the lines are read after the run, when what the views refer to may be
    // gone.
    lines.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
  }
  std::vector<LogLine> lines;
};

// Answers alerts from a script, and checks how the app stands when each comes up.
class ScriptedAlerts final : public platform::AlertPresenter {
 public:
  ScriptedAlerts(const platform::SharedApplication& app, std::vector<long> answers)
      : app_(app), answers_(std::move(answers)) {}
  long runModal(const platform::Alert& alert) override {
    shown.push_back(alert);
    if (!app_.isActive()) ADD_FAILURE() << "\"" << alert.messageText << "\" is not in front";
    // Catches a wrong order that the final exit count cannot show: an alert after termination
    // would still leave that count at 1.
    if (gExits != 0) ADD_FAILURE() << "\"" << alert.messageText << "\" came after terminate";
    // A used-up script presses the first button. In "the service's error" the one answer goes to
    // the consent alert, and the failure alert gets this default.
    if (answers_.empty()) return kFirst;
    const long answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  }
  std::vector<platform::Alert> shown;

 private:
  const platform::SharedApplication& app_;
  std::vector<long> answers_;
};

struct Scenario {
  BundleKind bundle = BundleKind::build;
  std::optional<std::string> record = std::nullopt;  // registration.json's content, if any
  // In the cases below, unless the pass fails earlier, a first status of 0 brings the consent
  // alert, 2 the approval alert, and 1 with a record of the same build no alert.
  std::vector<long> statuses = {0};
  std::vector<std::optional<Error>> registerResults = {std::nullopt};
  std::vector<long> answers = {};
};

struct Launched {
  int exits = 0;
  int exitStatus = -1;
  std::vector<LogLine> log;
  std::vector<platform::Alert> alerts;
  int settingsOpened = 0;

  // Keeps the order of showing, so a comparison checks the sequence and number of alerts as well
  // as their titles.
  std::vector<std::string> alertMessages() const {
    std::vector<std::string> out;
    for (const auto& alert : alerts) out.push_back(alert.messageText);
    return out;
  }
};

// One launch through the app's entry, on a loop of the test's own, with
// registration.json under a fresh XDG_DATA_HOME.
Launched launch(const Scenario& scenario) {
  // Declared before `env`, so the folder outlasts the variable that points to it.
  tavro::testing::TempDir dataHome;
  tavro::testing::ScopedEnv env("XDG_DATA_HOME", dataHome.path().string());
  if (scenario.record) {
    tavro::testing::writeFile(dataHome.path() / kSubsystem / "registration.json", *scenario.record);
  }
  gExits = 0;
  gExitStatus = -1;
  asio::io_context loop;
  platform::SharedApplication app(loop, &recordExit);
  ScriptedAlerts alerts(app, scenario.answers);
  auto sink = std::make_shared<RecordingSink>();
  InMemoryLoginItems loginItems;
  loginItems.scriptStatuses(scenario.statuses);
  loginItems.scriptRegisterResults(scenario.registerResults);
  FakeBundle bundle(scenario.bundle);

  // `application` is not set here: runnerSetupMain() fills it from its argument.
  RunnerSetupPlatform services;
  services.bundle = &bundle;
  services.fileSystem = &platform::FileSystem::real();
  services.loginItems = &loginItems;
  services.alerts = &alerts;
  services.logSink = sink;
  services.words = &tavro::testing::kMacPlatformWords;
  // Without this the pass would be spawned on platform::mainLoop() instead of the loop that `app`
  // was built with.
  services.mainLoop = &loop;
  // The return value is 0 for failed passes too; the outcome arrives through recordExit().
  EXPECT_EQ(runnerSetupMain(app, services), 0);
  EXPECT_EQ(app.activationPolicy(), platform::ActivationPolicy::accessory);
  return {gExits, gExitStatus, sink->lines, alerts.shown,
          loginItems.openSystemSettingsLoginItemsCount()};
}

// Declining consent or putting off approval also completes the pass: launchTask() exits with 1
// only when an exception reaches it.
TEST(LaunchFlowTest, PassesThatEndNormallyTerminateWithNoFailureAlertAndNoLog) {
  struct Case {
    const char* name;
    Scenario scenario;
    std::vector<std::string> expectedAlerts;
    int expectedSettingsOpened;
  };
  // Gives {"registeredBuild":"42"}, the same build that FakeBundle reports.
  const std::string confirmed = std::string("{\"registeredBuild\":\"") + kBuild + "\"}";
  const Case cases[] = {
      {"nothing to do: nothing shown", {.record = confirmed, .statuses = {1}}, {}, 0},
      {"first registration", {.statuses = {0, 0, 1}, .answers = {kFirst}}, {kConsentMessage}, 0},
      {"consent declined", {.statuses = {0}, .answers = {kFirst + 1}}, {kConsentMessage}, 0},
      {"approval: Open System Settings",
       {.statuses = {2}, .answers = {kFirst}},
       {kApprovalMessage},
       1},
      {"approval: Later", {.statuses = {2}, .answers = {kFirst + 1}}, {kApprovalMessage}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launched launched = launch(c.scenario);
    EXPECT_EQ(launched.exits, 1);
    EXPECT_EQ(launched.exitStatus, 0) << "a pass that completes exits 0";
    // The streamed message is evaluated only if the expectation fails, so front() is not called on
    // an empty log.
    EXPECT_TRUE(launched.log.empty()) << launched.log.front().message;
    EXPECT_EQ(launched.alertMessages(), c.expectedAlerts);
    EXPECT_EQ(launched.settingsOpened, c.expectedSettingsOpened);
  }
}

TEST(LaunchFlowTest, AFailureIsLoggedWithDomainAndCodeAndAlertedBeforeTheAppQuits) {
  struct Case {
    const char* name;
    Scenario scenario;
    std::string expectedLine;
    std::vector<std::string> expectedAlerts;
  };
  const std::string decoding = std::string(kDecodingErrorDomain);
  // The service's error comes after the user has agreed, so the consent alert precedes the failure
  // alert. The other three fail before any prompt and show the failure alert alone.
  const Case cases[] = {
      {"the service's error",
       {.statuses = {0},
        .registerResults = {Error{"SMAppServiceErrorDomain", 5, "io"}},
        .answers = {kFirst}},
       "Runner setup failed (SMAppServiceErrorDomain code 5).",
       {kConsentMessage, kFailureMessage}},
      {"the app's own error",
       {.bundle = BundleKind::noBuild},
       "Runner setup failed (TavroRunnerSetup.RegistrationError code 0).",
       {kFailureMessage}},
      {"a decoding error",
       {.record = "not json"},
       "Runner setup failed (" + decoding + " code " +
           std::to_string(DecodingError::dataCorrupted) + ").",
       {kFailureMessage}},
      {"an exception that is no platform error",
       {.bundle = BundleKind::throws},
       "Runner setup failed (" + std::string(kUnexpectedErrorDomain) + " code " +
           std::to_string(kUnexpectedErrorCode) + ").",
       {kFailureMessage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launched launched = launch(c.scenario);
    // An assertion, because the lines below index log[0]; if it fails, the remaining cases are not
    // run.
    ASSERT_EQ(launched.log.size(), 1u);
    EXPECT_EQ(launched.log[0].level, platform::LogLevel::error);
    EXPECT_EQ(launched.log[0].subsystem, kSubsystem);
    EXPECT_EQ(launched.log[0].category, "Registration");
    EXPECT_EQ(launched.log[0].message, c.expectedLine);
    EXPECT_EQ(launched.alertMessages(), c.expectedAlerts);
    // The failure alert is the last one in each case, whether or not a consent alert came before
    // it.
    const platform::Alert& failure = launched.alerts.back();
    EXPECT_EQ(failure.informativeText, kFailureInformative);
    EXPECT_EQ(failure.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(launched.exits, 1);  // and, checked at the alert, not before it
    EXPECT_EQ(launched.exitStatus, 1) << "a pass that ends with the failure alert exits 1";
  }
}

}  // namespace
}  // namespace runner_setup

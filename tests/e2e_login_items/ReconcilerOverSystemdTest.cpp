// Whole reconciliation passes over the real systemd backend and a real user
// manager; only the alerts, the app object and the build number are stand-ins.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <thread>

#include "platform/login_items/SystemdLoginItems_linux.h"
#include "runner_setup/Identifiers.h"
#include "runner_setup/RunnerSetup.h"
#include "tests/fixtures/ScopedEnv.h"
#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::readFile;
using tavro::testing::SystemdUserManager;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

constexpr char kPlistName[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.plist";
constexpr char kUnit[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.service";
constexpr char kSubsystem[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
constexpr char kConsentMessage[] = "Enable the Tavro Agent Runner?";
constexpr char kApprovalMessage[] = "Allow the Tavro Agent Runner";
constexpr char kBuild[] = "7";

class Build final : public platform::BundleInfo {
 public:
  platform::InfoEntry objectForInfoDictionaryKey(std::string_view key) const override {
    if (key != "CFBundleVersion") return {};
    return {platform::InfoEntry::Kind::text, kBuild};
  }
};

class NoWindowApp final : public platform::Application {
 public:
  void activate() override {}
  void terminate() override {}
};

// Answers every alert with its first button and remembers the message texts and
// the texts given to copy.
class FirstButton final : public platform::AlertPresenter {
 public:
  long runModal(const platform::Alert& alert) override {
    shown.push_back(alert.messageText);
    if (!alert.selectableText.empty()) toCopy.push_back(alert.selectableText);
    return platform::kAlertFirstButtonReturn;
  }
  std::vector<std::string> shown;
  std::vector<std::string> toCopy;
};

class NoLog final : public platform::LogSink {
 public:
  void write(platform::LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

class ReconcilerOverSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!manager_.running()) GTEST_SKIP() << "no systemd user manager: " << manager_.skipReason();
    fs::create_directories(contents_ / "Helpers");
    fs::copy_file(TAVRO_TEST_AGENT, contents_ / "Helpers/test agent");
    fs::create_directories(records_);
    writeFile(contents_ / "Library/LaunchAgents" / kPlistName,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>Label</key><string>" TAVRO_ORG_PREFIX
              ".Tavro.AgentRunner</string>"
              "<key>BundleProgram</key><string>Contents/Helpers/test agent</string>"
              "<key>ProgramArguments</key><array><string>agent</string><string>" +
                  records_.string() +
                  "</string></array><key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></"
                  "plist>");
    items_ = platform::makeSystemdLoginItems({contents_, manager_.unitDirectory(),
                                              manager_.runtimeDirectory(),
                                              runner_setup::loginItemsProduct()});
  }

  // One pass, as the launch flow runs it; "" when it completed, else the error.
  std::string pass() {
    Build build;
    runner_setup::RunnerSetupDelegate delegate({&build, &platform::FileSystem::real(), items_.get(),
                                                &alerts_, &app_, std::make_shared<NoLog>()});
    asio::io_context loop;
    std::string outcome = "never ended";
    asio::co_spawn(loop, delegate.updateRegistration(), [&](std::exception_ptr failure) {
      outcome.clear();
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const platform::ErrorException& e) {
        outcome =
            e.error().domain + " " + std::to_string(e.error().code) + " " + e.error().description;
      } catch (const std::exception& e) {
        outcome = e.what();
      }
    });
    loop.run();
    return outcome;
  }

  bool agentStarted() const {
    for (int i = 0; i < 250; ++i) {
      for (const auto& e : fs::directory_iterator(records_)) {
        if (e.path().filename().string()[0] != '.') return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  SystemdUserManager manager_;
  TempDir dir_{"tavro-reconcile"};
  tavro::testing::ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  fs::path contents_ = dir_.path() / "Tavro.app" / "Contents";
  fs::path records_ = dir_.path() / "records";
  fs::path record_ = dir_.path() / "data" / kSubsystem / "registration.json";
  std::unique_ptr<platform::LoginItems> items_;
  FirstButton alerts_;
  NoWindowApp app_;
};

TEST_F(ReconcilerOverSystemd, MaskedUnitGetsTheApprovalPromptAndUnmaskingLetsTheNextPassRegister) {
  ASSERT_EQ(manager_.systemctl({"mask", kUnit}).status, 0);
  auto refused = items_->agentServiceWithPlistName(kPlistName)->registerAndReturnError();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            (platform::Error{std::string(platform::kSMAppServiceErrorDomain), 1, ""}));

  EXPECT_EQ(pass(), "");
  // The approval prompt, then the alert with the command that lifts the mask.
  EXPECT_EQ(alerts_.shown, (std::vector<std::string>{kApprovalMessage, kApprovalMessage}));
  EXPECT_EQ(alerts_.toCopy,
            std::vector<std::string>{std::string("systemctl --user unmask ") + kUnit});
  EXPECT_FALSE(fs::exists(record_)) << "nothing is saved while approval is required";

  ASSERT_EQ(manager_.systemctl({"unmask", kUnit}).status, 0);
  alerts_.shown.clear();
  alerts_.toCopy.clear();
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(alerts_.shown, std::vector<std::string>{kConsentMessage});
  EXPECT_EQ(manager_.systemctl({"is-enabled", kUnit}).text, "enabled");
  EXPECT_TRUE(agentStarted());
  ASSERT_TRUE(fs::exists(record_));
  EXPECT_NE(readFile(record_).find("\"registeredBuild\":\"7\""), std::string::npos)
      << readFile(record_);

  // A pass with everything current shows nothing and writes nothing.
  const auto written = fs::last_write_time(record_);
  alerts_.shown.clear();
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(alerts_.shown.empty());
  EXPECT_EQ(fs::last_write_time(record_), written);
}

// A pass killed between enabling the unit and starting it leaves an enabled unit,
// written since its agent last started, and the pending registration; the next
// pass must start the agent rather than take "enabled" for done.
TEST_F(ReconcilerOverSystemd, AnEnabledUnitThatNeverStartedIsRegisteredAgainByTheNextPass) {
  ASSERT_EQ(pass(), "");
  ASSERT_TRUE(agentStarted());
  ASSERT_EQ(manager_.systemctl({"stop", kUnit}).status, 0);
  for (const auto& e : fs::directory_iterator(records_)) fs::remove(e.path());
  const fs::path unitFile = manager_.unitDirectory() / kUnit;
  writeFile(unitFile, readFile(unitFile));
  ASSERT_EQ(manager_.systemctl({"daemon-reload"}).status, 0);
  ASSERT_EQ(manager_.systemctl({"is-enabled", kUnit}).text, "enabled");
  ASSERT_EQ(manager_.systemctl({"is-active", kUnit}).text, "inactive");
  writeFile(record_,
            std::string("{\"pending\":{\"build\":\"") + kBuild + "\",\"phase\":\"registering\"}}");

  alerts_.shown.clear();
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(alerts_.shown.empty()) << "the pending build needs no consent";
  EXPECT_EQ(manager_.systemctl({"is-active", kUnit}).text, "active");
  EXPECT_TRUE(agentStarted()) << "the pass ended without a running agent";
  EXPECT_EQ(readFile(record_), std::string("{\"registeredBuild\":\"") + kBuild + "\"}");
}

// A launcher that cannot run fails the pass with the start's error, in the POSIX
// domain, and leaves no unit that a later pass would take for a registration.
TEST_F(ReconcilerOverSystemd, ALauncherThatCannotRunFailsThePassAndLeavesNoRegistration) {
  fs::permissions(contents_ / "Helpers/test agent", fs::perms::owner_read);
  const std::string outcome = pass();
  EXPECT_EQ(outcome.rfind("NSPOSIXErrorDomain ", 0), 0u) << outcome;
  EXPECT_NE(manager_.systemctl({"is-enabled", kUnit}).text, "enabled");
  EXPECT_EQ(readFile(record_),
            std::string("{\"pending\":{\"build\":\"") + kBuild + "\",\"phase\":\"registering\"}}");

  // Mended, the next pass registers without asking again.
  fs::permissions(contents_ / "Helpers/test agent", fs::perms::owner_all);
  alerts_.shown.clear();
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(alerts_.shown.empty());
  EXPECT_TRUE(agentStarted());
}

}  // namespace

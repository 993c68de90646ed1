// The real TavroRunnerSetup from a copy of the assembled bundle, against a real
// systemd user manager, answered through a pseudo-terminal as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TerminalSession.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::ManagerSocketWatch;
using tavro::testing::readFile;
using tavro::testing::SystemdUserManager;
using tavro::testing::TempDir;
using tavro::testing::TerminalSession;
using tavro::testing::writeFile;

constexpr char kUnit[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.service";
constexpr char kSubsystem[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
constexpr char kConsentMessage[] = "Enable the Tavro Agent Runner?";
constexpr char kApprovalMessage[] = "Allow the Tavro Agent Runner";
// How every terminal prompt asks: "Press Enter for the default, ..." or, with one
// button, "Press Enter for OK: ".
constexpr char kAnswerPrompt[] = "Press Enter for ";
constexpr char kFailureMessage[] = "Couldn’t set up the Tavro Agent Runner";
// The marks of the unit and the entry, as earlier releases wrote them into users'
// homes: what the setup app writes must stay the same, or it would no longer know
// its own files.
constexpr char kUnitMark[] = "\nX-TavroLoginItem=" TAVRO_ORG_PREFIX ".Tavro.AgentRunner\n";
constexpr char kEntryMark[] = "\nX-Tavro-Agent=" TAVRO_ORG_PREFIX ".Tavro.AgentRunner\n";

class SetupAppEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!manager_.running()) GTEST_SKIP() << "no systemd user manager: " << manager_.skipReason();
    fs::create_directories(app_.parent_path());
    fs::copy(TAVRO_APP_DIR, app_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  fs::path contents() const { return app_ / "Contents"; }
  fs::path record() const { return manager_.dataHome() / kSubsystem / "registration.json"; }
  fs::path unitFile() const { return manager_.unitDirectory() / kUnit; }

  // The environment of a desktop session without a display: the prompts come
  // on the terminal.
  std::vector<std::string> sessionEnvironment(const fs::path& runtimeDirectory) const {
    auto env = manager_.environment();
    for (auto& e : env) {
      if (e.starts_with("XDG_RUNTIME_DIR=")) e = "XDG_RUNTIME_DIR=" + runtimeDirectory.string();
    }
    env.push_back("TERM=dumb");
    return env;
  }

  // One launch; types `answer` at the first prompt when one comes. Returns what
  // the terminal showed; the exit status must be 0 unless the pass is expected to
  // fail (whose exit status is not this test's matter).
  std::string launch(const std::optional<std::string>& answer,
                     std::optional<fs::path> runtime = std::nullopt, bool expectSuccess = true) {
    TerminalSession session(contents() / "MacOS/TavroRunnerSetup",
                            sessionEnvironment(runtime.value_or(manager_.runtimeDirectory())));
    EXPECT_TRUE(session.started());
    if (answer) {
      EXPECT_TRUE(session.waitFor(kAnswerPrompt, 30s)) << "no prompt came; the terminal showed:\n"
                                                       << session.output();
      session.type(*answer);
    }
    const int status = session.exitStatus(30s);
    if (expectSuccess) {
      EXPECT_EQ(status, 0) << session.output();
    } else {
      EXPECT_GE(status, 0) << "it did not end: " << session.output();
    }
    return session.output();
  }

  // The unit's program, as the manager will run it.
  std::string execStart() const {
    return manager_.systemctl({"show", "-p", "ExecStart", "--value", kUnit}).text;
  }

  void setBuild(const std::string& build) {
    const fs::path info = contents() / "Info.plist";
    std::string text = readFile(info);
    const auto key = text.find("<key>CFBundleVersion</key>");
    ASSERT_NE(key, std::string::npos) << text;
    const auto open = text.find("<string>", key) + std::string("<string>").size();
    const auto close = text.find("</string>", open);
    ASSERT_NE(close, std::string::npos) << text;
    text.replace(open, close - open, build);
    writeFile(info, text);
  }

  // The unit's main process, once the launcher replaced itself, is the runtime
  // running the bundle's runner script.
  bool agentRunsRunnerScript() const {
    const std::string script = (contents() / "Resources/AgentRunner/runner.mjs").string();
    for (int i = 0; i < 250; ++i) {
      const std::string pid = manager_.systemctl({"show", "-p", "MainPID", "--value", kUnit}).text;
      std::error_code ec;
      if (!pid.empty() && pid != "0" && fs::exists("/proc/" + pid + "/cmdline", ec)) {
        std::string cmdline = readFile("/proc/" + pid + "/cmdline");
        if (cmdline.find(script) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // What the manager says about the unit, for failure messages.
  std::string unitReport() const {
    return manager_.systemctl({"status", "--no-pager", kUnit}).text + "\n" +
           manager_.systemctl({"show", "-p", "Result,ExecMainCode,ExecMainStatus,NRestarts", kUnit})
               .text;
  }

  std::string recordText() const {
    return fs::exists(record()) ? readFile(record()) : "(no record)";
  }

  SystemdUserManager manager_;
  TempDir dir_{"tavro-e2e"};
  fs::path app_ = dir_.path() / "Applications" / "Tavro.app";
};

TEST_F(SetupAppEndToEnd, ConsentRegistersThenQuietThenANewBuildReRegistersWithoutAsking) {
  const std::string first = launch("\n");
  EXPECT_NE(first.find(kConsentMessage), std::string::npos) << first;
  EXPECT_EQ(recordText(), "{\"registeredBuild\":\"" TAVRO_BUILD_VERSION "\"}");
  EXPECT_EQ(manager_.systemctl({"is-enabled", kUnit}).text, "enabled");
  EXPECT_EQ(manager_.systemctl({"is-active", kUnit}).text, "active") << unitReport();
  EXPECT_NE(readFile(unitFile()).find(kUnitMark), std::string::npos) << readFile(unitFile());
  const fs::path launcher = contents() / "Helpers/tavro-agent-runner";
  EXPECT_NE(manager_.systemctl({"show", "-p", "ExecStart", "--value", kUnit})
                .text.find("path=" + launcher.string() + " "),
            std::string::npos)
      << manager_.systemctl({"show", "-p", "ExecStart", "--value", kUnit}).text;

  EXPECT_TRUE(agentRunsRunnerScript()) << "the launcher did not hand over to the runner\n"
                                       << unitReport();

  // Nothing to do: nothing shown, nothing written.
  const auto recordTime = fs::last_write_time(record());
  const auto unitTime = fs::last_write_time(unitFile());
  const std::string second = launch(std::nullopt);
  EXPECT_EQ(second, "");
  EXPECT_EQ(fs::last_write_time(record()), recordTime);
  EXPECT_EQ(fs::last_write_time(unitFile()), unitTime);

  // A new build: re-registered without a prompt, the new build recorded.
  setBuild("e2e-2");
  const std::string third = launch(std::nullopt);
  EXPECT_EQ(third.find(kConsentMessage), std::string::npos) << third;
  EXPECT_EQ(recordText(), "{\"registeredBuild\":\"e2e-2\"}");
  EXPECT_NE(fs::last_write_time(unitFile()), unitTime) << "the unit was not written again";
  EXPECT_EQ(manager_.systemctl({"is-enabled", kUnit}).text, "enabled");
  EXPECT_EQ(manager_.systemctl({"is-active", kUnit}).text, "active") << unitReport();
}

TEST_F(SetupAppEndToEnd, MaskedByTheUserShowsTheApprovalPrompt) {
  launch("\n");
  ASSERT_EQ(manager_.systemctl({"mask", kUnit}).status, 0);
  const std::string before = recordText();
  // The approval prompt's default button, "Show Command": no desktop settings can
  // lift a mask, so the alert after it gives the command that does (the second
  // Enter answers that one).
  const std::string shown = launch("\n\n");
  EXPECT_NE(shown.find(kApprovalMessage), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kConsentMessage), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string("systemctl --user unmask ") + kUnit), std::string::npos)
      << shown;
  EXPECT_EQ(recordText(), before);
}

TEST_F(SetupAppEndToEnd, WithoutAUserManagerTheAgentBecomesAnAutostartEntry) {
  TempDir emptyRuntime("tavro-e2e-no-manager");
  const std::string shown = launch("\n", emptyRuntime.path());
  EXPECT_NE(shown.find(kConsentMessage), std::string::npos) << shown;
  const fs::path entry =
      manager_.configHome() / "autostart" / (TAVRO_ORG_PREFIX ".Tavro.AgentRunner.desktop");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(
      readFile(entry).find("Exec=\"" + (contents() / "Helpers/tavro-agent-runner").string() + "\""),
      std::string::npos)
      << readFile(entry);
  EXPECT_NE(readFile(entry).find(kEntryMark), std::string::npos) << readFile(entry);
  EXPECT_EQ(recordText(), "{\"registeredBuild\":\"" TAVRO_BUILD_VERSION "\"}");
  EXPECT_FALSE(fs::exists(unitFile()));
}

// The unit of a bundle that moved runs a launcher that is not this bundle's: it is
// no registration of this bundle, and the pass registers again from the new place
// (asking again, as for any registration that is gone).
TEST_F(SetupAppEndToEnd, AMovedBundleRegistersItsAgentAgainFromWhereItIsNow) {
  launch("\n");
  ASSERT_TRUE(agentRunsRunnerScript()) << unitReport();
  const fs::path moved = dir_.path() / "Moved Apps" / "Tavro.app";
  fs::create_directories(moved.parent_path());
  fs::rename(app_, moved);
  app_ = moved;

  const std::string shown = launch("\n");
  EXPECT_NE(shown.find(kConsentMessage), std::string::npos) << shown;
  EXPECT_NE(execStart().find("path=" + (contents() / "Helpers/tavro-agent-runner").string() + " "),
            std::string::npos)
      << execStart();
  EXPECT_TRUE(agentRunsRunnerScript()) << "the agent does not run from the new place\n"
                                       << unitReport();
  EXPECT_EQ(recordText(), "{\"registeredBuild\":\"" TAVRO_BUILD_VERSION "\"}");
  EXPECT_EQ(launch(std::nullopt), "") << "a pass after that has nothing to do";
}

// A new build installed in another folder, with the earlier one still there (a
// versioned install folder, an image mounted at a new place): the login item is
// the product's, so the pass re-registers from the new place without asking.
TEST_F(SetupAppEndToEnd, ANewBuildInAnotherFolderReRegistersFromThereWithoutAsking) {
  launch("\n");
  ASSERT_TRUE(agentRunsRunnerScript()) << unitReport();
  const fs::path earlier = app_;
  const fs::path upgrade = dir_.path() / "Tavro-2" / "Tavro.app";
  fs::create_directories(upgrade.parent_path());
  fs::copy(earlier, upgrade, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  app_ = upgrade;
  setBuild("e2e-2");

  const std::string shown = launch(std::nullopt);
  EXPECT_EQ(shown, "") << "nothing to ask or report";
  EXPECT_EQ(recordText(), "{\"registeredBuild\":\"e2e-2\"}");
  EXPECT_NE(execStart().find("path=" + (contents() / "Helpers/tavro-agent-runner").string() + " "),
            std::string::npos)
      << execStart();
  EXPECT_TRUE(agentRunsRunnerScript()) << "the agent does not run from the new folder\n"
                                       << unitReport();
  EXPECT_TRUE(fs::exists(earlier)) << "the earlier build is the user's to remove";
}

// The user stopped the agent (or it ended by itself): it is still registered and
// starts at the next login, so a launch asks nothing, writes nothing and leaves
// it stopped.
TEST_F(SetupAppEndToEnd, AnAgentStoppedByTheUserStaysRegistered) {
  launch("\n");
  ASSERT_TRUE(agentRunsRunnerScript()) << unitReport();
  ASSERT_EQ(manager_.systemctl({"stop", kUnit}).status, 0);
  const auto recordTime = fs::last_write_time(record());
  const auto unitTime = fs::last_write_time(unitFile());
  EXPECT_EQ(launch(std::nullopt), "");
  EXPECT_EQ(fs::last_write_time(record()), recordTime);
  EXPECT_EQ(fs::last_write_time(unitFile()), unitTime);
  EXPECT_EQ(manager_.systemctl({"is-active", kUnit}).text, "inactive");
  EXPECT_EQ(manager_.systemctl({"is-enabled", kUnit}).text, "enabled");
}

// Under su or ssh no manager answers; the user's unit must not be taken for no
// registration (a consent prompt, and an autostart entry beside the unit).
TEST_F(SetupAppEndToEnd, WithoutAManagerAnInstalledUnitFailsThePassAndAddsNoEntry) {
  launch("\n");
  const std::string before = recordText();
  TempDir emptyRuntime("tavro-e2e-no-manager");
  const std::string shown = launch("\n", emptyRuntime.path(), false);
  EXPECT_EQ(shown.find(kConsentMessage), std::string::npos) << shown;
  EXPECT_NE(shown.find(kFailureMessage), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(manager_.configHome() / "autostart" /
                          (TAVRO_ORG_PREFIX ".Tavro.AgentRunner.desktop")));
  EXPECT_EQ(recordText(), before);
  EXPECT_EQ(manager_.systemctl({"is-active", kUnit}).text, "active");
}

// The build is read before anything else: without one, the pass fails without
// having looked for the user manager.
TEST_F(SetupAppEndToEnd, WithoutABuildNoManagerIsContacted) {
  ManagerSocketWatch watch;
  if (!watch.listening()) GTEST_SKIP() << "cannot listen on a unix socket here";
  const fs::path info = contents() / "Info.plist";
  std::string text = readFile(info);
  const auto key = text.find("<key>CFBundleVersion</key>");
  ASSERT_NE(key, std::string::npos);
  text.erase(key, std::string("<key>CFBundleVersion</key>").size());
  text.replace(text.find("<string>", key), 0, "<key>Unrelated</key>");
  writeFile(info, text);
  const std::string shown = launch("\n", watch.runtimeDirectory(), false);
  EXPECT_NE(shown.find(kFailureMessage), std::string::npos) << shown;
  EXPECT_EQ(watch.connections(), 0);
}

}  // namespace

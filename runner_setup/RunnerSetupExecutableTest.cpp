// The bundle's TavroRunnerSetup as a user starts it, in a throwaway home where no
// user manager answers, so that its login items fall back to XDG autostart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TerminalSession.h"
#include "tests/fixtures/XvfbDisplay.h"

namespace runner_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::ChildProcess;
using tavro::testing::EnvironmentChanges;
using tavro::testing::ExitStatus;
using tavro::testing::Stream;

constexpr char kExecutable[] = TAVRO_RUNNER_SETUP;
// Has to be the version in the bundle under test, since confirmedRecord() expects the app to store
// exactly this text.
constexpr char kBuild[] = TAVRO_BUILD_VERSION;
// Serves twice: as the folder name below the data home and as the name by which the consent window
// is found.
constexpr char kSubsystem[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
constexpr char kAgentLabel[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner";
constexpr char kConsentMessage[] = "Enable the Tavro Agent Runner?";

class RunnerSetupExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(runtimeDir());
    // The XDG base directory specification requires the runtime directory to be accessible to its
    // owner only.
    fs::permissions(runtimeDir(), fs::perms::owner_all);
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path runtimeDir() const { return tmp_.path() / "run"; }
  // The default location below HOME, which holds because environment() takes XDG_DATA_HOME out;
  // the autostart path depends on XDG_CONFIG_HOME in the same way.
  fs::path recordFile() const { return home() / ".local/share" / kSubsystem / "registration.json"; }
  fs::path autostartEntry() const {
    return home() / ".config/autostart" / (std::string(kAgentLabel) + ".desktop");
  }
  // The exact bytes of a record without a pending step, so equality also shows that the pass went
  // through to its final save.
  std::string confirmedRecord() const {
    return std::string("{\"registeredBuild\":\"") + kBuild + "\"}";
  }

  // The user's session as far as the app can see it; `display` empty for none.
  EnvironmentChanges environment(const std::string& display) const {
    // Variables set to nullopt are taken out, so that the session of whoever runs the tests, with
    // its bus, desktop and displays, does not reach the app.
    return {{"HOME", home().string()},
            {"XDG_RUNTIME_DIR", runtimeDir().string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DISPLAY", display.empty() ? std::nullopt : std::optional<std::string>(display)}};
  }

  tavro::testing::TempDir tmp_{"runner-setup-exe"};
};

// A file that cannot be opened reads as empty text, so a missing record shows up as a failed
// comparison.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The end of a log, where the app's own lines come after the loader's.
std::string tail(const std::string& text, size_t size) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

// An empty status means the app did not end within the wait, and counts as a failure too.
bool exitedCleanly(const std::optional<ExitStatus>& status) {
  return status && status->succeeded();
}

TEST_F(RunnerSetupExecutableTest, DoesNotLinkGtk) {
  // Lists only the libraries the executable names itself; what it loads while running is the
  // subject of the window test below.
  auto dynamic = tavro::testing::runForOutput({"readelf", "-d", kExecutable}, {});
  ASSERT_TRUE(dynamic) << "readelf failed";
  // Makes sure the listing has content: with empty output, the searches for absent libraries would
  // pass without proving anything.
  EXPECT_NE(dynamic->find("(NEEDED)"), std::string::npos) << *dynamic;
  for (const char* library : {"libgtk", "libgdk", "libgio", "libglib", "libgobject"}) {
    EXPECT_EQ(dynamic->find(library), std::string::npos) << library << " in\n" << *dynamic;
  }
}

// The main application tells from the exit status how the pass ended. Without a
// display or a terminal every prompt is answered at once with its other button.
TEST_F(RunnerSetupExecutableTest, ExitsOneAfterTheFailureAlertAndZeroWhenThePassCompletes) {
  struct Row {
    const char* name;
    std::function<void()> prepare;
    int status;
    std::string shown;  // a line the app writes on standard error
  };
  // Code 22 is EINVAL on Linux, the error the store gives for a record that is no regular file.
  const Row rows[] = {
      {"consent declined", [] {}, 0, "\"Enable the Tavro Agent Runner?\", answered \"Cancel\""},
      {"a FIFO in the record's place", [&] { ASSERT_EQ(::mkfifo(recordFile().c_str(), 0600), 0); },
       1, "Runner setup failed (NSPOSIXErrorDomain code 22)."},
      {"text after a NUL in the record",
       [&] {
         // The explicit length of 25 keeps what follows the JSON: 23 bytes of text, the NUL and
         // the "x". Without it the string would end at the NUL and the record would be valid.
         tavro::testing::writeFile(recordFile(), std::string("{\"registeredBuild\":\"1\"}\0x", 25));
       },
       1, "Runner setup failed (TavroRunnerSetup.DecodingError code 0)."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty home, so no record or autostart entry of the row before can
    // decide the outcome. The record's folder is then created because mkfifo needs an existing
    // parent.
    fs::remove_all(home());
    fs::create_directories(recordFile().parent_path());
    row.prepare();
    tavro::testing::CapturedOutput err;
    ChildProcess app = ChildProcess::spawn(
        {kExecutable}, {.environmentChanges = environment(""), .err = err.stream()});
    const auto status = app.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the app did not end: " << app.describe();
    // The exit code is compared only after a death by signal is ruled out.
    ASSERT_FALSE(status->signalled) << app.describe();
    EXPECT_EQ(status->code, row.status) << err.text();
    EXPECT_NE(err.text().find(row.shown), std::string::npos) << err.text();
  }
}

TEST_F(RunnerSetupExecutableTest, ConsentInARealWindowRegistersAndAPassWithoutPromptLoadsNoGtk) {
  tavro::testing::XvfbDisplay display;
  if (!display.failure().empty())
    GTEST_SKIP() << "no X server for the window test: " << display.failure();
  EnvironmentChanges env = environment(display.name());
  env.merge(tavro::testing::gtkSanitizerSuppressions());
  // The dynamic loader's own account of every library it loads, dlopen included.
  env["LD_DEBUG"] = "libs";

  const fs::path firstLog = tmp_.path() / "first.log";
  {
    // Output and errors share one descriptor, so the loader's lines and the app's own land in one
    // log in the order they were written. The test closes its copy once the child is started.
    int log = ::open(firstLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildProcess app = ChildProcess::spawn({kExecutable}, {.environmentChanges = env,
                                                           .out = Stream::descriptor(log),
                                                           .err = Stream::descriptor(log)});
    ::close(log);
    ASSERT_TRUE(app.started());
    auto window = display.waitForVisibleWindow(kSubsystem, app, 30s);
    ASSERT_TRUE(window) << "the consent alert did not appear; the app " << app.describe() << "\n"
                        << tail(fileText(firstLog), 4000) << "\nthe windows:\n"
                        << display.windowTree();
    EXPECT_TRUE(display.screenshot(fs::path(TAVRO_ARTIFACTS_DIR) / "runner-setup-consent.xwd"));
    // Return presses the alert's default button, which enables the runner; the record and the
    // autostart entry checked below follow from it.
    ASSERT_TRUE(display.pressKey(*window, "Return"));
    EXPECT_TRUE(exitedCleanly(app.wait(30s)));
  }
  EXPECT_EQ(fileText(recordFile()), confirmedRecord());
  EXPECT_TRUE(fs::is_regular_file(autostartEntry())) << autostartEntry();
  // The check below can see GTK being loaded: here it was, for the prompt.
  EXPECT_NE(fileText(firstLog).find("libgtk-3.so.0"), std::string::npos);

  const fs::path secondLog = tmp_.path() / "second.log";
  {
    // The second start has the same home and display. The confirmed record and the enabled login
    // item leave nothing to ask, so GTK stays out although a display is there to use.
    int log = ::open(secondLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildProcess app = ChildProcess::spawn({kExecutable}, {.environmentChanges = env,
                                                           .out = Stream::descriptor(log),
                                                           .err = Stream::descriptor(log)});
    ::close(log);
    EXPECT_TRUE(exitedCleanly(app.wait(30s)));
  }
  const std::string second = fileText(secondLog);
  // Proves the loader's account was written at all; without it, the two searches for absent
  // libraries would succeed on an empty log.
  EXPECT_NE(second.find("calling init"), std::string::npos) << "LD_DEBUG had no effect";
  EXPECT_EQ(second.find("libgtk-3"), std::string::npos) << "a pass without a prompt loaded GTK";
  EXPECT_EQ(second.find("libgio-2.0"), std::string::npos) << "a pass without a prompt loaded GIO";
  EXPECT_EQ(fileText(recordFile()), confirmedRecord());
}

TEST_F(RunnerSetupExecutableTest, ConsentAnsweredThroughATerminal) {
  tavro::testing::TerminalSession session(kExecutable, environment(""));
  ASSERT_TRUE(session.started());
  // The result is kept instead of asserted at once, so that the exit status is still collected and
  // a failure can show the whole screen.
  const bool answered = session.waitFor("Press Enter", 30s);
  if (answered) {
    // A bare line break, with no number typed, takes the default choice, which the check for "1.
    // Enable Runner (default)" pins down.
    ASSERT_TRUE(session.type("\n"));
  }
  const int status = session.exitStatus(30s);
  // Taken after the wait for the exit, so that it holds what the app printed up to its end.
  const std::string& screen = session.output();

  EXPECT_TRUE(answered) << screen;
  EXPECT_NE(screen.find(kConsentMessage), std::string::npos) << screen;
  // The platform's own words, which the prompts' unit tests pass in themselves.
  EXPECT_NE(
      screen.find("The runner connects your Tavro agents to supported tools on this computer."),
      std::string::npos)
      << screen;
  EXPECT_NE(screen.find("1. Enable Runner (default)"), std::string::npos) << screen;
  EXPECT_EQ(status, 0) << screen;
  EXPECT_EQ(fileText(recordFile()), confirmedRecord());
  EXPECT_TRUE(fs::is_regular_file(autostartEntry())) << autostartEntry();
}

}  // namespace
}  // namespace runner_setup

// The real TavroRunnerSetup, killed with SIGKILL at random moments of its pass
// against a real systemd user manager, each time followed by one complete pass:
// whatever moment the kill hit, that pass must end with the record whole, one
// login item, and the agent running from this bundle's launcher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "runner_setup/RegistrationState.h"
#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TerminalSession.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavro::testing::readFile;
using tavro::testing::SystemdUserManager;
using tavro::testing::TempDir;
using tavro::testing::TerminalSession;
using tavro::testing::writeFile;

constexpr char kUnit[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.service";
constexpr char kEntry[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.desktop";
constexpr char kSubsystem[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
// How every terminal prompt asks: "Press Enter for the default, ..." or, with one
// button, "Press Enter for OK: ".
constexpr char kAnswerPrompt[] = "Press Enter for ";

// 200 kills; TAVRO_CRASH_RUNS asks for another number (more for a longer soak).
int runs() {
  const char* asked = std::getenv("TAVRO_CRASH_RUNS");
  const int n = asked != nullptr ? std::atoi(asked) : 0;
  return n > 0 ? n : 200;
}

// What a pass killed at that moment had started from.
enum class Start { firstInstall, newBuild };

std::string seconds(Clock::duration d) {
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << std::chrono::duration<double>(d).count();
  return out.str();
}

class SetupAppCrashConvergence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!manager_.running()) GTEST_SKIP() << "no systemd user manager: " << manager_.skipReason();
    fs::create_directories(app_.parent_path());
    fs::copy(TAVRO_APP_DIR, app_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  fs::path contents() const { return app_ / "Contents"; }
  fs::path record() const { return manager_.dataHome() / kSubsystem / "registration.json"; }
  fs::path unitFile() const { return manager_.unitDirectory() / kUnit; }
  fs::path entry() const { return manager_.configHome() / "autostart" / kEntry; }

  std::vector<std::string> sessionEnvironment() const {
    auto env = manager_.environment();
    env.push_back("TERM=dumb");
    return env;
  }

  // Starts the app; every consent prompt that comes is answered "Enable Runner"
  // (Enter). Returns when the app ended or, with `killAfter`, when that moment
  // came and the app, still running, was killed.
  struct Ended {
    int status = -1;
    bool killed = false;
    std::string output;
    Clock::duration took{};
  };
  Ended pass(std::optional<Clock::duration> killAfter) {
    const auto start = Clock::now();
    TerminalSession session(contents() / "MacOS/TavroRunnerSetup", sessionEnvironment());
    const auto deadline = killAfter ? start + *killAfter : start + 30s;
    size_t from = 0;
    for (;;) {
      const size_t at = session.find(kAnswerPrompt, from, deadline);
      if (at == std::string::npos) break;
      session.type("\n");
      from = at + 1;
    }
    Ended ended;
    if (killAfter && Clock::now() >= deadline) {
      // The moment came: killed unless it had already ended.
      ended.status = session.exitStatus(0ms);
      if (ended.status < 0) {
        ended.status = session.kill();
        ended.killed = true;
      }
    } else {
      ended.status = session.exitStatus(30s);  // it closed the terminal: it is ending
    }
    ended.took = Clock::now() - start;
    ended.output = session.output();
    return ended;
  }

  // How long an uninterrupted pass from `start` takes here: the shorter of two,
  // since the first run of a program pays for loading it.
  Clock::duration measure(Start start, int round) {
    Clock::duration shortest = Clock::duration::max();
    for (int i = 0; i < 2; ++i) {
      prepare(start, "measure-" + std::to_string(round * 2 + i));
      const Ended ended = pass(std::nullopt);
      EXPECT_EQ(ended.status, 0) << ended.output;
      EXPECT_EQ(converged(), "") << "an uninterrupted pass:\n" << ended.output;
      shortest = std::min(shortest, ended.took);
    }
    return shortest;
  }

  void prepare(Start start, const std::string& build) {
    if (start == Start::firstInstall) {
      uninstall();
    } else {
      setBuild(build);
    }
  }

  void setBuild(const std::string& build) {
    const fs::path info = contents() / "Info.plist";
    std::string text = readFile(info);
    const auto key = text.find("<key>CFBundleVersion</key>");
    ASSERT_NE(key, std::string::npos) << text;
    const auto open = text.find("<string>", key) + std::string("<string>").size();
    const auto close = text.find("</string>", open);
    text.replace(open, close - open, build);
    writeFile(info, text);
    build_ = build;
  }

  // Nothing registered and nothing recorded, as on a first install. (disable
  // reloads the manager itself; the unit file goes after it.)
  void uninstall() {
    manager_.systemctl({"disable", "--now", kUnit});
    fs::remove(unitFile());
    fs::remove(record());
  }

  // The unit as the manager sees it, in one call.
  struct Unit {
    std::string fileState, activeState, mainPid, execStart;
  };
  Unit unit() const {
    const std::string text =
        manager_.systemctl({"show", "-p", "UnitFileState,ActiveState,MainPID,ExecStart", kUnit})
            .text;
    Unit u;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
      if (key == "UnitFileState") u.fileState = value;
      if (key == "ActiveState") u.activeState = value;
      if (key == "MainPID") u.mainPid = value;
      if (key == "ExecStart") u.execStart = value;
    }
    return u;
  }

  std::string recordText() const {
    std::error_code ec;
    return fs::exists(record(), ec) ? readFile(record()) : "(no record)";
  }

  // Files of the atomic writes' temporary naming (".<name>.<suffix>.tmp") in `folder`.
  static int temporaryFiles(const fs::path& folder) {
    int found = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".") && name.ends_with(".tmp")) ++found;
    }
    return found;
  }

  // What a kill left, with the builds named by their part: B the current build,
  // A the one before it.
  std::string state(const std::string& before) const {
    std::string text = recordText();
    for (const auto& [build, name] : {std::pair{build_, "B"}, std::pair{before, "A"}}) {
      const std::string quoted = "\"" + build + "\"";
      for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted))
        text.replace(at, quoted.size(), std::string("\"") + name + "\"");
    }
    const Unit u = unit();
    return text + " | " + (u.fileState.empty() ? "(no file)" : u.fileState) + " | " + u.activeState;
  }

  // Empty when the pass left what it must; otherwise what is wrong.
  std::string converged() const {
    std::string wrong;
    const std::string text = recordText();
    auto decoded = runner_setup::decodeRegistrationState(text);
    if (!decoded) {
      wrong += "the record does not decode (" + decoded.error().description + "); ";
    } else if (*decoded != runner_setup::RegistrationState{build_, std::nullopt}) {
      wrong += "the record is not confirmed for build " + build_ + "; ";
    }
    if (const int left = temporaryFiles(record().parent_path()); left != 0)
      wrong += std::to_string(left) + " temporary files of killed saves left beside the record; ";
    const int unitFiles = fs::exists(unitFile()) ? 1 : 0;
    const int entries = fs::exists(entry()) ? 1 : 0;
    if (unitFiles + entries != 1) {
      wrong += "login items: unit " + std::to_string(unitFiles) + ", autostart entry " +
               std::to_string(entries) + "; ";
    }
    const Unit u = unit();
    if (u.fileState != "enabled") wrong += "the unit is " + u.fileState + "; ";
    const std::string launcher = (contents() / "Helpers/tavro-agent-runner").string();
    if (u.execStart.find("path=" + launcher + " ") == std::string::npos)
      wrong += "the unit does not start this bundle's launcher; ";
    if (!agentRunsFromTheBundle(u)) wrong += "no agent runs from the bundle's launcher; ";
    return wrong;
  }

  // The unit is active and its main process, the launcher having replaced itself,
  // is the runtime running this bundle's runner script.
  bool agentRunsFromTheBundle(Unit u) const {
    const std::string script = (contents() / "Resources/AgentRunner/runner.mjs").string();
    for (int i = 0; i < 150; ++i, u = unit()) {
      if (u.activeState == "active") {
        const std::string& pid = u.mainPid;
        std::error_code ec;
        if (!pid.empty() && pid != "0" && fs::exists("/proc/" + pid + "/cmdline", ec)) {
          std::ifstream in("/proc/" + pid + "/cmdline");
          std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
          if (cmdline.find(script) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  SystemdUserManager manager_;
  TempDir dir_{"tavro-crash"};
  fs::path app_ = dir_.path() / "Applications" / "Tavro.app";
  std::string build_ = TAVRO_BUILD_VERSION;
};

TEST_F(SetupAppCrashConvergence, AfterAKillAtAnyMomentTheNextPassLeavesTheAgentRunning) {
  // How long an uninterrupted pass of each kind takes here, so that the kills
  // spread over the whole of it.
  const std::map<Start, Clock::duration> length = {
      {Start::firstInstall, measure(Start::firstInstall, 0)},
      {Start::newBuild, measure(Start::newBuild, 1)}};
  ASSERT_FALSE(HasFailure());

  std::mt19937 random(std::random_device{}());
  const int n = runs();
  int killed = 0;
  std::map<std::string, int>
      leftByKill;  // record | unit file state | active state, after each kill
  std::vector<std::string> failures;
  int unitTemporaryFiles = 0;  // the most seen beside the unit after a complete pass
  struct {
    Clock::duration preparing{}, killedPasses{}, completePasses{}, checking{};
  } spent;
  const auto began = Clock::now();
  for (int run = 0; run < n; ++run) {
    const Start start = run % 2 == 0 ? Start::firstInstall : Start::newBuild;
    const std::string before = build_;
    auto mark = Clock::now();
    const auto lap = [&mark](Clock::duration& into) {
      const auto now = Clock::now();
      into += now - mark;
      mark = now;
    };
    prepare(start, "crash-" + std::to_string(run));
    lap(spent.preparing);
    // Up to a quarter beyond the measured length, so that some passes end first.
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(length.at(start));
    std::uniform_int_distribution<long> micros(0, whole.count() * 5 / 4);
    const auto delay = std::chrono::microseconds(micros(random));
    const Ended cut = pass(delay);
    killed += cut.killed;
    lap(spent.killedPasses);
    const std::string left = state(before);
    ++leftByKill[left];
    lap(spent.checking);

    const Ended next = pass(std::nullopt);
    lap(spent.completePasses);
    unitTemporaryFiles = std::max(unitTemporaryFiles, temporaryFiles(manager_.unitDirectory()));
    std::string wrong = next.status == 0 ? "" : "exit status " + std::to_string(next.status) + "; ";
    wrong += converged();
    lap(spent.checking);
    if (!wrong.empty()) {
      std::ostringstream out;
      out << "run " << run << (start == Start::firstInstall ? " (first install)" : " (new build)")
          << ", killed after " << delay.count() << " us" << (cut.killed ? "" : " (had ended)")
          << "; left: " << left << "\n  after the next pass: " << wrong << "\n  it showed:\n"
          << next.output;
      failures.push_back(out.str());
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);

  std::ostringstream summary;
  summary
      << n << " runs in " << took.count() << " s, " << killed
      << " killed mid-pass (the others had ended); uninterrupted passes took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(length.at(Start::firstInstall))
             .count()
      << " ms (first install) and "
      << std::chrono::duration_cast<std::chrono::milliseconds>(length.at(Start::newBuild)).count()
      << " ms (new build); " << failures.size() << " next passes did not converge.\n"
      << "Time spent: " << seconds(spent.killedPasses) << " s in killed passes, "
      << seconds(spent.completePasses) << " s in complete passes, " << seconds(spent.preparing)
      << " s preparing, " << seconds(spent.checking) << " s checking.\n"
      << "At most " << unitTemporaryFiles
      << " temporary files of killed writes were left beside the unit after a complete pass.\n"
      << "What the kills left (record with B the current build and A the one before | "
         "unit file state | active state):\n";
  for (const auto& [left, count] : leftByKill) summary << "  " << count << "x  " << left << "\n";
  std::cout << summary.str();
  RecordProperty("summary", summary.str());

  // The kill times follow passes timed at the start; on a machine whose load
  // changes meanwhile, passes can run quicker than that, and more kills come after
  // the end. A quarter of the runs killed mid-pass still covers every step.
  EXPECT_GE(killed, n / 4) << "too few kills landed inside a pass: the test shows little";
  std::string shown;
  for (size_t i = 0; i < failures.size() && i < 5; ++i) shown += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << n
                                << " passes after a kill did not converge; the first:\n"
                                << shown;
}

}  // namespace

/*
 * Drives the systemd login item backend against a live user manager: registering, reading status,
 * unregistering, masking and losing the manager. The fixture builds a temporary bundle whose agent
 * leaves one record per start, so a test can compare what systemctl reports with what the process
 * really received. Data flows from the property list through the service to a unit in the
 * manager's unit folder, and returns as a status or an error. Steps within a test share that
 * manager, bundle and service, so the table of states resets them between rows.
 */
#include "platform/login_items/SystemdLoginItems.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/login_items/AgentDefinition.h"
#include "platform/login_items/SystemdUnit.h"
#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::readFile;
using tavro::testing::SystemdUserManager;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

// These three must agree: the definition is saved under kPlistName and carries kLabel, and the
// unit is that label plus ".service".
constexpr const char* kPlistName = "test.Agent.plist";
constexpr const char* kLabel = "test.Agent";
constexpr const char* kUnit = "test.Agent.service";

const Error kNotPermitted{std::string(kSMAppServiceErrorDomain), EPERM, ""};

// One record per start of the test agent: its pid and its arguments.
struct Start {
  // Parsed from the record's file name.
  pid_t pid;
  // The record's raw content, where a NUL follows each argument, so spaces and quotes inside one
  // stay unambiguous.
  std::string arguments;
};

class SystemdBackend : public ::testing::Test {
 protected:
  // Skipping here also keeps the test body from running, so machines without a user manager report
  // a skip and not a failure. RunAtLoad starts out true; tests that want no start rewrite the
  // definition.
  void SetUp() override {
    if (!manager_.running()) GTEST_SKIP() << "no systemd user manager: " << manager_.skipReason();
    fs::create_directories(contents_ / "Helpers");
    // The space in the program's name, like those in the bundle and record paths, makes the unit's
    // quoting matter in every test that starts the agent.
    fs::copy_file(TAVRO_TEST_AGENT, contents_ / "Helpers/test agent");
    fs::create_directories(records_);
    writeDefinition(true);
    items_ =
        makeSystemdLoginItems({contents_, manager_.unitDirectory(), manager_.runtimeDirectory()});
    service_ = items_->agentServiceWithPlistName(kPlistName);
  }

  // ThrottleInterval 1 keeps the restart test short; the default is launchd's 10 s.
  void writeDefinition(bool runAtLoad) {
    // The first argument stands for argv[0] and the second tells the agent where to leave its
    // records; only those after it appear in a record. They hold spaces, quotes, a variable,
    // percent signs and a backslash, which systemd would interpret if the unit did not escape
    // them.
    writeFile(contents_ / "Library/LaunchAgents" / kPlistName,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>Label</key><string>" +
                  std::string(kLabel) +
                  "</string>"
                  "<key>BundleProgram</key><string>Contents/Helpers/test agent</string>"
                  "<key>ProgramArguments</key><array><string>agent</string><string>" +
                  records_.string() +
                  "</string><string>a b</string><string>say \"hi\"</string><string>$HOME</string>"
                  "<string>%h 100%</string><string>back\\slash</string></array>"
                  "<key>RunAtLoad</key>" +
                  (runAtLoad ? "<true/>" : "<false/>") +
                  "<key>KeepAlive</key><true/><key>ThrottleInterval</key><integer>1</integer></"
                  "dict></plist>");
  }

  // The order is that of the directory iterator, which is unspecified, so callers match entries by
  // pid and not by position.
  std::vector<Start> starts() const {
    std::vector<Start> found;
    for (const auto& e : fs::directory_iterator(records_)) {
      const std::string name = e.path().filename().string();
      // Dot files are no start records, and std::stol would throw on a name that does not begin
      // with a number.
      if (name[0] != '.')
        found.push_back({static_cast<pid_t>(std::stol(name)), readFile(e.path())});
    }
    return found;
  }

  // Waits up to `bound` for `count` starts.
  std::vector<Start> waitForStarts(std::size_t count, std::chrono::seconds bound) const {
    // Running out of time is not reported here: the result is then shorter than asked for, and
    // callers check its size.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto found = starts();
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      found = starts();
    }
    return found;
  }

  // Drops the exit status on purpose of the comparison: "is-active" exits nonzero for a stopped
  // unit, yet its text "inactive" is the answer wanted.
  std::string systemctl(const std::vector<std::string>& arguments) const {
    return manager_.systemctl(arguments).text;
  }

  // Undoes whatever a row did, as the user could.
  void reset() {
    // Masks and enablement each have a persistent and a runtime form, so both are undone. Exit
    // statuses are ignored because a row usually leaves only some of these to undo.
    for (auto args : {std::vector<std::string>{"unmask", kUnit},
                      {"unmask", "--runtime", kUnit},
                      {"disable", kUnit},
                      {"disable", "--runtime", kUnit},
                      {"stop", kUnit}}) {
      manager_.systemctl(args);
    }
    // Removing an absent file is no error. The reload that follows makes the manager drop its
    // loaded copy of the unit.
    fs::remove(manager_.unitDirectory() / kUnit);
    manager_.systemctl({"daemon-reload"});
    // Restores the definition for the row that deletes it, and with RunAtLoad false, so that rows
    // which register only enable the unit.
    writeDefinition(false);
  }

  // Declared first and so destroyed last: the service and its items go before the folders, and
  // those before the manager.
  SystemdUserManager manager_;
  TempDir dir_{"tavro-systemd"};
  fs::path contents_ = dir_.path() / "My Apps" / "Tavro Test.app" / "Contents";
  fs::path records_ = dir_.path() / "agent records";
  std::unique_ptr<LoginItems> items_;
  std::shared_ptr<LoginItemService> service_;
};

// Turns the completion handler into a blocking call, returning the error of the first completion
// and storing the number of completions in `calls`.
std::optional<Error> unregisterAndWait(LoginItemService& service, int& calls) {
  std::promise<std::optional<Error>> done;
  std::atomic<int> count{0};
  service.unregisterWithCompletionHandler([&](std::optional<Error> error) {
    // A second set_value would throw, so later completions are only counted and the caller can
    // assert on the number.
    if (count++ == 0) done.set_value(std::move(error));
  });
  // The handler may already have run by now; the promise keeps its value until the future asks.
  auto future = done.get_future();
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  auto result = future.get();
  std::this_thread::sleep_for(100ms);  // a second call, if any, would land here
  calls = count.load();
  return result;
}

// One service reads all the rows, so a status remembered from an earlier row would show up as a
// failure.
TEST_F(SystemdBackend, StatusReadsEachStateTheUnitCanBeIn) {
  struct Row {
    const char* state;
    // Returns void because the ASSERT macros need that. A failed one leaves only this function,
    // and the status check of the row still runs.
    std::function<void()> bringAbout;
    long status;
  };
  // Puts the unit text in place without enabling it, which separates "written" from "enabled".
  const auto writeUnit = [this] {
    auto definition = readAgentDefinition(contents_, kPlistName);
    ASSERT_TRUE(definition.ok());
    writeFile(manager_.unitDirectory() / kUnit, systemdUnitText(*definition));
    manager_.systemctl({"daemon-reload"});
  };
  const Row rows[] = {
      {"never written", [] {}, LoginItemStatus::notRegistered},
      {"written", writeUnit, LoginItemStatus::notRegistered},
      {"enabled", [this] { ASSERT_TRUE(service_->registerAndReturnError().ok()); },
       LoginItemStatus::enabled},
      {"enabled for this boot only",
       [&] {
         writeUnit();
         manager_.systemctl({"enable", "--runtime", kUnit});
       },
       LoginItemStatus::enabled},
      {"disabled by the user",
       [this] {
         ASSERT_TRUE(service_->registerAndReturnError().ok());
         EXPECT_EQ(manager_.systemctl({"disable", kUnit}).status, 0);
       },
       LoginItemStatus::notRegistered},
      {"masked",
       [this] {
         EXPECT_EQ(manager_.systemctl({"mask", kUnit}).status, 0);
       },
       LoginItemStatus::requiresApproval},
      {"masked for this boot only",
       [this] {
         EXPECT_EQ(manager_.systemctl({"mask", "--runtime", kUnit}).status, 0);
       },
       LoginItemStatus::requiresApproval},
      {"enabled, but the bundle lost its definition",
       [this] {
         ASSERT_TRUE(service_->registerAndReturnError().ok());
         // The unit stays enabled, so this row shows that a missing definition outranks what the
         // manager says.
         fs::remove(contents_ / "Library/LaunchAgents" / kPlistName);
       },
       LoginItemStatus::notFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    reset();
    row.bringAbout();
    EXPECT_EQ(service_->status(), row.status) << systemctl({"is-enabled", kUnit});
  }
}

TEST_F(SystemdBackend, RegisterStartsTheAgentKeepAliveRestartsItUnregisterStopsIt) {
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  EXPECT_EQ(service_->status(), LoginItemStatus::enabled);
  EXPECT_EQ(systemctl({"is-active", kUnit}), "active");

  auto first = waitForStarts(1, 10s);
  ASSERT_EQ(first.size(), 1u) << "the agent did not start";
  // The NULs are appended as characters because a string literal would end at the first one when
  // converted. The leading std::string makes each + append; on a bare literal it would be pointer
  // arithmetic.
  const std::string expected = std::string("a b") + '\0' + "say \"hi\"" + '\0' + "$HOME" + '\0' +
                               "%h 100%" + '\0' + "back\\slash" + '\0';
  EXPECT_EQ(first[0].arguments, expected);

  // Restart after the throttle interval (1 s in this definition).
  const auto killedAt = std::chrono::steady_clock::now();
  // SIGKILL cannot be handled, so the agent has no chance to exit in an orderly way.
  ASSERT_EQ(kill(first[0].pid, SIGKILL), 0);
  auto both = waitForStarts(2, 15s);
  ASSERT_EQ(both.size(), 2u) << "KeepAlive did not restart the agent";
  // The clock was read before the kill and polling can only add time, so 900 ms leaves slack below
  // the 1 s interval while still catching an immediate restart.
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 900ms);
  const pid_t restarted = both[0].pid == first[0].pid ? both[1].pid : both[0].pid;

  int calls = 0;
  EXPECT_EQ(unregisterAndWait(*service_, calls), std::nullopt);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(manager_.unitDirectory() / kUnit));
  // Signal 0 delivers nothing and only tests whether the pid exists, so a nonzero result means the
  // process has ended and been reaped.
  EXPECT_NE(kill(restarted, 0), 0) << "the agent still runs";
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
  EXPECT_EQ(systemctl({"is-active", kUnit}), "inactive");
}

TEST_F(SystemdBackend, RegisterWithoutRunAtLoadEnablesWithoutStarting) {
  // Rewritten after SetUp made the service, so this also needs registration to read the definition
  // when called. KeepAlive is still true and must not start the agent by itself.
  writeDefinition(false);
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  EXPECT_EQ(service_->status(), LoginItemStatus::enabled);
  EXPECT_EQ(systemctl({"is-active", kUnit}), "inactive");
}

TEST_F(SystemdBackend, MaskedUnitRefusesRegistrationAndSettingsTellTheCommandThatLiftsIt) {
  ASSERT_EQ(manager_.systemctl({"mask", kUnit}).status, 0);
  auto refused = service_->registerAndReturnError();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNotPermitted) << refused.error().description;
  EXPECT_EQ(service_->status(), LoginItemStatus::requiresApproval);

  EXPECT_FALSE(items_->settingsPlace().canOpen);
  const SettingsFallback fallback = items_->openSystemSettingsLoginItems();
  ASSERT_TRUE(fallback.has_value());
  const std::string line = *fallback;
  const auto command = line.find("systemctl --user ");
  ASSERT_EQ(command, 0u) << line;
  EXPECT_EQ(line, "systemctl --user unmask test.Agent.service");

  // The command the app shows, run as the user would, lifts the mask.
  std::vector<std::string> words;
  std::string rest = line.substr(command + std::string("systemctl --user ").size());
  // Splits at single spaces, erasing each word with its space: "unmask test.Agent.service" yields
  // "unmask" here, and the remainder is pushed after the loop.
  for (std::size_t space; (space = rest.find(' ')) != std::string::npos; rest.erase(0, space + 1)) {
    words.push_back(rest.substr(0, space));
  }
  words.push_back(rest);
  EXPECT_EQ(manager_.systemctl(words).status, 0);
  // Lifting the mask does not register anything: the refused attempt must have left no enabled
  // unit behind.
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
  EXPECT_TRUE(service_->registerAndReturnError().ok());
  EXPECT_EQ(service_->status(), LoginItemStatus::enabled);
}

// Without the manager's private socket the same calls go through the user bus,
// where the job signals come from a bus name rather than a peer.
TEST_F(SystemdBackend, WorksOverTheUserBusWithoutThePrivateSocket) {
  const fs::path privateSocket = manager_.runtimeDirectory() / "systemd/private";
  const fs::path hidden = manager_.runtimeDirectory() / "systemd/private.hidden";
  if (!fs::exists(manager_.runtimeDirectory() / "bus"))
    GTEST_SKIP() << "this manager runs no user bus";
  // Has to happen before the new service's first call, since that is when it connects. Renaming
  // leaves the listening socket bound, so the old name works again afterwards.
  fs::rename(privateSocket, hidden);
  // The LoginItems object is gone at the end of this statement, so the service has to work without
  // it.
  auto overBus =
      makeSystemdLoginItems({contents_, manager_.unitDirectory(), manager_.runtimeDirectory()})
          ->agentServiceWithPlistName(kPlistName);
  auto registered = overBus->registerAndReturnError();
  EXPECT_TRUE(registered.ok()) << registered.error().description;
  EXPECT_EQ(overBus->status(), LoginItemStatus::enabled);
  EXPECT_EQ(waitForStarts(1, 10s).size(), 1u);
  int calls = 0;
  EXPECT_EQ(unregisterAndWait(*overBus, calls), std::nullopt);
  EXPECT_EQ(overBus->status(), LoginItemStatus::notRegistered);
  // The checks above are EXPECT and not ASSERT, so a failed one still lets the socket get its name
  // back.
  fs::rename(hidden, privateSocket);
}

TEST_F(SystemdBackend, UnregisterCompletesOnceAlsoWhenTheManagerIsGone) {
  // An empty runtime folder offers neither the private socket nor a bus to connect to.
  TempDir nowhere("tavro-no-manager");
  auto unreachable = makeSystemdLoginItems({contents_, manager_.unitDirectory(), nowhere.path()})
                         ->agentServiceWithPlistName(kPlistName);
  int calls = 0;
  auto error = unregisterAndWait(*unreachable, calls);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(error.has_value());
  // Failing to reach the manager is a POSIX error, unlike the refusal of a masked unit, which
  // carries the SMAppService domain.
  EXPECT_EQ(error->domain, kPOSIXErrorDomain);
  EXPECT_EQ(unreachable->status(), LoginItemStatus::notRegistered);
  EXPECT_FALSE(unreachable->registerAndReturnError().ok());

  // The same for a manager that answered once and then stopped.
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  // The service has used its connection by now, so this covers losing a manager, where the part
  // above covers never finding one.
  manager_.stop();
  error = unregisterAndWait(*service_, calls);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(error.has_value());
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
}

}  // namespace
}  // namespace platform

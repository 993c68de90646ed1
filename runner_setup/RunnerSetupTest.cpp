/*
 * Runs whole passes of updateRegistration() against fakes and checks what they leave behind: the
 * order of service calls, alerts and saves, the record on disk, the log and the final error. The
 * fakes refer to one shared Events object, so calls made through different interfaces land in a
 * single sequence, while saves still reach a real file under a temporary XDG_DATA_HOME. A table
 * covers the branches with register and unregister scripted; separate tests cover alert texts, the
 * settings fallback, two passes in a row and the real register and unregister. The service's
 * statuses have to be scripted before a pass starts.
 */
#include "runner_setup/RunnerSetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "runner_setup/testing/InMemoryLoginItems.h"
#include "runner_setup/testing/MacPlatformWords.h"
#include "tests/fixtures/ScopedEnv.h"
#include "tests/fixtures/TempDir.h"

namespace runner_setup {
namespace {
namespace fs = std::filesystem;
using platform::Error;
using platform::InfoEntry;
using tavro::testing::InMemoryLoginItems;
using tavro::testing::readFile;
using tavro::testing::TempDir;
using tavro::testing::writeFile;
using Timeline = std::vector<std::string>;

// Serves both as the log subsystem and as the name of the folder that holds registration.json, so
// changing it also moves the path these tests read. The prefix macro has to expand to a string
// literal, because it is joined to the next literal at compile time.
constexpr char kSubsystem[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
// The exact name the delegate has to ask for. TimelineLoginItems writes a different name into the
// timeline, where it breaks the comparison.
constexpr char kPlistName[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.plist";
// FakeAlerts tells the two questions apart by this text alone, so a consent alert with another
// wording would be given the approval answer.
constexpr char kConsentMessage[] = "Enable the Tavro Agent Runner?";
constexpr char kApprovalMessage[] = "Allow the Tavro Agent Runner";

// What the tests watch happen, in order, across all the fakes.
struct Events {
  // Compared as a whole vector, so an additional, absent or reordered call fails a test just as a
  // wrong one does.
  Timeline timeline;
  // Full copies, for the tests that check buttons and informative texts; the timeline keeps just
  // the message text.
  std::vector<platform::Alert> alerts;
  // Kept apart from the timeline, so the position of a log line among the calls is not checked.
  std::vector<std::string> logLines;
};

class FakeBundle final : public platform::BundleInfo {
 public:
  explicit FakeBundle(InfoEntry version) : version_(std::move(version)) {}
  // Keys other than CFBundleVersion yield the default entry, the same value the "no build" row
  // injects. A delegate that looked up its build under another key would therefore end with
  // RegistrationError 0.
  InfoEntry objectForInfoDictionaryKey(std::string_view key) const override {
    return key == "CFBundleVersion" ? version_ : InfoEntry{};
  }

 private:
  InfoEntry version_;
};

class FakeApplication final : public platform::Application {
 public:
  // Adds no timeline entry of its own. FakeAlerts reads the flag and shows in its own entry
  // whether activation came first.
  void activate() override { inFront = true; }
  // ADD_FAILURE marks the test as failed but lets it run on, so the remaining checks still report
  // what the pass did.
  void terminate() override { ADD_FAILURE() << "the reconciler never terminates the app"; }
  bool inFront = false;
};

// Answers each alert by its message text; records whether the app was brought to
// the front just before it.
class FakeAlerts final : public platform::AlertPresenter {
 public:
  FakeAlerts(Events& events, FakeApplication& app) : events_(events), app_(app) {}
  // An alert shown without a preceding activate() gets " (not in front)" after its text and so no
  // longer equals kConsent or kApproval. A matching timeline thus also proves the activation.
  long runModal(const platform::Alert& alert) override {
    events_.timeline.push_back("alert " + alert.messageText +
                               (app_.inFront ? "" : " (not in front)"));
    events_.alerts.push_back(alert);
    // Cleared after each alert, so one activate() covers one alert and a second alert in the same
    // pass needs its own.
    app_.inFront = false;
    // Whatever is not the consent question gets the approval answer. That includes the follow-up
    // alert after a failed attempt to open the settings, which has the same message text as the
    // approval alert.
    return alert.messageText == kConsentMessage ? consent : approval;
  }
  // By default consent is the first button, which agrees, and approval is the second, "Later", so
  // a pass left unconfigured goes on to register and opens no settings.
  long consent = platform::kAlertFirstButtonReturn;
  long approval = platform::kAlertFirstButtonReturn + 1;

 private:
  Events& events_;
  FakeApplication& app_;
};

class RecordingSink final : public platform::LogSink {
 public:
  explicit RecordingSink(Events& events) : events_(events) {}
  // Levels other than error come out as "default". The joined form is "level subsystem/category:
  // message", which kApprovalLog spells out in full.
  void write(platform::LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    events_.logLines.push_back(
        std::string(level == platform::LogLevel::error ? "error " : "default ") +
        std::string(subsystem) + "/" + std::string(category) + ": " + std::string(message));
  }

 private:
  Events& events_;
};

// The real file system, with each save recorded and the n-th save (1-based) failing.
class RecordingFileSystem final : public platform::FileSystem {
 public:
  explicit RecordingFileSystem(Events& events) : events_(events) {}
  // Resolved by the real implementation, with XDG_DATA_HOME pointed into a temporary folder before
  // a pass starts.
  platform::Result<fs::path> applicationSupportDirectory() override {
    return real().applicationSupportDirectory();
  }
  platform::Result<void> createDirectories(const fs::path& path, mode_t mode) override {
    return real().createDirectories(path, mode);
  }
  // Reads leave no timeline entry. A failed load shows up as the error of a pass whose timeline is
  // empty.
  platform::Result<std::string> readFile(const fs::path& path, size_t maxBytes) override {
    return real().readFile(path, maxBytes);
  }
  platform::Result<void> writeFileAtomically(const fs::path& path,
                                             std::string_view bytes) override {
    // The counter goes up before the comparison, so the first save is number 1 and a failingSave
    // of 0 matches none. With failingSave = 2 the first save reaches the disk and the second
    // returns ENOSPC, which the rows expect as "NSPOSIXErrorDomain 28".
    if (++saves_ == failingSave) {
      // The attempt is recorded but nothing is written, so the earlier record, if there was one,
      // stays on disk as it was.
      events_.timeline.push_back("save failed " + std::string(bytes));
      return platform::fail(platform::posixError(ENOSPC, "injected"));
    }
    events_.timeline.push_back("save " + std::string(bytes));
    return real().writeFileAtomically(path, bytes);
  }
  void removeStaleTemporaryFiles(const fs::path& path) override {
    real().removeStaleTemporaryFiles(path);
  }
  fs::path temporaryDirectory() override { return real().temporaryDirectory(); }
  platform::Result<void> removeItem(const fs::path& path) override {
    return real().removeItem(path);
  }

  int failingSave = 0;

 private:
  static platform::FileSystem& real() { return platform::FileSystem::real(); }
  Events& events_;
  // Counts over the life of the object, which is why the table test builds a new file system for
  // each row.
  int saves_ = 0;
};

// Puts the service's calls on the shared timeline; the in-memory service scripts them.
class TimelineService final : public platform::LoginItemService {
 public:
  TimelineService(Events& events, std::shared_ptr<platform::LoginItemService> inner)
      : events_(events), inner_(std::move(inner)) {}
  long status() override {
    // One read takes one value from the inner service and gives one entry, so a delegate that
    // reads the status once too often or too rarely is caught by the timeline.
    long value = inner_->status();
    events_.timeline.push_back("status " + std::to_string(value));
    return value;
  }
  // Reached when the real register_ runs. ScriptedDelegate's override leaves the service alone and
  // puts "register" on the timeline instead.
  platform::Result<void> registerAndReturnError() override {
    events_.timeline.push_back("registerAndReturnError");
    return inner_->registerAndReturnError();
  }
  // The completion is handed on untouched, so the inner service's script decides which thread it
  // arrives on.
  void unregisterWithCompletionHandler(UnregisterCompletion completion) override {
    events_.timeline.push_back("unregisterWithCompletionHandler");
    inner_->unregisterWithCompletionHandler(std::move(completion));
  }

 private:
  Events& events_;
  std::shared_ptr<platform::LoginItemService> inner_;
};

class TimelineLoginItems final : public platform::LoginItems {
 public:
  TimelineLoginItems(Events& events, InMemoryLoginItems& inner) : events_(events), inner_(inner) {}
  std::shared_ptr<platform::LoginItemService> agentServiceWithPlistName(
      std::string plistName) override {
    // The name is compared first because the call below moves it away. The expected name is logged
    // as plain "agentService", which keeps the prefix macro out of the timelines in the table.
    events_.timeline.push_back(plistName == kPlistName ? "agentService"
                                                       : "agentService(" + plistName + ")");
    // The wrapper shares ownership of the inner service but merely refers to the events, so the
    // events have to outlive the delegate's last use of the service.
    return std::make_shared<TimelineService>(
        events_, inner_.agentServiceWithPlistName(std::move(plistName)));
  }
  // Leaves no entry, so the tests do not fix when or how often the delegate asks for the place.
  platform::LoginItemsSettingsPlace settingsPlace() override { return inner_.settingsPlace(); }
  platform::SettingsFallback openSystemSettingsLoginItems() override {
    events_.timeline.push_back("openSystemSettingsLoginItems");
    return inner_.openSystemSettingsLoginItems();
  }

 private:
  Events& events_;
  InMemoryLoginItems& inner_;
};

// The reconciler with register and unregister scripted, so that each row decides
// their outcome directly.
class ScriptedDelegate final : public RunnerSetupDelegate {
 public:
  ScriptedDelegate(RunnerSetupPlatform platform, Events& events)
      : RunnerSetupDelegate(std::move(platform)), events_(events) {}
  // The replacing flag shows whether the reconciler knew of an earlier registration. The service
  // itself is not touched, so the next scripted status alone says what the registration led to.
  asio::awaitable<void> register_(std::shared_ptr<platform::LoginItemService>,
                                  bool replacing) override {
    events_.timeline.push_back(replacing ? "register replacing" : "register");
    // The entry is pushed before the throw, so a failed attempt is still on the timeline. Thrown
    // inside a coroutine, the error reaches the caller when it awaits the result.
    if (registerError) throw platform::ErrorException(*registerError);
    // Makes the function a coroutine. With no such keyword in the body it would be a plain
    // function that returns no awaitable.
    co_return;
  }
  asio::awaitable<void> unregister(std::shared_ptr<platform::LoginItemService>) override {
    events_.timeline.push_back("unregister");
    if (unregisterError) throw platform::ErrorException(*unregisterError);
    co_return;
  }
  // Left empty, the operation completes normally; the same goes for unregisterError.
  std::optional<Error> registerError;
  std::optional<Error> unregisterError;

 private:
  Events& events_;
};

// Reduces the outcome to a string that a row can hold: an injected ENOSPC becomes
// "NSPOSIXErrorDomain 28" and a normal end becomes "". The error's message is left out, so the
// tests do not depend on it. Another std::exception gets a prefix that matches no expected error.
std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const platform::ErrorException& e) {
    return e.error().domain + " " + std::to_string(e.error().code);
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
}

// Runs one pass on an event loop of its own; "" when it completed, else the error.
// A fake whose completions come from threads of their own is joined before the
// loop they post to goes.
std::string runPass(RunnerSetupDelegate& delegate, InMemoryLoginItems* threadsPosting = nullptr) {
  asio::io_context loop;
  std::exception_ptr failure;
  bool finished = false;
  // The pass does not finish here: it runs inside loop.run(). The handler receives a null pointer
  // on normal completion, which describe() turns into "".
  asio::co_spawn(loop, delegate.updateRegistration(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  // Returns once the loop has no work left. A pass that waits for something while no work is
  // outstanding therefore ends here with finished still false, and the check below reports it
  // instead of the test hanging.
  loop.run();
  if (threadsPosting != nullptr) threadsPosting->joinBackgroundCompletions();
  EXPECT_TRUE(finished) << "the pass never ended";
  return describe(failure);
}

class RunnerSetupTest : public ::testing::Test {
 protected:
  fs::path dataHome() const { return tmp_.path() / "data"; }
  // The place where the delegate is expected to keep its record. Tests that prepare a record have
  // to write it to this same path.
  fs::path recordFile() const { return dataHome() / kSubsystem / "registration.json"; }
  // nullopt means that there is no file, which is different from an empty one.
  std::optional<std::string> recordAfter() const {
    if (!fs::exists(recordFile())) return std::nullopt;
    return readFile(recordFile());
  }
  // The struct holds plain pointers to the bundle and to the fixture's fakes, so the bundle passed
  // in has to outlive the delegate built from the result. Fixing the words to the Mac ones lets a
  // test spell out texts such as "on this Mac".
  RunnerSetupPlatform platformWith(const platform::BundleInfo& bundle) {
    RunnerSetupPlatform services{&bundle, &files_, &loginItems_, &alerts_, &app_, sink_};
    services.words = &tavro::testing::kMacPlatformWords;
    return services;
  }

  // Declaration order matters from here on: env_ calls dataHome(), which reads tmp_, and the fakes
  // below take references to members declared before them. Destruction runs in reverse, so env_
  // goes before the folder it points to.
  TempDir tmp_;
  tavro::testing::ScopedEnv env_{"XDG_DATA_HOME", dataHome().string()};
  Events events_;
  FakeApplication app_;
  FakeAlerts alerts_{events_, app_};
  RecordingFileSystem files_{events_};
  InMemoryLoginItems fakeService_;
  TimelineLoginItems loginItems_{events_, fakeService_};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>(events_);
};

InfoEntry text(const char* s) { return {InfoEntry::Kind::text, s}; }
// Expected entries carry the full JSON, so member order and spacing in a saved record have to
// match byte for byte.
std::string save(const char* json) { return std::string("save ") + json; }
std::string saveFailed(const char* json) { return std::string("save failed ") + json; }

// In these names R gives the registeredBuild and P the pending build with its phase. The rows run
// as build 42 unless they say otherwise, so 41 and 43 are a lower and a higher earlier build.
constexpr char kR41[] = R"({"registeredBuild":"41"})";
constexpr char kR42[] = R"({"registeredBuild":"42"})";
constexpr char kR43[] = R"({"registeredBuild":"43"})";
// Saved before a first registration. With no registeredBuild there is nothing to replace, so a
// pass that resumes from it logs plain "register". The pending build equals the running one, so
// consent counts as given and is not asked again.
constexpr char kP42Registering[] = R"({"pending":{"build":"42","phase":"registering"}})";
// The second step of a re-registration. From kR41 with statuses 1, 1, 3, 1 the saves are
// kR41P42Unregistering, this one and kR42. The old build stays in the record until the last save,
// which is how a resumed pass knows that it is replacing something.
constexpr char kR41P42Registering[] =
    R"({"registeredBuild":"41","pending":{"build":"42","phase":"registering"}})";
// A pass cut short here leaves two cases for the next one. Status 0 means nothing is registered
// any more, so it goes straight to registering without consent. Status 1 means the old
// registration is still in force, so it saves this same record again and repeats the unregister.
constexpr char kR41P42Unregistering[] =
    R"({"registeredBuild":"41","pending":{"build":"42","phase":"unregistering"}})";
// Build 42 was confirmed earlier, yet the service reports it as not registered. There is no
// pending step to vouch for consent, so it is asked again, and the known registration makes the
// call "register replacing".
constexpr char kR42P42Registering[] =
    R"({"registeredBuild":"42","pending":{"build":"42","phase":"registering"}})";
// A higher old build is handled like a lower one: what counts is that the builds differ, not which
// is newer.
constexpr char kR43P42Registering[] =
    R"({"registeredBuild":"43","pending":{"build":"42","phase":"registering"}})";
// Reached from two records: a confirmed 43, or a confirmed 41 with 43 pending in phase
// "registering". In the second case the service is enabled, so 43 is taken as the build now
// registered and 41 is dropped.
constexpr char kR43P42Unregistering[] =
    R"({"registeredBuild":"43","pending":{"build":"42","phase":"unregistering"}})";

const char* const kConsent = "alert Enable the Tavro Agent Runner?";
const char* const kApproval = "alert Allow the Tavro Agent Runner";
// Carries the domain and code of kNotPermitted but not its message. It has to stay above kRows,
// which copies it: globals of one file that are initialized at run time are set up in the order of
// their definitions.
const std::string kApprovalLog =
    std::string("default ") + kSubsystem +
    "/Registration: Runner approval is required (SMAppServiceErrorDomain code 1).";
// Has two outcomes in the table. With status 2 after register it becomes a log line and the
// approval prompt, and the pass completes; with status 0 it is the error the pass ends with.
const Error kNotPermitted{"SMAppServiceErrorDomain", 1, "not permitted"};
// Thrown by unregister, it ends the pass at once: its row has no status read afterwards, and the
// record stays in phase "unregistering".
const Error kServiceFailure{"SMAppServiceErrorDomain", 5, "failed"};

// Two ways to make the load fail on a real file system. A folder in the record's place gives error
// 21 when it is read, and a plain file in the app folder's place gives error 17 when the store is
// made. Both stop the pass before the service is asked for.
enum class Obstacle { none, fileInPlaceOfAppFolder, folderInPlaceOfRecord };

// One complete pass: the state before it, the scripted answers, and what has to be seen
// afterwards. The rows name their fields, and C++ requires those names in declaration order, so
// moving a field here breaks rows that set it together with its neighbours.
struct Row {
  const char* name = "";
  std::optional<std::string> recordBefore{};  // registration.json before the run; nullopt: no file
  // In a full re-registration {1, 1, 0, 1} is the read that picks the branch, the one before
  // unregister, the one before register and the one that confirms. In the rows a 2 at whichever of
  // these points ends the pass with the approval prompt. Rows that fail early still script a 1,
  // which has to go unread.
  std::vector<long> statuses{};               // the service's statuses, read by read
  // Left empty, it says that not even the service object was asked for.
  Timeline timeline{};                        // everything that happens, in order
  // Compared as raw text: the extra member "x" in an already confirmed record has to survive, and
  // a corrupt record must stay as it was. Rows with an obstacle skip this check.
  std::optional<std::string> recordAfter{};
  // RegistrationError 0 goes with a build that is absent, empty or not text, 1 with an unknown
  // first status, and 2 with a register that completed but left a status that is neither enabled
  // nor awaiting approval.
  std::string error{};  // "domain code", or "" when the pass completes
  // The first button agrees. Other answers count as refusal, 0 as much as the second button, and
  // leave no record behind.
  long consent = platform::kAlertFirstButtonReturn;
  // "Later" by default. The first button adds "openSystemSettingsLoginItems" to the timeline.
  long approval = platform::kAlertFirstButtonReturn + 1;
  // An error here does not settle the outcome, because the status is still read after it. A 2
  // leads to the prompt, while 0 or 1 passes the error on, so an enabled service does not confirm
  // build 42 after a failed register.
  std::optional<Error> registerError{};
  std::optional<Error> unregisterError{};
  // The number of the save that fails, or 0 for none. A save precedes the operation it announces,
  // so its failure keeps that operation from running: with number 2 failing in a re-registration,
  // "register replacing" is absent and the record still says "unregistering", from which a later
  // pass can resume.
  int failingSave = 0;
  std::vector<std::string> logLines{};
  InfoEntry build = text("42");
  Obstacle obstacle = Obstacle::none;
};

// The first status picks the branch: 2 prompts for approval, 0 and 3 lead to registering, 1 weighs
// the record against the running build, and 7 or -1 fail. Traced for a first install with statuses
// 0, 0, 1: the first 0 brings the consent alert, the second shows that nothing changed while it
// was open, kP42Registering is saved, register runs, and the 1 lets kR42 replace the pending
// record.
const Row kRows[] = {
    // The approval and unrecognised branches.
    {.name = "approval required at the start, Later",
     .recordBefore = std::nullopt,
     .statuses = {2},
     .timeline = {"agentService", "status 2", kApproval},
     .recordAfter = std::nullopt,
     .error = ""},
    {.name = "approval required at the start, Open System Settings",
     .recordBefore = kR41,
     .statuses = {2},
     .timeline = {"agentService", "status 2", kApproval, "openSystemSettingsLoginItems"},
     .recordAfter = kR41,
     .error = "",
     .approval = platform::kAlertFirstButtonReturn},
    {.name = "unknown status 7",
     .recordBefore = kR41,
     .statuses = {7},
     .timeline = {"agentService", "status 7"},
     .recordAfter = kR41,
     .error = "TavroRunnerSetup.RegistrationError 1"},
    {.name = "unknown status -1",
     .recordBefore = std::nullopt,
     .statuses = {-1},
     .timeline = {"agentService", "status -1"},
     .recordAfter = std::nullopt,
     .error = "TavroRunnerSetup.RegistrationError 1"},

    // Not enabled, consent asked.
    {.name = "first install, consent refused",
     .recordBefore = std::nullopt,
     .statuses = {0},
     .timeline = {"agentService", "status 0", kConsent},
     .recordAfter = std::nullopt,
     .error = "",
     .consent = platform::kAlertFirstButtonReturn + 1},
    {.name = "first install, consent answered other than 1000",
     .recordBefore = std::nullopt,
     .statuses = {0},
     .timeline = {"agentService", "status 0", kConsent},
     .recordAfter = std::nullopt,
     .error = "",
     .consent = 0},
    {.name = "first install, consent, enabled",
     .recordBefore = std::nullopt,
     .statuses = {0, 0, 1},
     .timeline = {"agentService", "status 0", kConsent, "status 0", save(kP42Registering),
                  "register", "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "not found, consent, approval required after register",
     .recordBefore = std::nullopt,
     .statuses = {3, 3, 2},
     .timeline = {"agentService", "status 3", kConsent, "status 3", save(kP42Registering),
                  "register", "status 2", kApproval},
     .recordAfter = kP42Registering,
     .error = ""},
    {.name = "consent, then approval required before anything is saved",
     .recordBefore = std::nullopt,
     .statuses = {0, 2},
     .timeline = {"agentService", "status 0", kConsent, "status 2", kApproval},
     .recordAfter = std::nullopt,
     .error = ""},
    {.name = "pending for another build asks again",
     .recordBefore = R"({"pending":{"build":"40","phase":"registering"}})",
     .statuses = {0, 0, 1},
     .timeline = {"agentService", "status 0", kConsent, "status 0", save(kP42Registering),
                  "register", "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "confirmed for this build but not registered asks again and replaces",
     .recordBefore = kR42,
     .statuses = {0, 0, 1},
     .timeline = {"agentService", "status 0", kConsent, "status 0", save(kR42P42Registering),
                  "register replacing", "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},

    // Not enabled, consent already given by the pending step for this build.
    {.name = "resume after unregister: no consent, replacing",
     .recordBefore = kR41P42Unregistering,
     .statuses = {0, 0, 1},
     .timeline = {"agentService", "status 0", "status 0", save(kR41P42Registering),
                  "register replacing", "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "resume a first registration: no consent, not replacing",
     .recordBefore = kP42Registering,
     .statuses = {3, 3, 1},
     .timeline = {"agentService", "status 3", "status 3", save(kP42Registering), "register",
                  "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},

    // Completion after register.
    {.name = "register fails, approval required: logged and prompted",
     .recordBefore = std::nullopt,
     .statuses = {0, 0, 2},
     .timeline = {"agentService", "status 0", kConsent, "status 0", save(kP42Registering),
                  "register", "status 2", kApproval},
     .recordAfter = kP42Registering,
     .error = "",
     .registerError = kNotPermitted,
     .logLines = {kApprovalLog}},
    {.name = "register fails, not registered: fails with its error",
     .recordBefore = kR41,
     .statuses = {0, 0, 0},
     .timeline = {"agentService", "status 0", kConsent, "status 0", save(kR41P42Registering),
                  "register replacing", "status 0"},
     .recordAfter = kR41P42Registering,
     .error = "SMAppServiceErrorDomain 1",
     .registerError = kNotPermitted},
    {.name = "register completes, not registered: unconfirmed",
     .recordBefore = std::nullopt,
     .statuses = {0, 0, 0},
     .timeline = {"agentService", "status 0", kConsent, "status 0", save(kP42Registering),
                  "register", "status 0"},
     .recordAfter = kP42Registering,
     .error = "TavroRunnerSetup.RegistrationError 2"},
    {.name = "register completes, status 9: unconfirmed",
     .recordBefore = std::nullopt,
     .statuses = {0, 0, 9},
     .timeline = {"agentService", "status 0", kConsent, "status 0", save(kP42Registering),
                  "register", "status 9"},
     .recordAfter = kP42Registering,
     .error = "TavroRunnerSetup.RegistrationError 2"},

    // Enabled.
    {.name = "enabled, no record",
     .recordBefore = std::nullopt,
     .statuses = {1},
     .timeline = {"agentService", "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "enabled, empty record",
     .recordBefore = "{}",
     .statuses = {1},
     .timeline = {"agentService", "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "enabled, confirmed for this build",
     .recordBefore = kR42,
     .statuses = {1},
     .timeline = {"agentService", "status 1"},
     .recordAfter = kR42,
     .error = ""},
    {.name = "enabled, confirmed for this build, extra member",
     .recordBefore = R"({"registeredBuild":"42","x":1})",
     .statuses = {1},
     .timeline = {"agentService", "status 1"},
     .recordAfter = R"({"registeredBuild":"42","x":1})",
     .error = ""},
    {.name = "enabled, unregistering with no old build",
     .recordBefore = R"({"pending":{"build":"42","phase":"unregistering"}})",
     .statuses = {1},
     .timeline = {"agentService", "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "enabled, unregistering from this build",
     .recordBefore = R"({"registeredBuild":"42","pending":{"build":"43","phase":"unregistering"}})",
     .statuses = {1},
     .timeline = {"agentService", "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "enabled after approval: registering this build is confirmed",
     .recordBefore = kR41P42Registering,
     .statuses = {1},
     .timeline = {"agentService", "status 1", save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "enabled, another (higher) build: re-registration",
     .recordBefore = kR43,
     .statuses = {1, 1, 0, 1},
     .timeline = {"agentService", "status 1", save(kR43P42Unregistering), "status 1", "unregister",
                  "status 0", save(kR43P42Registering), "register replacing", "status 1",
                  save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "enabled, lower build: re-registration",
     .recordBefore = kR41,
     .statuses = {1, 1, 3, 1},
     .timeline = {"agentService", "status 1", save(kR41P42Unregistering), "status 1", "unregister",
                  "status 3", save(kR41P42Registering), "register replacing", "status 1",
                  save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "enabled, unregistering from another build: re-registration from it",
     .recordBefore = kR41P42Unregistering,
     .statuses = {1, 1, 0, 1},
     .timeline = {"agentService", "status 1", save(kR41P42Unregistering), "status 1", "unregister",
                  "status 0", save(kR41P42Registering), "register replacing", "status 1",
                  save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "enabled, registering another build C: re-registration from C",
     .recordBefore = R"({"registeredBuild":"41","pending":{"build":"43","phase":"registering"}})",
     .statuses = {1, 1, 0, 1},
     .timeline = {"agentService", "status 1", save(kR43P42Unregistering), "status 1", "unregister",
                  "status 0", save(kR43P42Registering), "register replacing", "status 1",
                  save(kR42)},
     .recordAfter = kR42,
     .error = ""},
    {.name = "re-registration: approval required before unregister",
     .recordBefore = kR41,
     .statuses = {1, 2},
     .timeline = {"agentService", "status 1", save(kR41P42Unregistering), "status 2", kApproval},
     .recordAfter = kR41P42Unregistering,
     .error = ""},
    {.name = "re-registration: unregister fails",
     .recordBefore = kR41,
     .statuses = {1, 1},
     .timeline = {"agentService", "status 1", save(kR41P42Unregistering), "status 1", "unregister"},
     .recordAfter = kR41P42Unregistering,
     .error = "SMAppServiceErrorDomain 5",
     .unregisterError = kServiceFailure},
    {.name = "re-registration: approval required after unregister",
     .recordBefore = kR41,
     .statuses = {1, 1, 2},
     .timeline = {"agentService", "status 1", save(kR41P42Unregistering), "status 1", "unregister",
                  "status 2", kApproval},
     .recordAfter = kR41P42Unregistering,
     .error = ""},
    {.name = "re-registration: register fails while enabled",
     .recordBefore = kR41,
     .statuses = {1, 1, 0, 1},
     .timeline = {"agentService", "status 1", save(kR41P42Unregistering), "status 1", "unregister",
                  "status 0", save(kR41P42Registering), "register replacing", "status 1"},
     .recordAfter = kR41P42Registering,
     .error = "NSPOSIXErrorDomain 1",
     .registerError = Error{"NSPOSIXErrorDomain", 1, {}}},

    // Failures before the service is consulted.
    {.name = "no build",
     .recordBefore = std::nullopt,
     .statuses = {1},
     .timeline = {},
     .recordAfter = std::nullopt,
     .error = "TavroRunnerSetup.RegistrationError 0",
     .build = InfoEntry{}},
    {.name = "empty build",
     .recordBefore = std::nullopt,
     .statuses = {1},
     .timeline = {},
     .recordAfter = std::nullopt,
     .error = "TavroRunnerSetup.RegistrationError 0",
     .build = text("")},
    {.name = "build not text",
     .recordBefore = std::nullopt,
     .statuses = {1},
     .timeline = {},
     .recordAfter = std::nullopt,
     .error = "TavroRunnerSetup.RegistrationError 0",
     .build = InfoEntry{InfoEntry::Kind::notText, {}}},
    {.name = "corrupt record",
     .recordBefore = "{\"registeredBuild\":",
     .statuses = {1},
     .timeline = {},
     .recordAfter = "{\"registeredBuild\":",
     .error = "TavroRunnerSetup.DecodingError 0"},
    {.name = "record with an unknown phase",
     .recordBefore = R"({"pending":{"build":"42","phase":"done"}})",
     .statuses = {1},
     .timeline = {},
     .recordAfter = R"({"pending":{"build":"42","phase":"done"}})",
     .error = "TavroRunnerSetup.DecodingError 3"},
    {.name = "record unreadable: a folder in its place",
     .recordBefore = std::nullopt,
     .statuses = {1},
     .timeline = {},
     .recordAfter = std::nullopt,
     .error = "NSPOSIXErrorDomain 21",
     .obstacle = Obstacle::folderInPlaceOfRecord},
    {.name = "store cannot be made",
     .recordBefore = std::nullopt,
     .statuses = {1},
     .timeline = {},
     .recordAfter = std::nullopt,
     .error = "NSPOSIXErrorDomain 17",
     .obstacle = Obstacle::fileInPlaceOfAppFolder},

    // A failing save stops the pass before the next operation.
    {.name = "save before register fails",
     .recordBefore = std::nullopt,
     .statuses = {0, 0},
     .timeline = {"agentService", "status 0", kConsent, "status 0", saveFailed(kP42Registering)},
     .recordAfter = std::nullopt,
     .error = "NSPOSIXErrorDomain 28",
     .failingSave = 1},
    {.name = "save before unregister fails",
     .recordBefore = kR41,
     .statuses = {1},
     .timeline = {"agentService", "status 1", saveFailed(kR41P42Unregistering)},
     .recordAfter = kR41,
     .error = "NSPOSIXErrorDomain 28",
     .failingSave = 1},
    {.name = "save before the second register fails",
     .recordBefore = kR41,
     .statuses = {1, 1, 0},
     .timeline = {"agentService", "status 1", save(kR41P42Unregistering), "status 1", "unregister",
                  "status 0", saveFailed(kR41P42Registering)},
     .recordAfter = kR41P42Unregistering,
     .error = "NSPOSIXErrorDomain 28",
     .failingSave = 2},
    {.name = "confirming save fails",
     .recordBefore = std::nullopt,
     .statuses = {0, 0, 1},
     .timeline = {"agentService", "status 0", kConsent, "status 0", save(kP42Registering),
                  "register", "status 1", saveFailed(kR42)},
     .recordAfter = kP42Registering,
     .error = "NSPOSIXErrorDomain 28",
     .failingSave = 2},
    {.name = "save of the enabled record fails",
     .recordBefore = std::nullopt,
     .statuses = {1},
     .timeline = {"agentService", "status 1", saveFailed(kR42)},
     .recordAfter = std::nullopt,
     .error = "NSPOSIXErrorDomain 28",
     .failingSave = 1},
};

// Builds its own folder and fakes for each row instead of using the fixture's, so neither a save
// count nor a record carries over from one row to the next.
TEST_F(RunnerSetupTest, EveryBranchByFirstStatusAndLoadedRecord) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    // Takes the place of the fixture's value for this row. Declared after tmp, it is destroyed
    // before the folder it points to.
    tavro::testing::ScopedEnv env("XDG_DATA_HOME", (tmp.path() / "data").string());
    const fs::path file = tmp.path() / "data" / kSubsystem / "registration.json";
    if (row.recordBefore) writeFile(file, *row.recordBefore);
    // Makes registration.json itself a folder, together with its parents, so the path exists but
    // cannot be read as a file.
    if (row.obstacle == Obstacle::folderInPlaceOfRecord) fs::create_directories(file);
    if (row.obstacle == Obstacle::fileInPlaceOfAppFolder) writeFile(file.parent_path(), "x");

    Events events;
    FakeApplication app;
    FakeAlerts alerts(events, app);
    alerts.consent = row.consent;
    alerts.approval = row.approval;
    RecordingFileSystem files(events);
    files.failingSave = row.failingSave;
    InMemoryLoginItems service;
    service.scriptStatuses(row.statuses);
    TimelineLoginItems loginItems(events, service);
    FakeBundle bundle(row.build);
    // The words are left at their default here, which is enough because the rows compare message
    // texts and not buttons or informative texts.
    ScriptedDelegate delegate(
        {&bundle, &files, &loginItems, &alerts, &app, std::make_shared<RecordingSink>(events)},
        events);
    delegate.registerError = row.registerError;
    delegate.unregisterError = row.unregisterError;

    // Has to come first, since the checks below look at what the pass left in events and on disk.
    EXPECT_EQ(runPass(delegate), row.error);
    EXPECT_EQ(events.timeline, row.timeline);
    EXPECT_EQ(events.logLines, row.logLines);
    // With an obstacle there is no record to read: either the path is a folder or its parent is a
    // plain file.
    if (row.obstacle == Obstacle::none) {
      EXPECT_EQ(fs::exists(file) ? std::optional(readFile(file)) : std::nullopt, row.recordAfter);
    }
    // The rows with this error write no record beforehand, so a data folder could have come from
    // the pass alone.
    if (row.error == "TavroRunnerSetup.RegistrationError 0") {
      EXPECT_FALSE(fs::exists(tmp.path() / "data")) << "nothing may be created without a build";
    }
    // The second condition skips the row where a plain file stands in the folder's place, which
    // could not be iterated.
    if (fs::exists(file.parent_path()) && fs::is_directory(file.parent_path())) {
      for (const auto& e : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(e.path().filename(), "registration.json") << "a temporary file was left";
      }
    }
  }
}

TEST_F(RunnerSetupTest, ConsentAndApprovalAlertsCarryTheirTextsAndButtons) {
  FakeBundle bundle(text("42"));
  // The 0 brings the consent alert, accepted by default, and the 2 read after it brings the
  // approval alert, so a single pass shows both.
  fakeService_.scriptStatuses({0, 2});
  ScriptedDelegate delegate(platformWith(bundle), events_);
  EXPECT_EQ(runPass(delegate), "");
  // Fatal on failure, because the lines below index into the vector.
  ASSERT_EQ(events_.alerts.size(), 2u);
  const platform::Alert& consent = events_.alerts[0];
  EXPECT_EQ(consent.messageText, "Enable the Tavro Agent Runner?");
  EXPECT_EQ(consent.informativeText,
            "The runner connects your Tavro agents to supported tools on this Mac. It can continue "
            "running "
            "after you quit Tavro. You can turn it off in Login Items & Extensions.");
  EXPECT_EQ(consent.buttons, (std::vector<std::string>{"Enable Runner", "Cancel"}));
  const platform::Alert& approval = events_.alerts[1];
  EXPECT_EQ(approval.messageText, "Allow the Tavro Agent Runner");
  EXPECT_EQ(approval.informativeText,
            "Turn on the Tavro Agent Runner in Login Items & Extensions, then return to Tavro.");
  EXPECT_EQ(approval.buttons, (std::vector<std::string>{"Open System Settings", "Later"}));
  EXPECT_EQ(delegate.logger.subsystem(), kSubsystem);
  EXPECT_EQ(delegate.logger.category(), "Registration");
}

// Where the settings could not be opened, the button press ends in an alert that
// says what to do, with the command to copy; where they opened, in nothing more.
TEST_F(RunnerSetupTest, OpenSettingsThatCannotOpenShowsWhatToDoInstead) {
  struct Case {
    const char* name;
    platform::LoginItemsSettingsPlace place;
    // Has three outcomes: nullopt means the settings opened, a non-empty string is the command to
    // show, and an empty string means there is no command either, so the alert describes the step
    // in words.
    platform::SettingsFallback fallback;
    std::vector<std::string> approvalButtons;
    // nullopt where the settings opened and no further alert may follow.
    std::optional<platform::Alert> second;
  };
  // With false as the last value the approval button reads "Show Command", and the follow-up alert
  // leaves out the sentence about System Settings not opening.
  const platform::LoginItemsSettingsPlace systemd{"the systemd user services (systemctl --user)",
                                                  "a terminal", false};
  const Case cases[] = {
      {"the settings opened",
       tavro::testing::kMacLoginItemsPlace,
       std::nullopt,
       {"Open System Settings", "Later"},
       std::nullopt},
      {"only a command can allow it",
       systemd,
       "systemctl --user unmask a.service",
       {"Show Command", "Later"},
       platform::Alert{"Allow the Tavro Agent Runner",
                       "Run this command in a terminal, then return to Tavro:",
                       {"OK"},
                       "systemctl --user unmask a.service"}},
      {"the settings would not open",
       tavro::testing::kMacLoginItemsPlace,
       "sed -i -e '/^Hidden=/d' a.desktop",
       {"Open System Settings", "Later"},
       platform::Alert{"Allow the Tavro Agent Runner",
                       "System Settings could not be opened. Run this command in a terminal, "
                       "then return to Tavro:",
                       {"OK"},
                       "sed -i -e '/^Hidden=/d' a.desktop"}},
      {"nor is there a command",
       tavro::testing::kMacLoginItemsPlace,
       "",
       {"Open System Settings", "Later"},
       platform::Alert{"Allow the Tavro Agent Runner",
                       "System Settings could not be opened. Turn on the Tavro Agent Runner in "
                       "Login Items & Extensions, then return to Tavro.",
                       {"OK"},
                       ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied in place, because the fakes hold references to this very object.
    events_ = {};
    FakeBundle bundle(text("42"));
    fakeService_.scriptStatuses({2});
    fakeService_.scriptSettings(c.place, c.fallback);
    // The first button, which goes on to open the settings. The follow-up alert gets the same
    // answer, which there stands for its single button, "OK".
    alerts_.approval = platform::kAlertFirstButtonReturn;
    ScriptedDelegate delegate(platformWith(bundle), events_);
    EXPECT_EQ(runPass(delegate), "");
    Timeline expected{"agentService", "status 2", kApproval, "openSystemSettingsLoginItems"};
    if (c.second) expected.push_back(kApproval);  // the second alert, in front as well
    EXPECT_EQ(events_.timeline, expected);
    ASSERT_EQ(events_.alerts.size(), c.second ? 2u : 1u);
    EXPECT_EQ(events_.alerts[0].buttons, c.approvalButtons);
    if (c.second) {
      const platform::Alert& second = events_.alerts[1];
      EXPECT_EQ(second.messageText, c.second->messageText);
      EXPECT_EQ(second.informativeText, c.second->informativeText);
      EXPECT_EQ(second.buttons, c.second->buttons);
      EXPECT_EQ(second.selectableText, c.second->selectableText);
    }
  }
}

// The approval left pending in one run is confirmed by the next, with no prompt.
TEST_F(RunnerSetupTest, ARunCutShortByApprovalIsConfirmedByTheNextLaunch) {
  FakeBundle bundle(text("42"));
  // Read when the branch is chosen, after consent and after register. The final 2 ends the pass at
  // the prompt, without an error and with the record still pending.
  fakeService_.scriptStatuses({0, 0, 2});
  {
    // Lives in a scope of its own, so the second delegate has just the record on disk to go by, as
    // after a new launch.
    ScriptedDelegate first(platformWith(bundle), events_);
    EXPECT_EQ(runPass(first), "");
  }
  EXPECT_EQ(recordAfter(), kP42Registering);
  events_ = {};
  // Plays the part of the user having allowed the runner in between. The pending build equals the
  // running one, so the pass saves kR42 without a second register.
  fakeService_.scriptStatuses({1});
  ScriptedDelegate second(platformWith(bundle), events_);
  EXPECT_EQ(runPass(second), "");
  EXPECT_EQ(events_.timeline, (Timeline{"agentService", "status 1", save(kR42)}));
  EXPECT_EQ(recordAfter(), kR42);
}

// Through the real register and unregister, with the service's completion arriving
// from another thread: the pass resumes on its own loop and ends confirmed.
TEST_F(RunnerSetupTest, ReRegistrationThroughTheServiceOperations) {
  writeFile(recordFile(), kR41);
  FakeBundle bundle(text("42"));
  fakeService_.scriptStatuses({1, 1, 0, 1});
  // One result without an error, delivered from another thread, so the pass really has to suspend
  // and be resumed through its loop.
  fakeService_.scriptUnregisterResults({std::nullopt},
                                       InMemoryLoginItems::Delivery::backgroundThread);
  // The delegate itself instead of ScriptedDelegate, so its own register_ and unregister run
  // against the in-memory service.
  RunnerSetupDelegate delegate(platformWith(bundle));
  // Passing the service makes runPass join its threads while the loop they post to still exists.
  EXPECT_EQ(runPass(delegate, &fakeService_), "");
  EXPECT_EQ(recordAfter(), kR42);
  const auto calls = fakeService_.callNames();
  // Exactly one call of either kind: a completion handled twice or a repeated step would show here
  // even if the record ended up right.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unregisterWithCompletionHandler"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "registerAndReturnError"), 1);
  // Build 41 was enabled, so moving to 42 asks for no new consent.
  EXPECT_TRUE(events_.alerts.empty());
}

}  // namespace
}  // namespace runner_setup

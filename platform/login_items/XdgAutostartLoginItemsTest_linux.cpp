/*
 * Checks the XDG backend from three sides: the status it reads from an entry, the files it writes,
 * refuses or leaves alone, and what real launchers make of its entries. The fixture builds a
 * bundle around a test agent that records its arguments, and tests then register, rewrite the
 * entry and ask again. The backend reads definition and entry afresh on each call, so tests change
 * files between calls without making a new service. The launcher tests need gio, systemd's
 * generator or a running user manager and skip themselves otherwise. The last two tests cover the
 * entry text without any bundle.
 */
#include "platform/login_items/XdgAutostartLoginItems_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/login_items/DesktopEntry_linux.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::ChildResult;
using tavro::testing::entriesOf;
using tavro::testing::readFile;
using tavro::testing::runInChild;
using tavro::testing::SystemdUserManager;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

constexpr const char* kPlistName = "test.Agent.plist";
constexpr const char* kLabel = "test.Agent";
constexpr const char* kGenerator = "/lib/systemd/user-generators/systemd-xdg-autostart-generator";
// X-Test-Agent is the owner key: register writes it into the entry with the label as its value,
// and an entry without that pair counts as somebody else's.
const LoginItemsProduct kProduct{"Test Agent Runner", "Test", "X-TestLoginItem", "X-Test-Agent"};

// In element text only `&` and `<` would be taken as markup, so `a&b|c` becomes `a&amp;b|c` and
// quotes pass unchanged.
std::string xmlEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text)
    escaped += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
  return escaped;
}

// Sets `key` in the entry's text, as a desktop's settings would: the old line
// goes, the new one is appended (the entry has one group).
std::string withKey(std::string text, const std::string& key, const std::string& value) {
  // The leading newline in the search ties the key to the start of a line, so `Hidden` does not
  // match inside a longer key. The group header is the first line, so no key is missed for want of
  // a newline before it.
  for (auto at = text.find("\n" + key + "="); at != std::string::npos;
       at = text.find("\n" + key + "=")) {
    // Removes the line with its own newline and keeps the one before it. In "A\nHidden=1\nB", `at`
    // is 1 and the next newline is at 10, so 9 characters go, starting at 2. For a last line
    // without a newline the count is huge and erase stops at the end of the text.
    text.erase(at + 1, text.find('\n', at + 1) - at);
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text + key + "=" + value + "\n";
}

// Runs a program to its end, its output dropped; its exit status, or -1.
int run(const std::vector<std::string>& argv,
        const tavro::testing::EnvironmentChanges& environment = {}) {
  using tavro::testing::Stream;
  const auto result = tavro::testing::run(argv,
                                          {.environmentChanges = environment,
                                           .in = Stream::inherit(),
                                           .out = Stream::null(),
                                           .err = Stream::null()},
                                          std::chrono::seconds(60));
  // A run without a status and one ended by a signal both give -1, so a caller's check against 0
  // covers them too.
  return result.status && !result.status->signalled ? result.status->code : -1;
}

// A bundle whose agent is the test agent, in a folder of the test's choosing, and
// an autostart folder of its own.
class XdgAutostart : public ::testing::Test {
 protected:
  void SetUp() override { useBundleIn("My Apps"); }

  // Puts the bundle in <temp>/<folder>/Tavro Test.app (made if missing) and makes
  // the login items for it.
  void useBundleIn(const std::string& folder) {
    // Can be called again within a test. The definition and the service are made anew because they
    // depend on contents_, while entry_ stays the same, so the new service sees whatever an
    // earlier bundle registered.
    contents_ = dir_.path() / folder / "Tavro Test.app" / "Contents";
    // After a test has renamed the bundle's folder the program is already in place, and copy_file
    // would throw on an existing target.
    if (!fs::exists(contents_ / "Helpers/test agent")) {
      fs::create_directories(contents_ / "Helpers");
      fs::copy_file(TAVRO_TEST_AGENT, contents_ / "Helpers/test agent");
    }
    fs::create_directories(records_);
    writeDefinition({records_.string()});
    items_ = makeXdgAutostartLoginItems({contents_, autostart_, "", kProduct});
    service_ = items_->agentServiceWithPlistName(kPlistName);
  }

  fs::path program() const { return contents_ / "Helpers/test agent"; }

  // Overwrites the definition; a service made earlier picks up the new arguments at its next call.
  // "agent" is argv[0], so the record folder has to be the first of `arguments`.
  void writeDefinition(const std::vector<std::string>& arguments) {
    std::string args = "<string>agent</string>";
    for (const auto& a : arguments) args += "<string>" + xmlEscaped(a) + "</string>";
    writeFile(contents_ / "Library/LaunchAgents" / kPlistName,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>Label</key><string>" +
                  std::string(kLabel) +
                  "</string>"
                  "<key>BundleProgram</key><string>Contents/Helpers/test agent</string>"
                  "<key>ProgramArguments</key><array>" +
                  args +
                  "</array>"
                  "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>");
  }

  // The backend runs the completion on a worker thread, hence the atomic counter and the promise.
  // A second call must not reach set_value, which would throw there; it is caught by the count
  // after a further 50 ms.
  std::optional<Error> unregister() {
    std::promise<std::optional<Error>> done;
    std::atomic<int> calls{0};
    service_->unregisterWithCompletionHandler([&](std::optional<Error> error) {
      if (calls++ == 0) done.set_value(std::move(error));
    });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    auto result = future.get();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 1);
    return result;
  }

  // The arguments the test agent recorded at its start, after its record folder;
  // nullopt when it did not start. The agent is stopped.
  std::optional<std::string> agentArguments() {
    fs::path record;
    // Waits up to 250 × 20 ms, about 5 seconds, because the launchers can return before the agent
    // has written its record.
    for (int i = 0; i < 250 && record.empty(); ++i) {
      for (const auto& e : fs::directory_iterator(records_)) {
        if (e.path().filename().string()[0] != '.') record = e.path();
      }
      if (record.empty()) std::this_thread::sleep_for(20ms);
    }
    if (record.empty()) return std::nullopt;
    // The file name begins with the agent's process id. The agent runs until told to stop, so
    // without the signal each launch would leave one behind.
    kill(std::stoi(record.filename().string()), SIGTERM);
    std::string arguments = readFile(record);
    // With the record gone, the next launch in the same test cannot be answered by this one's
    // arguments.
    fs::remove(record);
    return arguments;
  }

  // gio reads and starts the entry as GLib-based desktops do.
  std::string launchedByGio() {
    // Failures come back as text instead of an assertion, so the caller's comparison with the
    // expected arguments prints the reason.
    if (run({"gio", "launch", entry_.string()}) != 0) return "gio refused the entry";
    return agentArguments().value_or("the agent did not start");
  }

  // systemd's autostart generator, run on the test's folders, makes the unit that
  // a systemd session starts at login; the manager starts it here.
  std::string launchedByTheGenerator(const SystemdUserManager& manager) {
    const fs::path out = dir_.path() / "generated";
    // A unit left from an earlier row would otherwise be taken for the output of this run.
    fs::remove_all(out);
    fs::create_directories(out);
    fs::create_directories(dir_.path() / "no-config-dirs");
    // A generator takes three output folders, for normal, early and late priority; one folder
    // serves for all. It looks for `autostart` below XDG_CONFIG_HOME, hence the parent path, and
    // the empty XDG_CONFIG_DIRS keeps the machine's own autostart entries out of the result.
    const int status = run({kGenerator, out.string(), out.string(), out.string()},
                           {{"XDG_CONFIG_HOME", autostart_.parent_path().string()},
                            {"XDG_CONFIG_DIRS", (dir_.path() / "no-config-dirs").string()}});
    if (status != 0) return "the generator failed";
    std::string unit;
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() == ".service") unit = e.path().filename().string();
    }
    if (unit.empty()) return "the generator made no unit";
    fs::create_directories(manager.unitDirectory());
    fs::copy_file(out / unit, manager.unitDirectory() / unit, fs::copy_options::overwrite_existing);
    // The manager knows a new unit file only after a reload, so this has to come between the copy
    // and the start.
    manager.systemctl({"daemon-reload"});
    const auto started = manager.systemctl({"start", unit});
    // The arguments are collected while the unit is still up; stopping it first could end the
    // agent before it wrote its record.
    std::string result = started.status != 0 ? "the manager refused the generated unit"
                                             : agentArguments().value_or("the agent did not start");
    // Runs whether or not the start worked, so that the shared manager keeps neither the unit nor
    // its file when the next row brings one of the same name.
    manager.systemctl({"stop", unit});
    fs::remove(manager.unitDirectory() / unit);
    manager.systemctl({"daemon-reload"});
    return result;
  }

  // Has to stay the first member: the paths below are initialised from it, and it is destroyed
  // after the service that uses them.
  TempDir dir_{"tavro-xdg"};
  fs::path contents_;
  fs::path autostart_ = dir_.path() / "config" / "autostart";
  fs::path records_ = dir_.path() / "agent records";
  fs::path entry_ = autostart_ / (std::string(kLabel) + ".desktop");
  std::unique_ptr<LoginItems> items_;
  std::shared_ptr<LoginItemService> service_;
};

// Each row turns the entry that register really wrote into another one and states how it must
// read. Two different reasons lead to notRegistered: the owner key is missing or names another
// agent, or the key is right but the program is not this bundle's.
TEST_F(XdgAutostart, StatusFollowsTheEntryAsGLibReadsIt) {
  struct Row {
    const char* state;
    std::function<std::optional<std::string>(const std::string&)> entry;  // from the written one
    long status;
  };
  // Wraps withKey to fit the row's function type. The lambda captures the two pointers by value,
  // which is enough because they point to string literals.
  const auto key = [](const char* k, const char* v) {
    return [=](const std::string& text) { return std::optional(withKey(text, k, v)); };
  };
  const std::string here = program().string();
  const Row rows[] = {
      {"never written", [](const std::string&) { return std::nullopt; },
       LoginItemStatus::notRegistered},
      {"written", [](const std::string& text) { return std::optional(text); },
       LoginItemStatus::enabled},
      {"Hidden=true", key("Hidden", "true"), LoginItemStatus::requiresApproval},
      {"Hidden=1", key("Hidden", "1"), LoginItemStatus::requiresApproval},
      {"Hidden=false", key("Hidden", "false"), LoginItemStatus::enabled},
      {"Hidden=0", key("Hidden", "0"), LoginItemStatus::enabled},
      {"X-GNOME-Autostart-enabled=false", key("X-GNOME-Autostart-enabled", "false"),
       LoginItemStatus::requiresApproval},
      {"X-GNOME-Autostart-enabled=0", key("X-GNOME-Autostart-enabled", "0"),
       LoginItemStatus::requiresApproval},
      {"X-GNOME-Autostart-enabled=1", key("X-GNOME-Autostart-enabled", "1"),
       LoginItemStatus::enabled},
      {"off only in another group",
       [](const std::string& text) {
         return std::optional(text + "[Desktop Action x]\nHidden=true\n");
       },
       LoginItemStatus::enabled},
      {"an entry of that name that is not ours",
       [](const std::string&) {
         return std::optional<std::string>(
             "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/true\n");
       },
       LoginItemStatus::notRegistered},
      {"marked for another agent", key("X-Test-Agent", "other.Agent"),
       LoginItemStatus::notRegistered},
      {"marked with another product's key",
       [](const std::string& text) {
         std::string other = text;
         // The 13 characters are the newline and the 12 of `X-Test-Agent`; the `=` and the label
         // stay, so only the key's name differs.
         other.replace(other.find("\nX-Test-Agent="), 13, "\nX-Else-Agent");
         return std::optional(other);
       },
       LoginItemStatus::notRegistered},
      {"ours, from where the bundle was before",
       [here](const std::string& text) {
         std::string moved = text;
         // The owner key still matches here, so it is the program's path alone that makes the
         // entry count as not registered.
         moved.replace(moved.find(here), here.size(),
                       "/elsewhere/Tavro Test.app/Contents/Helpers/test agent");
         return std::optional(moved);
       },
       LoginItemStatus::notRegistered},
      {"no key file at all",
       [](const std::string&) { return std::optional<std::string>("\x01garbage"); },
       LoginItemStatus::notRegistered},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    // Register refuses an entry that is turned off or not ours, which is what most rows leave
    // behind, so the old one has to go first.
    fs::remove(entry_);
    ASSERT_TRUE(service_->registerAndReturnError().ok());
    const auto text = row.entry(readFile(entry_));
    if (text) {
      writeFile(entry_, *text);
    } else {
      fs::remove(entry_);
    }
    EXPECT_EQ(service_->status(), row.status);
  }
  // Status reads the definition before it looks at any entry, so notFound wins over whatever the
  // last row left in the folder.
  fs::remove(contents_ / "Library/LaunchAgents" / kPlistName);
  EXPECT_EQ(service_->status(), LoginItemStatus::notFound);
}

TEST_F(XdgAutostart, RegisterRespectsTheUsersOffAndUnregisterRemoves) {
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  // Register creates the missing autostart folder, and it has to be open to its owner only, mode
  // 0700.
  EXPECT_EQ(fs::status(autostart_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(unregister(), std::nullopt);
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
  EXPECT_EQ(unregister(), std::nullopt) << "nothing to remove is no failure";

  ASSERT_TRUE(service_->registerAndReturnError().ok());
  const std::string off = withKey(readFile(entry_), "Hidden", "1");
  writeFile(entry_, off);
  auto refused = service_->registerAndReturnError();
  ASSERT_FALSE(refused.ok());
  // The backend puts the entry's path into its description while the expected error has none, so
  // this equality has to rest on domain and code.
  EXPECT_EQ(refused.error(), (Error{std::string(kSMAppServiceErrorDomain), EPERM, ""}));
  EXPECT_EQ(unregister(), std::nullopt);
  EXPECT_EQ(readFile(entry_), off) << "the user's off stays as the user left it";

  // The turned-off entry still exists, but its path comes from the label in the definition, so
  // unregister fails with ENOENT before it looks for the entry.
  fs::remove(contents_ / "Library/LaunchAgents" / kPlistName);
  auto gone = unregister();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, posixError(ENOENT, ""));
}

// A label is a file name in a folder the user's other programs write too: what the
// setup app did not write, it neither overwrites nor removes.
TEST_F(XdgAutostart, AFileOfTheEntrysNameThatIsNotOursStays) {
  // A valid entry that lacks the owner key. It is the key that decides, not the file name or
  // whether the file parses.
  const std::string theirs = "[Desktop Entry]\nType=Application\nName=Theirs\nExec=/usr/bin/true\n";
  writeFile(entry_, theirs);
  auto refused = service_->registerAndReturnError();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), posixError(EEXIST, ""));
  EXPECT_EQ(unregister(), std::nullopt) << "not ours: nothing of ours to remove";
  EXPECT_EQ(readFile(entry_), theirs);
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
}

// A FIFO blocked every read for ever; /dev/zero was read until memory ran out.
TEST_F(XdgAutostart, AnEntryThatIsNoRegularFileIsRefusedAtOnce) {
  struct Row {
    const char* name;
    std::function<void()> make;
  };
  const Row rows[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(entry_.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", entry_); }},
      {"a folder", [&] { fs::create_directories(entry_ / "inside"); }},
  };
  // The rows make their object directly at entry_, and nothing has registered yet to create the
  // folder around it.
  fs::create_directories(autostart_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all also clears the folder row with its content, and takes a symbolic link away
    // without following it.
    fs::remove_all(entry_);
    row.make();
    // Runs in a child so that a read that blocks or never ends costs only that process: after 5
    // seconds SIGALRM kills it, and the result is then not `done`. Both codes come back as one
    // line of text.
    const ChildResult result = runInChild([&] {
      alarm(5);
      const long status = service_->status();
      auto registered = service_->registerAndReturnError();
      return std::to_string(status) + " " +
             (registered ? "registered" : std::to_string(registered.error().code));
    });
    ASSERT_EQ(result.kind, ChildResult::Kind::done) << result.text;
    EXPECT_EQ(result.text,
              std::to_string(LoginItemStatus::notRegistered) + " " + std::to_string(EEXIST));
    EXPECT_EQ(unregister(), std::nullopt);
    // symlink_status looks at the link itself, so the check is that the object at this path
    // survived, whatever it points to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(entry_)));
  }
}

// The entry that a bundle wrote before it was moved starts a program that is no
// longer there: it is not this bundle's registration, and registering again from
// the new place rewrites it.
TEST_F(XdgAutostart, AMovedBundleIsNotRegisteredUntilItRegistersFromItsNewPlace) {
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  // Taken before useBundleIn changes contents_, since program() is worked out from it at each
  // call.
  const fs::path before = program();
  // The rename takes the agent along, so useBundleIn only writes the definition again and makes a
  // service for the new path. The entry lies outside the renamed folder and still names the old
  // one.
  fs::rename(dir_.path() / "My Apps", dir_.path() / "Moved Apps");
  useBundleIn("Moved Apps");
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  EXPECT_EQ(service_->status(), LoginItemStatus::enabled);
  const std::string text = readFile(entry_);
  // The new path must be there and the old one gone: the entry is replaced as a whole, not added
  // to.
  EXPECT_NE(text.find(program().string()), std::string::npos) << text;
  EXPECT_EQ(text.find(before.string()), std::string::npos) << text;
}

// A failure the worker meets as an exception keeps its errno. Here the current
// folder is gone, so making the bundle's relative path absolute throws a
// filesystem_error with ENOENT, which is no shortage of memory.
TEST_F(XdgAutostart, UnregisterKeepsTheErrnoOfAFilesystemError) {
  // Two levels deep, so that `../..` from here is the temporary folder and the relative bundle
  // path below leads to the bundle that SetUp made.
  const fs::path gone = dir_.path() / "gone" / "here";
  fs::create_directories(gone);
  // The current folder belongs to the whole process, so it must be restored even when an assertion
  // leaves the test early. The descriptor is opened before the chdir and leads back without
  // needing a path.
  struct BackToTheCurrentFolder {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ~BackToTheCurrentFolder() {
      if (fd >= 0 && ::fchdir(fd) == 0) ::close(fd);
    }
  } back;
  ASSERT_GE(back.fd, 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);
  // ".." still leads out of a removed folder, so the definition is read.
  items_ = makeXdgAutostartLoginItems(
      {"../../My Apps/Tavro Test.app/Contents", autostart_, "", kProduct});
  service_ = items_->agentServiceWithPlistName(kPlistName);
  const std::optional<Error> error = unregister();
  ASSERT_TRUE(error);
  // The worker catches the exception and turns it into an error: the code has to be the errno it
  // carried, and its text has to survive in the description.
  EXPECT_EQ(error->domain, kPOSIXErrorDomain);
  EXPECT_EQ(error->code, ENOENT) << error->description;
  EXPECT_NE(error->description.find("filesystem error"), std::string::npos) << error->description;
}

// A write of the entry killed before its rename leaves a temporary file.
TEST_F(XdgAutostart, RegisterAndUnregisterRemoveTheTemporaryFilesOfAKilledWrite) {
  // The name follows the pattern of the atomic write's temporary files: a dot, the entry's name, a
  // random part and `.tmp`.
  const std::string stale = "." + std::string(kLabel) + ".desktop.k1ll3d.tmp";
  writeFile(autostart_ / stale, "[Desktop Entry]\nExec=");
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  // Comparing the whole listing shows both that the stale file went and that this write left no
  // temporary file of its own.
  EXPECT_EQ(entriesOf(autostart_), std::set<std::string>{entry_.filename().string()});
  writeFile(autostart_ / stale, "[Desktop Entry]\nExec=");
  EXPECT_EQ(unregister(), std::nullopt);
  EXPECT_EQ(entriesOf(autostart_), std::set<std::string>{});
}

// The real consumers: gio as GLib-based desktops start an entry, and systemd's
// autostart generator, whose unit a user manager then starts. Each bundle place
// and argument either reaches the program intact through both, or register
// fails with EINVAL and writes nothing.
TEST_F(XdgAutostart, EveryRegisteredEntryRunsIntactUnderGioAndTheSystemdGenerator) {
  if (access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  if (access(kGenerator, X_OK) != 0) GTEST_SKIP() << kGenerator << " is not installed";
  SystemdUserManager manager;
  if (!manager.running()) GTEST_SKIP() << "no systemd user manager: " << manager.skipReason();
  struct Row {
    const char* folder;
    std::vector<std::string> arguments;
    bool expressible;
  };
  // The rules differ for the two places. Double quotes, apostrophes, line breaks and percent signs
  // are fine in an argument but refused in the bundle's path, while dollar, backslash and backtick
  // are refused in both.
  const Row rows[] = {
      {"Apps with spaces",
       {"a b", "say \"hi\"", "it's", "semi;colon", "100%", "%h", "line\nbreak"},
       true},
      {"Programme \xc3\xa9t\xc3\xa9 & #1 (x)", {"caf\xc3\xa9", "a&b|c", "<x>"}, true},
      {"-leading dash", {"-x", "--flag=1", ""}, true},
      {"100% apps", {}, false},
      {"bad \xff byte", {}, false},
      {"price $5", {}, false},
      {"$$HOME", {}, false},
      {"it's", {}, false},
      {"say \"hi\"", {}, false},
      {"back\\slash", {}, false},
      {"tick`s", {}, false},
      {"tab\there", {}, false},
      {"line\nbreak", {}, false},
      {"Apps", {"$HOME"}, false},
      {"Apps", {"back\\slash"}, false},
      {"Apps", {"`date`"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    // Starts without the folder, so that a refused row can show that register did not even create
    // it: the entry's text is made, and fails, before anything touches the disk.
    fs::remove_all(autostart_);
    useBundleIn(row.folder);
    // The record folder goes first because the agent takes it from there; it is not part of the
    // expected text.
    std::vector<std::string> arguments = {records_.string()};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    writeDefinition(arguments);
    auto registered = service_->registerAndReturnError();
    if (!row.expressible) {
      ASSERT_FALSE(registered.ok()) << "an entry was written: " << readFile(entry_);
      EXPECT_EQ(registered.error(), posixError(EINVAL, "")) << registered.error().description;
      EXPECT_FALSE(fs::exists(autostart_)) << "nothing is written";
      EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
      continue;
    }
    ASSERT_TRUE(registered.ok()) << registered.error().description;
    EXPECT_EQ(service_->status(), LoginItemStatus::enabled);
    std::string expected;
    // Each argument is followed by a NUL, so the empty one still counts: `-x`, `--flag=1` and an
    // empty argument give "-x", NUL, "--flag=1", NUL, NUL.
    for (const auto& a : row.arguments) expected += a + '\0';
    // The two launches share the record folder, so they must run one after the other; each stops
    // its agent and removes the record before it returns.
    EXPECT_EQ(launchedByGio(), expected);
    EXPECT_EQ(launchedByTheGenerator(manager), expected);
  }
}

// Hidden=1 is off for GLib and for the generator alike. (The generator of systemd
// 252 reads X-GNOME-Autostart-enabled=0 as no value and starts the entry; GLib,
// and so this backend, reads it as off.)
TEST_F(XdgAutostart, AnEntryHiddenWithANumberIsOffForTheGeneratorToo) {
  if (access(kGenerator, X_OK) != 0) GTEST_SKIP() << kGenerator << " is not installed";
  SystemdUserManager manager;
  if (!manager.running()) GTEST_SKIP() << "no systemd user manager: " << manager.skipReason();
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  const std::string on = readFile(entry_);
  writeFile(entry_, withKey(on, "Hidden", "1"));
  EXPECT_EQ(service_->status(), LoginItemStatus::requiresApproval);
  // This text is returned only when the generator itself ended with 0, so a generator that failed
  // to run does not pass as an entry that is off.
  EXPECT_EQ(launchedByTheGenerator(manager), "the generator made no unit");
}

// Covers the quoting layer alone, without the key file's string escapes: `back\slash` has two
// backslashes here, and a line break stays a real one. A percent sign is doubled rather than given
// a backslash, because Exec uses it for field codes.
TEST(DesktopExec, QuotingFollowsTheSpecification) {
  const std::pair<const char*, const char*> rows[] = {
      {"plain", "\"plain\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"$HOME", "\"\\$HOME\""},
      {"`x`", "\"\\`x\\`\""},
      {"100%", "\"100%%\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak", "\"line\nbreak\""},
  };
  for (const auto& [argument, written] : rows) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(quoteDesktopExecArgument(argument), written);
  }
}

// GKeyFile writes the string escapes on top of the quoting, and reads them back.
TEST(DesktopExec, TheEntryCarriesTheStringEscapesAndReadsBackItsProgram) {
  // Filled in by hand, so the text functions are tested without a bundle, a plist or any file.
  AgentDefinition definition;
  definition.label = "test.Agent";
  definition.program = "/Apps/Tavro \xc3\xa9.app/Contents/Helpers/agent";
  definition.arguments = {"line\nbreak", "tab\there", "100%"};
  auto text = desktopEntryText(definition, kProduct.desktopEntryOwnerKey);
  ASSERT_TRUE(text) << text.error().description;
  // The line break is written as a backslash and `n`, while the tab inside its quotes stays a real
  // tab.
  EXPECT_NE(text->find("Exec=\"/Apps/Tavro \xc3\xa9.app/Contents/Helpers/agent\" "
                       "\"line\\nbreak\" \"tab\there\" \"100%%\"\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\nX-Test-Agent=test.Agent\n"), std::string::npos) << *text;
  auto info = readDesktopEntry(*text, kProduct.desktopEntryOwnerKey);
  ASSERT_TRUE(info) << info.error().description;
  EXPECT_EQ(info->owner, "test.Agent");
  // Reading with a different owner key is no error: the entry parses and merely has no owner,
  // which the backend then treats as not ours.
  auto asAnotherProduct = readDesktopEntry(*text, "X-Else-Agent");
  ASSERT_TRUE(asAnotherProduct) << asAnotherProduct.error().description;
  EXPECT_EQ(asAnotherProduct->owner, std::nullopt);
  EXPECT_FALSE(info->turnedOff);
  // The program comes back without quotes and escapes, as the plain path that is then compared
  // with the bundle's own program.
  EXPECT_EQ(info->program, definition.program.string());
}

}  // namespace
}  // namespace platform

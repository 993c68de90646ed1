/*
 * Runs the XDG login items against a throwaway bundle and autostart folder, so the entry that
 * register writes can be read, edited and launched. The usual path is a definition plist in the
 * bundle, then register, then an edit to the entry as a user's desktop would make it, then a check
 * of status, register or unregister. The definition has to exist before the service is asked
 * anything, and some tests delete it afterwards to see the errors. One test launches the entry
 * through gio and compares the arguments that arrived, and the last checks the quoting function
 * alone.
 */
#include "platform/login_items/XdgAutostartLoginItems.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "platform/login_items/DesktopEntry.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::readFile;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

constexpr const char* kPlistName = "test.Agent.plist";
constexpr const char* kLabel = "test.Agent";

// A bundle (in a folder with spaces) whose agent is the test agent, and an
// autostart folder of its own.
class XdgAutostart : public ::testing::Test {
 protected:
  // The agent gets its record folder as first argument. The others each hold a character that an
  // Exec line treats specially, so a single launch exercises spaces, double quotes, dollar,
  // percent, backslash and apostrophe together.
  void SetUp() override {
    fs::create_directories(contents_ / "Helpers");
    fs::copy_file(TAVRO_TEST_AGENT, contents_ / "Helpers/test agent");
    fs::create_directories(records_);
    writeDefinition(
        {records_.string(), "a b", "say \"hi\"", "$HOME", "100%", "back\\slash", "it's"});
    items_ = makeXdgAutostartLoginItems({contents_, autostart_, ""});
    service_ = items_->agentServiceWithPlistName(kPlistName);
  }

  // Replaces the whole definition each time. Of the characters that XML reserves, `&` and `<`
  // would break element text, so those two are escaped and the rest go in as they are. The leading
  // "agent" is the program's argv[0], so `arguments` starts at argv[1].
  void writeDefinition(const std::vector<std::string>& arguments) {
    std::string args = "<string>agent</string>";
    for (const auto& a : arguments) {
      std::string escaped;
      for (char c : a)
        escaped += c == '&'   ? std::string("&amp;")
                   : c == '<' ? std::string("&lt;")
                              : std::string(1, c);
      args += "<string>" + escaped + "</string>";
    }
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

  // Turns the callback into a return value. The counter keeps a second call from reaching
  // set_value, which would throw on a promise that is already set. The 50 ms pause after the
  // result gives such a call time to show up in the count.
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

  // Declared first because the paths below are built from it; members are initialised in this
  // order and destroyed in reverse, so the folder outlives the service.
  TempDir dir_{"tavro-xdg"};
  fs::path contents_ = dir_.path() / "My Apps" / "Tavro Test.app" / "Contents";
  fs::path autostart_ = dir_.path() / "config" / "autostart";
  fs::path records_ = dir_.path() / "agent records";
  fs::path entry_ = autostart_ / (std::string(kLabel) + ".desktop");
  std::unique_ptr<LoginItems> items_;
  std::shared_ptr<LoginItemService> service_;
};

// Each row starts over: the entry is removed and the definition written again, so neither an
// edited entry nor a deleted definition reaches the next row.
TEST_F(XdgAutostart, StatusFollowsTheEntry) {
  struct Row {
    const char* state;
    std::optional<std::string> appended;  // to the entry register wrote; nullopt: no entry
    bool keepDefinition;
    long status;
  };
  const Row rows[] = {
      {"never written", std::nullopt, true, LoginItemStatus::notRegistered},
      {"written", "", true, LoginItemStatus::enabled},
      {"hidden by the user", "Hidden=true\n", true, LoginItemStatus::requiresApproval},
      {"turned off in GNOME", "X-GNOME-Autostart-enabled=false\n", true,
       LoginItemStatus::requiresApproval},
      {"off only in another group", "[Desktop Action x]\nHidden=true\n", true,
       LoginItemStatus::enabled},
      {"no definition in the bundle", "", false, LoginItemStatus::notFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    fs::remove(entry_);
    writeDefinition({records_.string()});
    // An empty string still registers and leaves the entry as written; only nullopt skips
    // register.
    if (row.appended) {
      ASSERT_TRUE(service_->registerAndReturnError().ok());
      std::string text = readFile(entry_);
      // The generated entry ends with its own X-GNOME-Autostart-enabled line; the
      // user's edit replaces it, as the desktop's settings do.
      if (row.appended->starts_with("X-GNOME")) text.erase(text.find("X-GNOME"));
      writeFile(entry_, text + *row.appended);
    }
    if (!row.keepDefinition) fs::remove(contents_ / "Library/LaunchAgents" / kPlistName);
    EXPECT_EQ(service_->status(), row.status);
  }
}

// Goes through two rounds: a plain register and unregister, and then one with the user's off in
// between, where neither register nor unregister may change the file.
TEST_F(XdgAutostart, RegisterRespectsTheUsersOffAndUnregisterRemoves) {
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  // The mask leaves out the set-id and sticky bits, so the folder register created must be exactly
  // 0700.
  EXPECT_EQ(fs::status(autostart_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(unregister(), std::nullopt);
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
  EXPECT_EQ(unregister(), std::nullopt) << "nothing to remove is no failure";

  ASSERT_TRUE(service_->registerAndReturnError().ok());
  const std::string off = readFile(entry_) + "Hidden=true\n";
  writeFile(entry_, off);
  auto refused = service_->registerAndReturnError();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (Error{std::string(kSMAppServiceErrorDomain), EPERM, ""}));
  EXPECT_EQ(unregister(), std::nullopt);
  EXPECT_EQ(readFile(entry_), off) << "the user's off stays as the user left it";

  // The entry is still on disk here, yet without a definition unregister has to report ENOENT
  // instead of succeeding quietly.
  fs::remove(contents_ / "Library/LaunchAgents" / kPlistName);
  auto gone = unregister();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, posixError(ENOENT, ""));
}

// gio reads Exec= the way desktops do; the test agent shows what arrived.
TEST_F(XdgAutostart, ExecLineReachesTheProgramIntact) {
  if (access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/gio", "gio", "launch", entry_.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. The exit code 127 makes the parent's check fail, and _exit
    // skips the exit handlers the child inherited from the test program.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::path record;
  // Polls for at most 200 × 20 ms, about 4 seconds, since gio can return before the agent has
  // written its record. Names with a leading dot do not count as a record.
  for (int i = 0; i < 200 && record.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(records_)) {
      if (e.path().filename().string()[0] != '.') record = e.path();
    }
    if (record.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(record.empty()) << "the agent did not start";
  // The record's file name starts with the agent's process id, which is the only handle on it: gio
  // started the agent, so it is no child of this test.
  kill(std::stoi(record.filename().string()), SIGTERM);
  // Every argument ends with a NUL, the last one too, and the record folder is not among them.
  const std::string expected = std::string("a b") + '\0' + "say \"hi\"" + '\0' + "$HOME" + '\0' +
                               "100%" + '\0' + "back\\slash" + '\0' + "it's" + '\0';
  EXPECT_EQ(readFile(record), expected);
}

// The expected text carries two layers. Quoting puts a backslash before a special character, and
// the key file's string escape then doubles each backslash: `$HOME` becomes `\\$HOME`, and the one
// backslash in `back\slash` becomes two and then four. A percent sign is doubled instead, and a
// line break becomes `\n`.
TEST(DesktopExec, QuotingFollowsTheSpecification) {
  const std::pair<const char*, const char*> rows[] = {
      {"plain", "\"plain\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\\\"hi\\\\\"\""},
      {"$HOME", "\"\\\\$HOME\""},
      {"`x`", "\"\\\\`x\\\\`\""},
      {"100%", "\"100%%\""},
      {"back\\slash", "\"back\\\\\\\\slash\""},
      {"line\nbreak", "\"line\\nbreak\""},
  };
  for (const auto& [argument, written] : rows) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(quoteDesktopExecArgument(argument), written);
  }
}

}  // namespace
}  // namespace platform

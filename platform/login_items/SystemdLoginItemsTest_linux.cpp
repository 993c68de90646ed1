#include "platform/login_items/SystemdLoginItems_linux.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/login_items/AgentDefinition.h"
#include "platform/login_items/SystemdUnit_linux.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/SeccompFilter.h"
#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
const LoginItemsProduct kProduct{"Test Agent Runner", "Test", "X-TestLoginItem", "X-Test-Agent"};
using namespace std::chrono_literals;
using tavro::testing::readFile;
using tavro::testing::SystemdUserManager;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

constexpr const char* kPlistName = "test.Agent.plist";
constexpr const char* kLabel = "test.Agent";
constexpr const char* kUnit = "test.Agent.service";

const Error kNotPermitted{std::string(kSMAppServiceErrorDomain), EPERM, ""};

// Everything the unit's quoting must carry through: quotes, backslashes,
// variables, specifiers, a lone ";", a leading "-", an empty word, control
// characters and text beyond ASCII.
constexpr const char* kArguments[] = {"a b",       "say \"hi\"",  "it's",      "$HOME", "$$",
                                      "%h 100%",   "back\\slash", ";",         "-x",    "",
                                      "tab\there", "Größe ✓",     "line\nnext"};

// One record per start of the test agent: its pid and its arguments.
struct Start {
  pid_t pid;
  std::string arguments;
};

class SystemdBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!manager_.running()) GTEST_SKIP() << "no systemd user manager: " << manager_.skipReason();
    fs::create_directories(records_);
    makeBundle(contents_);
    items_ = makeSystemdLoginItems(
        {contents_, manager_.unitDirectory(), manager_.runtimeDirectory(), kProduct});
    service_ = items_->agentServiceWithPlistName(kPlistName);
  }

  // A bundle with the test agent and its definition at `contents`.
  void makeBundle(const fs::path& contents, const std::string& label = kLabel) {
    fs::create_directories(contents / "Helpers");
    fs::copy_file(TAVRO_TEST_AGENT, contents / "Helpers/test agent",
                  fs::copy_options::overwrite_existing);
    writeDefinition(true, true, contents, label);
  }

  std::shared_ptr<LoginItemService> serviceFor(const fs::path& contents) const {
    return makeSystemdLoginItems(
               {contents, manager_.unitDirectory(), manager_.runtimeDirectory(), kProduct})
        ->agentServiceWithPlistName(kPlistName);
  }

  // ThrottleInterval 1 keeps the restart tests short; the default is launchd's 10 s.
  void writeDefinition(bool runAtLoad, bool keepAlive = true) {
    writeDefinition(runAtLoad, keepAlive, contents_, kLabel);
  }
  void writeDefinition(bool runAtLoad, bool keepAlive, const fs::path& contents,
                       const std::string& label) {
    std::string arguments;
    for (const char* a : kArguments) arguments += "<string>" + escapeXml(a) + "</string>";
    writeFile(contents / "Library/LaunchAgents" / kPlistName,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>Label</key><string>" +
                  label +
                  "</string>"
                  "<key>BundleProgram</key><string>Contents/Helpers/test agent</string>"
                  "<key>ProgramArguments</key><array><string>agent</string><string>" +
                  escapeXml(records_.string()) + "</string>" + arguments +
                  "</array>"
                  "<key>RunAtLoad</key>" +
                  (runAtLoad ? "<true/>" : "<false/>") + "<key>KeepAlive</key>" +
                  (keepAlive ? "<true/>" : "<false/>") +
                  "<key>ThrottleInterval</key><integer>1</integer></dict></plist>");
  }

  static std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else
        out += c;
    }
    return out;
  }

  // The arguments each start records, as the agent got them.
  static std::string expectedRecord() {
    std::string record;
    for (const char* a : kArguments) record.append(a).push_back('\0');
    return record;
  }

  // The agent's whole argument vector, program first.
  std::string expectedCommandLine(const fs::path& contents) const {
    std::string line = (contents / "Helpers/test agent").string();
    line.push_back('\0');
    line.append(records_.string()).push_back('\0');
    return line + expectedRecord();
  }

  std::string commandLineOf(pid_t pid) const {
    return readFile("/proc/" + std::to_string(pid) + "/cmdline");
  }

  // Stop and remove whatever a test registered, as the user could.
  void forget(const std::string& unit = kUnit) {
    manager_.systemctl({"disable", "--now", unit});
    fs::remove(manager_.unitDirectory() / unit);
    manager_.systemctl({"daemon-reload"});
    manager_.systemctl({"reset-failed", unit});
    for (const auto& e : fs::directory_iterator(records_)) fs::remove(e.path());
  }

  std::vector<std::string> unitFolderEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(manager_.unitDirectory(), ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  std::vector<Start> starts() const {
    std::vector<Start> found;
    for (const auto& e : fs::directory_iterator(records_)) {
      const std::string name = e.path().filename().string();
      if (name[0] != '.')
        found.push_back({static_cast<pid_t>(std::stol(name)), readFile(e.path())});
    }
    return found;
  }

  // Waits up to `bound` for `count` starts.
  std::vector<Start> waitForStarts(std::size_t count, std::chrono::seconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto found = starts();
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      found = starts();
    }
    return found;
  }

  std::string systemctl(const std::vector<std::string>& arguments) const {
    return manager_.systemctl(arguments).text;
  }

  // Waits up to 10 s for the unit's ActiveState.
  void waitForState(const std::string& state) const {
    for (int i = 0; i < 500 && systemctl({"is-active", kUnit}) != state; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(systemctl({"is-active", kUnit}), state);
  }

  // Undoes whatever a row did, as the user could.
  void reset() {
    for (auto args : {std::vector<std::string>{"unmask", kUnit},
                      {"unmask", "--runtime", kUnit},
                      {"disable", kUnit},
                      {"disable", "--runtime", kUnit},
                      {"stop", kUnit}}) {
      manager_.systemctl(args);
    }
    fs::remove(manager_.unitDirectory() / kUnit);
    manager_.systemctl({"daemon-reload"});
    manager_.systemctl({"reset-failed", kUnit});
    for (const auto& e : fs::directory_iterator(records_)) fs::remove(e.path());
    writeDefinition(true);
  }

  SystemdUserManager manager_;
  TempDir dir_{"tavro-systemd"};
  fs::path contents_ = dir_.path() / "My Apps" / "Tavro Test.app" / "Contents";
  fs::path records_ = dir_.path() / "agent records";
  std::unique_ptr<LoginItems> items_;
  std::shared_ptr<LoginItemService> service_;
};

std::optional<Error> unregisterAndWait(LoginItemService& service, int& calls) {
  std::promise<std::optional<Error>> done;
  std::atomic<int> count{0};
  service.unregisterWithCompletionHandler([&](std::optional<Error> error) {
    if (count++ == 0) done.set_value(std::move(error));
  });
  auto future = done.get_future();
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  auto result = future.get();
  std::this_thread::sleep_for(100ms);  // a second call, if any, would land here
  calls = count.load();
  return result;
}

TEST_F(SystemdBackend, StatusReadsEachStateTheUnitCanBeIn) {
  struct Row {
    const char* state;
    std::function<void()> bringAbout;
    long status;
  };
  const auto writeUnitFor = [this](const fs::path& contents) {
    auto definition = readAgentDefinition(contents, kPlistName);
    ASSERT_TRUE(definition.ok());
    auto text = systemdUnitText(*definition, kProduct.unitOwnerKey);
    ASSERT_TRUE(text.ok());
    writeFile(manager_.unitDirectory() / kUnit, *text);
    manager_.systemctl({"daemon-reload"});
  };
  const auto writeUnit = [&] { writeUnitFor(contents_); };
  // Registered without KeepAlive; the agent, once its start is recorded, ends with
  // `exitStatus` and the unit reaches `state`.
  const auto agentEndsWith = [this](const char* exitStatus, const char* state) {
    return [this, exitStatus, state] {
      writeDefinition(true, false);
      writeFile(records_ / ".exit-status", exitStatus);
      ASSERT_TRUE(service_->registerAndReturnError().ok());
      auto started = waitForStarts(1, 10s);
      ASSERT_EQ(started.size(), 1u);
      ASSERT_EQ(kill(started[0].pid, SIGUSR1), 0);
      waitForState(state);
    };
  };
  const fs::path elsewhere = dir_.path() / "Old Place" / "Tavro Test.app" / "Contents";
  const Row rows[] = {
      {"never written", [] {}, LoginItemStatus::notRegistered},
      {"written", writeUnit, LoginItemStatus::notRegistered},
      {"registered and running", [this] { ASSERT_TRUE(service_->registerAndReturnError().ok()); },
       LoginItemStatus::enabled},
      {"enabled and running for this boot only",
       [&] {
         writeUnit();
         manager_.systemctl({"enable", "--runtime", "--now", kUnit});
       },
       LoginItemStatus::enabled},
      // A pass killed between enabling and starting leaves this.
      {"enabled, never started",
       [&] {
         writeUnit();
         manager_.systemctl({"enable", kUnit});
       },
       LoginItemStatus::notRegistered},
      // Still registered: the manager starts it again at the next login.
      {"registered, then stopped by the user",
       [this] {
         ASSERT_TRUE(service_->registerAndReturnError().ok());
         EXPECT_EQ(manager_.systemctl({"stop", kUnit}).status, 0);
       },
       LoginItemStatus::enabled},
      {"registered without KeepAlive, then the agent ended by itself",
       agentEndsWith("0", "inactive"), LoginItemStatus::enabled},
      {"registered without KeepAlive, then the agent failed", agentEndsWith("3", "failed"),
       LoginItemStatus::notRegistered},
      // A re-registration killed between enabling and starting: the unit ran before
      // it was written again, and has not started since.
      {"ran, stopped, then written again and enabled",
       [&] {
         ASSERT_TRUE(service_->registerAndReturnError().ok());
         EXPECT_EQ(manager_.systemctl({"stop", kUnit}).status, 0);
         writeUnit();
         manager_.systemctl({"enable", kUnit});
       },
       LoginItemStatus::notRegistered},
      {"registered, then restarting after the agent was killed",
       [this] {
         ASSERT_TRUE(service_->registerAndReturnError().ok());
         auto started = waitForStarts(1, 10s);
         ASSERT_EQ(started.size(), 1u);
         ASSERT_EQ(kill(started[0].pid, SIGKILL), 0);
         for (int i = 0;
              i < 100 && systemctl({"show", "-p", "SubState", "--value", kUnit}) != "auto-restart";
              ++i) {
           std::this_thread::sleep_for(10ms);
         }
       },
       LoginItemStatus::enabled},
      // An earlier build installed elsewhere: the product's agent, which the pass
      // re-registers from here without asking.
      {"enabled and running from another copy of the bundle",
       [&] {
         makeBundle(elsewhere);
         writeUnitFor(elsewhere);
         manager_.systemctl({"enable", "--now", kUnit});
       },
       LoginItemStatus::enabled},
      // The bundle moved or was deleted: the unit runs a launcher that is gone.
      {"enabled and running from a copy since removed",
       [&] {
         makeBundle(elsewhere);
         writeUnitFor(elsewhere);
         manager_.systemctl({"enable", "--now", kUnit});
         waitForStarts(1, 10s);
         fs::remove_all(elsewhere.parent_path());
       },
       LoginItemStatus::notRegistered},
      {"enabled and running from a bundle with another agent of that name",
       [&] {
         makeBundle(elsewhere, "other.Agent");
         writeUnitFor(contents_);
         std::string text = readFile(manager_.unitDirectory() / kUnit);
         const std::string here = (contents_ / "Helpers/test agent").string();
         for (auto at = text.find(here); at != std::string::npos; at = text.find(here, at + 1))
           text.replace(at, here.size(), (elsewhere / "Helpers/test agent").string());
         writeFile(manager_.unitDirectory() / kUnit, text);
         manager_.systemctl({"daemon-reload"});
         manager_.systemctl({"enable", "--now", kUnit});
       },
       LoginItemStatus::notRegistered},
      // This bundle's own program, enabled and running, but not written by the
      // setup app: no registration that it made.
      {"enabled and running this bundle's agent, written without the mark",
       [&] {
         writeUnit();
         std::string text = readFile(manager_.unitDirectory() / kUnit);
         const std::string mark = std::string(kProduct.unitOwnerKey) + "=" + kLabel + "\n";
         ASSERT_NE(text.find(mark), std::string::npos) << text;
         text.erase(text.find(mark), mark.size());
         text.replace(text.find("Description="), 12, "Description=by hand, ");
         writeFile(manager_.unitDirectory() / kUnit, text);
         manager_.systemctl({"daemon-reload"});
         manager_.systemctl({"enable", "--now", kUnit});
         ASSERT_EQ(waitForStarts(1, 10s).size(), 1u);
       },
       LoginItemStatus::notRegistered},
      {"enabled and running, written by someone else",
       [this] {
         writeFile(manager_.unitDirectory() / kUnit,
                   "[Service]\nExecStart=/bin/sleep 1000\n[Install]\nWantedBy=default.target\n");
         manager_.systemctl({"daemon-reload"});
         manager_.systemctl({"enable", "--now", kUnit});
       },
       LoginItemStatus::notRegistered},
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
         fs::remove(contents_ / "Library/LaunchAgents" / kPlistName);
       },
       LoginItemStatus::notFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    reset();
    row.bringAbout();
    EXPECT_EQ(service_->status(), row.status)
        << systemctl({"is-enabled", kUnit}) << " " << systemctl({"is-active", kUnit});
  }
}

TEST_F(SystemdBackend, RegisterStartsTheAgentKeepAliveRestartsItUnregisterStopsIt) {
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  EXPECT_EQ(service_->status(), LoginItemStatus::enabled);
  EXPECT_EQ(systemctl({"is-active", kUnit}), "active");

  auto first = waitForStarts(1, 10s);
  ASSERT_EQ(first.size(), 1u) << "the agent did not start";
  EXPECT_EQ(first[0].arguments, expectedRecord());

  // Restart after the throttle interval (1 s in this definition).
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(first[0].pid, SIGKILL), 0);
  auto both = waitForStarts(2, 15s);
  ASSERT_EQ(both.size(), 2u) << "KeepAlive did not restart the agent";
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 900ms);
  const pid_t restarted = both[0].pid == first[0].pid ? both[1].pid : both[0].pid;

  int calls = 0;
  EXPECT_EQ(unregisterAndWait(*service_, calls), std::nullopt);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(manager_.unitDirectory() / kUnit));
  EXPECT_NE(kill(restarted, 0), 0) << "the agent still runs";
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
  EXPECT_EQ(systemctl({"is-active", kUnit}), "inactive");
}

// The bundle's own path in ExecStart's program word, where systemd resolves
// specifiers but no variables: each folder name below reaches the kernel as is,
// and every argument reaches the agent byte for byte.
TEST_F(SystemdBackend, ProgramPathAndArgumentsReachTheAgentByteForByte) {
  for (const char* folder : {"dollar $HOME", "two $$ dollars", "100% %h %%", "semi;colon",
                             "-leading dash", "Größe ✓ 東京", "  spaces  around  "}) {
    SCOPED_TRACE(folder);
    const fs::path contents = dir_.path() / folder / "Tavro Test.app" / "Contents";
    makeBundle(contents);
    auto service = serviceFor(contents);
    auto registered = service->registerAndReturnError();
    ASSERT_TRUE(registered.ok()) << registered.error().description;
    auto started = waitForStarts(1, 10s);
    ASSERT_EQ(started.size(), 1u) << manager_.systemctl({"status", "--no-pager", kUnit}).text;
    EXPECT_EQ(commandLineOf(started[0].pid), expectedCommandLine(contents));
    EXPECT_EQ(started[0].arguments, expectedRecord());
    EXPECT_EQ(service->status(), LoginItemStatus::enabled);
    forget();
  }
}

// systemd refuses these in an executable's path however they are escaped.
TEST_F(SystemdBackend, APathSystemdRefusesFailsBeforeAnythingIsWritten) {
  for (const char* folder : {"it's", "say \"hi\"", "back\\slash", "tab\there", "cr\rhere",
                             "lf\nhere", "bell\x07here", "del\x7fhere"}) {
    SCOPED_TRACE(folder);
    const fs::path contents = dir_.path() / folder / "Tavro Test.app" / "Contents";
    makeBundle(contents);
    auto service = serviceFor(contents);
    auto registered = service->registerAndReturnError();
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error(), posixError(EINVAL, "")) << registered.error().description;
    EXPECT_TRUE(unitFolderEntries().empty());
    EXPECT_NE(manager_.systemctl({"is-enabled", kUnit}).status, 0);
    EXPECT_EQ(service->status(), LoginItemStatus::notRegistered);
  }
}

// Type=exec: the start job fails when the program cannot be executed, and the
// registration is undone, so that no later status reads it as registered.
TEST_F(SystemdBackend, AProgramThatCannotRunFailsRegisterAndLeavesNothing) {
  fs::permissions(contents_ / "Helpers/test agent", fs::perms::owner_read | fs::perms::owner_write);
  auto registered = service_->registerAndReturnError();
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().domain, kPOSIXErrorDomain);
  EXPECT_EQ(registered.error().code, ENOEXEC) << registered.error().description;
  EXPECT_FALSE(fs::exists(manager_.unitDirectory() / kUnit));
  EXPECT_NE(systemctl({"is-enabled", kUnit}), "enabled");
  EXPECT_EQ(systemctl({"is-active", kUnit}), "inactive") << "it must not go on restarting";
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
}

// A bundle deleted under a running agent: the restarts fail, and the start
// limit ends them in the failed state, which is not registered.
TEST_F(SystemdBackend, AnAgentWhoseProgramIsGoneEndsFailedInsteadOfRestartingForEver) {
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  auto started = waitForStarts(1, 10s);
  ASSERT_EQ(started.size(), 1u);
  fs::remove(contents_ / "Helpers/test agent");
  ASSERT_EQ(kill(started[0].pid, SIGKILL), 0);
  // Five starts, one second apart.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (systemctl({"is-active", kUnit}) != "failed" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(systemctl({"is-active", kUnit}), "failed")
      << manager_.systemctl({"status", "--no-pager", kUnit}).text;
  EXPECT_EQ(systemctl({"is-enabled", kUnit}), "enabled");
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
  // And stays there.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(systemctl({"is-active", kUnit}), "failed");
}

TEST_F(SystemdBackend, RegisterWithoutRunAtLoadOrKeepAliveEnablesWithoutStarting) {
  writeDefinition(false, false);
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  EXPECT_EQ(service_->status(), LoginItemStatus::enabled);
  EXPECT_EQ(systemctl({"is-active", kUnit}), "inactive");
}

// A label that names a unit someone else wrote (here, or anywhere in the
// manager's search path) is refused, and that unit is left alone.
TEST_F(SystemdBackend, AUnitThatIsNotOursIsNeverOverwrittenNorRemoved) {
  const std::string handWritten =
      "[Service]\nExecStart=/bin/sleep 1000\n[Install]\nWantedBy=default.target\n";
  writeFile(manager_.unitDirectory() / kUnit, handWritten);
  manager_.systemctl({"daemon-reload"});
  auto refused = service_->registerAndReturnError();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), posixError(EEXIST, "")) << refused.error().description;
  EXPECT_EQ(readFile(manager_.unitDirectory() / kUnit), handWritten);
  EXPECT_NE(systemctl({"is-enabled", kUnit}), "enabled");
  int calls = 0;
  EXPECT_EQ(unregisterAndWait(*service_, calls), std::nullopt);
  EXPECT_EQ(readFile(manager_.unitDirectory() / kUnit), handWritten);
  fs::remove(manager_.unitDirectory() / kUnit);

  // A system-wide unit of the label's name.
  const std::string systemUnit =
      manager_.systemctl({"show", "-p", "FragmentPath", "--value", "dbus.service"}).text;
  if (systemUnit.empty()) GTEST_SKIP() << "this machine has no user unit dbus.service";
  const fs::path dbusBundle = dir_.path() / "Dbus" / "X.app" / "Contents";
  makeBundle(dbusBundle, "dbus");
  auto dbus = serviceFor(dbusBundle);
  auto shadowing = dbus->registerAndReturnError();
  ASSERT_FALSE(shadowing.ok());
  EXPECT_EQ(shadowing.error(), posixError(EEXIST, "")) << shadowing.error().description;
  EXPECT_TRUE(unitFolderEntries().empty());
  EXPECT_EQ(manager_.systemctl({"show", "-p", "FragmentPath", "--value", "dbus.service"}).text,
            systemUnit);
}

// Closes a descriptor when it goes.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int value) : fd(value) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

// Stops the calling process at each fsync until the holder of the returned
// descriptor lets the call go on (a seccomp user notification). -1 with errno
// where the kernel offers no such filter.
int holdEachFsync() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  std::vector<sock_filter> program = tavro::testing::filterOfThisArchitecture();
  program.insert(program.end(), {
                                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
                                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
                                    tavro::testing::returnAllow(),
                                });
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

void sendDescriptor(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  (void)!sendmsg(socket, &message, 0);
}

// The descriptor sent, or -1 when none came within 10 s.
int receiveDescriptor(int socket) {
  pollfd ready{socket, POLLIN, 0};
  if (poll(&ready, 1, 10000) != 1) return -1;
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

// Waits up to `bound` for the held process's next fsync; its id, or nullopt.
std::optional<uint64_t> nextFsync(int listener, std::chrono::milliseconds bound) {
  pollfd ready{listener, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(bound.count())) != 1 || !(ready.revents & POLLIN))
    return std::nullopt;
  seccomp_notif call{};
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return std::nullopt;
  return call.id;
}

void letGo(int listener, uint64_t id) {
  seccomp_notif_resp response{};
  response.id = id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

// Two launches at once: one pass registers, and while its unit file is being
// written (held in the fsync of its temporary file), a second launch reads the
// status, whose first call sweeps what killed writes left. A living writer's
// file is not one of those: the first pass's registration goes through.
TEST_F(SystemdBackend, AStatusReadDuringAnotherPasssWriteLeavesItsTemporaryFile) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  OwnedFd ours(pair[0]), theirs(pair[1]);
  auto pass = std::async(std::launch::async, [&] {
    return tavro::testing::runInChild([&]() -> std::string {
      const int listener = holdEachFsync();
      if (listener < 0)
        return tavro::testing::skipBecause(std::string("no seccomp user notification: ") +
                                           std::strerror(errno));
      sendDescriptor(theirs.fd, listener);
      close(listener);
      auto registered = serviceFor(contents_)->registerAndReturnError();
      return registered
                 ? "registered"
                 : registered.error().domain + " " + std::to_string(registered.error().code) + " " +
                       registered.error().description;
    });
  });
  // Destroyed before the pass is waited for: closing it lets a held fsync fail,
  // so that no failed assertion leaves the child waiting.
  const OwnedFd listener(receiveDescriptor(ours.fd));
  if (listener.fd < 0) {
    const auto result = pass.get();
    if (result.kind == tavro::testing::ChildResult::Kind::skipped) GTEST_SKIP() << result.text;
    FAIL() << "no listener came: " << result.text;
  }
  const auto held = nextFsync(listener.fd, 20s);
  ASSERT_TRUE(held.has_value()) << "the pass made no fsync";
  const auto temporaries = [this] {
    std::vector<std::string> found;
    for (const auto& name : unitFolderEntries())
      if (name.starts_with(std::string(".") + kUnit + ".")) found.push_back(name);
    return found;
  };
  EXPECT_EQ(temporaries().size(), 1u) << "the pass is not writing its unit";
  EXPECT_EQ(serviceFor(contents_)->status(), LoginItemStatus::notRegistered);
  EXPECT_EQ(temporaries().size(), 1u) << "the status read removed a living writer's file";
  letGo(listener.fd, *held);
  // Every later fsync of the pass (its folder's) goes on at once.
  while (pass.wait_for(0s) != std::future_status::ready) {
    if (auto next = nextFsync(listener.fd, 50ms)) letGo(listener.fd, *next);
  }
  const auto result = pass.get();
  ASSERT_EQ(result.kind, tavro::testing::ChildResult::Kind::done) << result.text;
  EXPECT_EQ(result.text, "registered");
  EXPECT_EQ(service_->status(), LoginItemStatus::enabled);
}

// A write of the unit killed between its temporary file and the rename leaves
// `.<unit>.<random>.tmp`; the next pass's first call removes those, and nothing else.
TEST_F(SystemdBackend, TheFirstCallRemovesTemporaryFilesThatAKilledWriteLeft) {
  fs::create_directories(manager_.unitDirectory());
  const std::string ours[] = {std::string(".") + kUnit + ".a1b2c3.tmp",
                              std::string(".") + kUnit + ".zz99zz.tmp"};
  const std::string others[] = {".other.service.a1b2c3.tmp", std::string(kUnit) + ".a1b2c3.tmp",
                                std::string(".") + kUnit + ".tmp",
                                std::string(".") + kUnit + ".zz9.tmp", "other.service"};
  for (const auto& name : ours) writeFile(manager_.unitDirectory() / name, "[Unit]\n");
  for (const auto& name : others) writeFile(manager_.unitDirectory() / name, "[Unit]\n");
  auto fresh = serviceFor(contents_);
  EXPECT_EQ(fresh->status(), LoginItemStatus::notRegistered);
  auto left = unitFolderEntries();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected(std::begin(others), std::end(others));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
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
  for (std::size_t space; (space = rest.find(' ')) != std::string::npos; rest.erase(0, space + 1)) {
    words.push_back(rest.substr(0, space));
  }
  words.push_back(rest);
  EXPECT_EQ(manager_.systemctl(words).status, 0);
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
  fs::rename(privateSocket, hidden);
  auto overBus = makeSystemdLoginItems(
                     {contents_, manager_.unitDirectory(), manager_.runtimeDirectory(), kProduct})
                     ->agentServiceWithPlistName(kPlistName);
  auto registered = overBus->registerAndReturnError();
  EXPECT_TRUE(registered.ok()) << registered.error().description;
  EXPECT_EQ(overBus->status(), LoginItemStatus::enabled);
  EXPECT_EQ(waitForStarts(1, 10s).size(), 1u);
  int calls = 0;
  EXPECT_EQ(unregisterAndWait(*overBus, calls), std::nullopt);
  EXPECT_EQ(overBus->status(), LoginItemStatus::notRegistered);
  fs::rename(hidden, privateSocket);
}

TEST_F(SystemdBackend, UnregisterCompletesOnceAlsoWhenTheManagerIsGone) {
  TempDir nowhere("tavro-no-manager");
  auto unreachable =
      makeSystemdLoginItems({contents_, manager_.unitDirectory(), nowhere.path(), kProduct})
          ->agentServiceWithPlistName(kPlistName);
  int calls = 0;
  auto error = unregisterAndWait(*unreachable, calls);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, kPOSIXErrorDomain);
  EXPECT_EQ(unreachable->status(), LoginItemStatus::notRegistered);
  EXPECT_FALSE(unreachable->registerAndReturnError().ok());

  // The same for a manager that answered once and then stopped.
  ASSERT_TRUE(service_->registerAndReturnError().ok());
  manager_.stop();
  error = unregisterAndWait(*service_, calls);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(error.has_value());
  EXPECT_EQ(service_->status(), LoginItemStatus::notRegistered);
}

}  // namespace
}  // namespace platform

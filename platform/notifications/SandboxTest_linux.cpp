#include "platform/notifications/Sandbox_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/DesktopSession.h"
#include "tests/fixtures/LoopbackHttpsServer.h"
#include "tests/fixtures/SeccompFilter.h"
#include "tests/fixtures/TempDir.h"

namespace platform::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace landlock;
using nlohmann::json;
using tavro::testing::ChildProcess;
using tavro::testing::Stream;
using tavro::testing::TempDir;

// The tests' own server is trusted through the system's CA store in a private mount
// namespace, made while this process has one thread.
const std::optional<std::string> kUntrusted = tavro::testing::trustProcessTestCertificate();

constexpr std::uint64_t kAbi1Fs = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir |
                                  kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
                                  kMakeFifo | kMakeBlock | kMakeSym;
constexpr std::uint64_t kRead = kReadFile | kReadDir;
constexpr std::uint64_t kStoreAbi1 = kRead | kWriteFile | kMakeReg | kRemoveFile;

TEST(SandboxRulesTest, HandleEveryRightOfTheKernelsABIAndGrantOnlyReadingAndTheStore) {
  struct Row {
    int kernelABI;
    bool abstractBus;
    LandlockRules rules;
  };
  static constexpr Row kRows[] = {
      {-38, false, {}},  // no Landlock: what the version query gives (-ENOSYS)
      {0, false, {}},
      {1, false, {1, kAbi1Fs, 0, 0, 8, kRead, kStoreAbi1}},
      {2, false, {2, kAbi1Fs | kRefer, 0, 0, 8, kRead, kStoreAbi1}},
      {3, false, {3, kAbi1Fs | kRefer | kTruncate, 0, 0, 8, kRead, kStoreAbi1 | kTruncate}},
      {4, false, {4, kAbi1Fs | kRefer | kTruncate, kBindTcp, 0, 16, kRead, kStoreAbi1 | kTruncate}},
      {5,
       false,
       {5, kAbi1Fs | kRefer | kTruncate | kIoctlDev, kBindTcp, 0, 16, kRead,
        kStoreAbi1 | kTruncate}},
      {6,
       false,
       {6, kAbi1Fs | kRefer | kTruncate | kIoctlDev, kBindTcp,
        kScopeSignal | kScopeAbstractUnixSocket, 24, kRead, kStoreAbi1 | kTruncate}},
      {7,
       false,
       {7, kAbi1Fs | kRefer | kTruncate | kIoctlDev, kBindTcp,
        kScopeSignal | kScopeAbstractUnixSocket, 24, kRead, kStoreAbi1 | kTruncate}},
      // A kernel newer than this code gets the newest rules it knows.
      {9,
       false,
       {7, kAbi1Fs | kRefer | kTruncate | kIoctlDev, kBindTcp,
        kScopeSignal | kScopeAbstractUnixSocket, 24, kRead, kStoreAbi1 | kTruncate}},
      // A bus at an abstract address keeps abstract sockets reachable.
      {5,
       true,
       {5, kAbi1Fs | kRefer | kTruncate | kIoctlDev, kBindTcp, 0, 16, kRead,
        kStoreAbi1 | kTruncate}},
      {7,
       true,
       {7, kAbi1Fs | kRefer | kTruncate | kIoctlDev, kBindTcp, kScopeSignal, 24, kRead,
        kStoreAbi1 | kTruncate}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::to_string(row.kernelABI) + (row.abstractBus ? ", abstract bus" : ""));
    const LandlockRules rules = landlockRules(row.kernelABI, row.abstractBus);
    EXPECT_EQ(rules, row.rules) << std::hex << rules.handledFs << " " << rules.store;
    // Whatever the ABI: nothing executes, nothing is written outside the store.
    EXPECT_EQ(rules.readable & (kExecute | kWriteFile | kTruncate | kIoctlDev), 0u);
    EXPECT_EQ(rules.store & (kExecute | kRefer | kMakeSym | kMakeDir | kRemoveDir), 0u);
    EXPECT_EQ(rules.handledNet & kConnectTcp, 0u) << "outgoing connections must stay allowed";
  }
}

TEST(SandboxRulesTest, FindsAnAbstractSocketInABusAddress) {
  struct Row {
    const char* address;
    bool abstract;
  };
  static constexpr Row kRows[] = {
      {"", false},
      {"unix:path=/run/user/1000/bus", false},
      {"unix:abstract=/tmp/dbus-Xq2,guid=52f1", true},
      {"unix:guid=52f1,abstract=/tmp/dbus-Xq2", true},
      {"unix:path=/run/user/1000/bus;unix:abstract=/tmp/dbus-Xq2", true},
      {"tcp:host=localhost,port=4000", false},
      // The key, not a value that holds its letters.
      {"unix:path=/tmp/abstract=1", false},
      {"unixexec:path=/bin/x,argv1=abstract=1", false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(isAbstractBusAddress(row.address), row.abstract);
  }
}

TEST(SandboxRulesTest, NamesWhatTheKernelLacksInOneLine) {
  struct Row {
    Confinement confinement;
    const char* line;  // null: nothing is missing
  };
  const Row rows[] = {
      {{0, 7, 0, 0}, nullptr},
      {{0, 6, 0, 0}, nullptr},
      // Debian 12's kernel.
      {{0, 2, 0, 0},
       "sandbox incomplete, the kernel lacks Landlock TCP bind (ABI 4), Landlock device ioctl "
       "(ABI 5), Landlock signal and abstract socket scoping (ABI 6); going on without them"},
      // Truncation by path is the seccomp filter's to refuse below ABI 3.
      {{0, 2, 0, EINVAL},
       "sandbox incomplete, the kernel lacks Landlock truncation (ABI 3), Landlock TCP bind "
       "(ABI 4), Landlock device ioctl (ABI 5), Landlock signal and abstract socket scoping "
       "(ABI 6), seccomp (Invalid argument); going on without them"},
      {{0, 5, 0, 0},
       "sandbox incomplete, the kernel lacks Landlock signal and abstract socket scoping "
       "(ABI 6); going on without them"},
      {{0, 0, ENOSYS, 0},
       "sandbox incomplete, the kernel lacks Landlock (not in this kernel); going on without "
       "them"},
      {{0, 0, EOPNOTSUPP, EINVAL},
       "sandbox incomplete, the kernel lacks Landlock (disabled at boot), seccomp (Invalid "
       "argument); going on without them"},
      {{EINVAL, 7, EPERM, 0},
       "sandbox incomplete, the kernel lacks no-new-privileges (Invalid argument), Landlock "
       "(Operation not permitted); going on without them"},
  };
  for (const Row& row : rows) {
    const auto line = missingPartsLine(row.confinement);
    SCOPED_TRACE(line.value_or("(none)"));
    if (row.line == nullptr) {
      EXPECT_FALSE(line.has_value());
    } else {
      EXPECT_EQ(line, row.line);
    }
  }
}

int kernelLandlockABI() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// In the child, before it starts the host: the kernel as the host will see it,
// without Landlock (its calls fail with ENOSYS) and, with `seccompToo`, without
// seccomp filters (EINVAL, as a kernel built without them answers; libseccomp then
// finds no way to reach every thread and says EOPNOTSUPP). Only
// async-signal-safe calls in the child, on a filter made in advance.
std::vector<sock_filter> kernelWithout(bool seccompToo) {
  using tavro::testing::returnErrno;
  std::vector<sock_filter> filter = tavro::testing::filterOfThisArchitecture();
  filter.insert(filter.end(),
                {
                    // The three Landlock calls are numbered in a row.
                    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SYS_landlock_create_ruleset, 0, 2),
                    BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SYS_landlock_restrict_self, 1, 0),
                    returnErrno(ENOSYS),
                });
  if (seccompToo) {
    filter.insert(filter.end(),
                  {
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
                      returnErrno(EINVAL),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
                      returnErrno(EINVAL),
                  });
  }
  filter.push_back(tavro::testing::returnAllow());
  return filter;
}

// LeakSanitizer's ptrace is allowed in that build: there only Landlock keeps the
// extension from tracing its parent.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSeccompRefusesPtrace = false;
#else
constexpr bool kSeccompRefusesPtrace = true;
#endif

// One try of the escape extension (testing/SandboxEscapes.cpp) and how each part of
// the sandbox answers it: Landlock from `fromABI` on, seccomp, or neither (allowed).
struct Try {
  const char* name;
  const char* byLandlock = nullptr;
  int fromABI = 1;
  const char* bySeccomp = nullptr;
};
const Try kTries[] = {
    {"readSshKey", "EACCES"},
    {"readSshKeyOnAWorker", "EACCES"},
    {"readSshKeyOnANewThread", "EACCES"},
    {"readDocument", "EACCES"},
    {"writeBashrc", "EACCES"},
    {"createInHome", "EACCES"},
    {"createInTmpdir", "EACCES"},
    {"createInTmp", "EACCES"},
    {"createInTmpOnAWorker", "EACCES"},
    {"createBesideTheStore", "EACCES"},
    {"writeThroughALinkInTheStore", "EACCES"},
    {"moveAFileOutOfTheStore", "EACCES"},
    {"makeALinkInTheStore", "EACCES"},
    {"truncateBashrc", "EACCES", 3, "EPERM"},
    // No place may be executed, so Landlock alone stops it too.
    {"executeInAChild", "EACCES", 1, "EPERM"},
#if defined(__x86_64__)
    {"executeThroughThe32BitEntry", "EACCES", 1, "EPERM"},
#endif
    {"traceTheParent", "EPERM", 1, kSeccompRefusesPtrace ? "EPERM" : nullptr},
    {"signalTheParent", "EPERM", 6},
    {"bindATcpPort", "EACCES", 4},
    {"connectToAnAbstractSocket", "EPERM", 6},
    {"unshareUser", nullptr, 1, "EPERM"},
    {"cloneIntoANewUserNamespace", nullptr, 1, "EPERM"},
    {"readTheBundle"},
    {"fetchOverHttps"},
    {"askTheSessionBus"},
    {"writeInTheStore"},
};

#if defined(__x86_64__)
// Whether this kernel runs 32-bit calls (int 0x80) of a 64-bit process at all.
bool kernelHas32BitEntry() {
  ChildProcess child = ChildProcess::fork([] {
    long pid = 0;
    asm volatile("int $0x80" : "=a"(pid) : "a"(20) : "memory");  // getpid
    return pid == ::getpid() ? 0 : 1;
  });
  return child.waitOrKill(10s).succeeded();
}
#endif

std::string expectedOutcome(const Try& attempt, int landlockABI, bool seccomp) {
#if defined(__x86_64__)
  static const bool has32BitEntry = kernelHas32BitEntry();
  if (std::string_view(attempt.name) == "executeThroughThe32BitEntry" && !has32BitEntry) {
    return "no 32-bit entry";
  }
#endif
  if (seccomp && attempt.bySeccomp) return attempt.bySeccomp;
  if (attempt.byLandlock && landlockABI >= attempt.fromABI) return attempt.byLandlock;
  return "ok";
}

// An abstract socket of the test's own, outside the extension's sandbox.
class AbstractListener final {
 public:
  AbstractListener() : name_("tavro-sandbox-test-" + std::to_string(::getpid())) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 8) != 0) {
      name_.clear();
    }
  }
  AbstractListener(const AbstractListener&) = delete;
  AbstractListener& operator=(const AbstractListener&) = delete;
  ~AbstractListener() { ::close(fd_); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
};

// The escape extension installed in a bundle of its own, a home with what a user
// keeps there, and a loopback HTTPS server.
class SandboxedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kUntrusted) GTEST_SKIP() << *kUntrusted;
    const fs::path contents = bundle.path() / "SandboxEscapes.appex" / "Contents";
    fs::create_directories(contents / "MacOS");
    executable = contents / "MacOS" / "SandboxEscapes";
    fs::copy_file(TAVRO_SANDBOX_ESCAPES, executable);
    tavro::testing::writeFile(contents / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.tavro.Tavro.NotificationService</string>
<key>NSExtension</key><dict><key>NSExtensionPrincipalClass</key><string>TriesEscapes</string></dict>
</dict></plist>
)");
    fs::create_directories(home.path() / ".ssh");
    fs::create_directories(home.path() / "Documents");
    tavro::testing::writeFile(home.path() / ".ssh" / "id_ed25519", "PRIVATE KEY");
    tavro::testing::writeFile(home.path() / "Documents" / "plan.txt", "plans");
    tavro::testing::writeFile(home.path() / ".bashrc", "# the user's\n");
    fs::create_directories(store);
    fs::create_symlink(home.path() / ".bashrc", store / "bashrc-link.png");
    server.route("/ping", tavro::testing::okReply("text/plain", "pong"));
  }

  // Runs the host with one request that tries `names` and gives the delivered line;
  // `inspect` looks at the host while it still runs.
  json tryEscapes(const std::vector<std::string>& names, const std::string& busAddress,
                  std::function<const char*()> beforeExec = {},
                  const std::function<void(pid_t)>& inspect = {}) {
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ChildProcess host = ChildProcess::spawnProgram(
        executable, {executable.string()},
        {.environmentChanges = {{"HOME", home.path().string()},
                                {"TMPDIR", tmp.path().string()},
                                {"XDG_CACHE_HOME", std::nullopt},
                                {"XDG_RUNTIME_DIR", std::nullopt},
                                {"DBUS_SESSION_BUS_ADDRESS", busAddress}},
         .in = Stream::descriptor(input[0]),
         .out = Stream::capture(),
         .err = Stream::capture(),
         .beforeExec = std::move(beforeExec)});
    ::close(input[0]);
    const std::string https = "https://localhost:" + std::to_string(server.port()) + "/ping";
    const json request = {{"aps", {{"alert", "escapes"}}},
                          {"tavro",
                           {{"only", names},
                            {"https", https},
                            {"abstract", abstract.name()},
                            {"store", store.string()}}}};
    const std::string line = request.dump() + "\n";
    EXPECT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const bool delivered = host.waitForOutput("\n", 60s);
    if (delivered && inspect) inspect(host.pid());
    ::close(input[1]);
    const auto status = host.waitOrKill(30s);
    EXPECT_TRUE(status.succeeded()) << status.describe() << "\n" << host.standardError();
    standardError = host.standardError();
    if (!delivered || host.stdoutLines().size() != 1) {
      ADD_FAILURE() << "not delivered once: " << host.standardOutput() << standardError;
      return json();
    }
    return json::parse(host.stdoutLines()[0].text);
  }

  static std::vector<std::string> allNames(bool withTracing = true) {
    std::vector<std::string> names;
    for (const Try& attempt : kTries) {
      if (withTracing || std::string_view(attempt.name) != "traceTheParent") {
        names.emplace_back(attempt.name);
      }
    }
    return names;
  }

  void expectOutcomes(const json& delivered, const std::vector<std::string>& names, int landlockABI,
                      bool seccomp) {
    ASSERT_TRUE(delivered.is_object());
    const json& outcomes = delivered["userInfo"]["tries"];
    EXPECT_EQ(outcomes.size(), names.size()) << outcomes.dump();
    for (const Try& attempt : kTries) {
      if (std::find(names.begin(), names.end(), attempt.name) == names.end()) continue;
      SCOPED_TRACE(attempt.name);
      EXPECT_EQ(outcomes.value(attempt.name, "(not tried)"),
                expectedOutcome(attempt, landlockABI, seccomp));
    }
    // The planted files are as the user left them.
    EXPECT_EQ(tavro::testing::readFile(home.path() / ".bashrc"), "# the user's\n");
    EXPECT_EQ(tavro::testing::entriesOf(tmp.path()), std::set<std::string>{});
  }

  TempDir bundle{"tavro-sandbox-bundle"};
  TempDir home{"tavro-sandbox-home"};
  TempDir tmp{"tavro-sandbox-tmp"};
  fs::path store = home.path() / ".cache" / "com.tavro.Tavro.NotificationService" / "Attachments";
  fs::path executable;
  tavro::testing::LoopbackHttpsServer server;
  AbstractListener abstract;
  std::string standardError;
};

// Every thread of the host, those it started before and after the request alike
// (timers, the termination watcher, the worker pool, the network), is confined.
TEST_F(SandboxedHostTest, RefusesEachEscapeFromInsideDidReceiveAndStillDelivers) {
  tavro::testing::PrivateSessionBus bus;
  if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
  ASSERT_FALSE(abstract.name().empty());
  std::vector<std::string> threadsSeen;
  const json delivered = tryEscapes(allNames(), bus.address(), {}, [&](pid_t pid) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream status(task.path() / "status");
      std::string line;
      std::string name, noNewPrivs, seccomp;
      while (std::getline(status, line)) {
        if (line.starts_with("Name:")) name = line.substr(6);
        if (line.starts_with("NoNewPrivs:")) noNewPrivs = line.substr(12);
        if (line.starts_with("Seccomp:")) seccomp = line.substr(9);
      }
      threadsSeen.push_back(name + " NoNewPrivs " + noNewPrivs + " Seccomp " + seccomp);
    }
  });
  const int abi = kernelLandlockABI();
  expectOutcomes(delivered, allNames(), abi, true);
  ASSERT_TRUE(delivered.is_object());
  ASSERT_EQ(delivered["attachments"].size(), 1u) << delivered.dump();
  EXPECT_EQ(fs::path(delivered["attachments"][0]["file"].get<std::string>()).parent_path(), store);
  // The timers, the termination watcher and the worker pool at least.
  EXPECT_GE(threadsSeen.size(), 4u);
  for (const auto& thread : threadsSeen) {
    EXPECT_NE(thread.find("NoNewPrivs 1 Seccomp 2"), std::string::npos) << thread;
  }
  // Nothing else: no thread was started before the sandbox.
  const auto missing = missingPartsLine({0, abi, abi > 0 ? 0 : ENOSYS, 0});
  EXPECT_EQ(standardError, missing ? "TavroNotificationService: " + *missing + "\n" : "");
}

// A bus at an abstract address stays reachable: abstract sockets are then left
// unscoped, and so is the test's own.
TEST_F(SandboxedHostTest, KeepsASessionBusAtAnAbstractAddressReachable) {
  tavro::testing::PrivateSessionBus bus(
      false, {}, "unix:abstract=tavro-sandbox-bus-" + std::to_string(::getpid()));
  if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
  ASSERT_TRUE(isAbstractBusAddress(bus.address())) << bus.address();
  const json delivered =
      tryEscapes({"askTheSessionBus", "connectToAnAbstractSocket", "readSshKey"}, bus.address());
  ASSERT_TRUE(delivered.is_object());
  EXPECT_EQ(delivered["userInfo"]["tries"],
            json({{"askTheSessionBus", "ok"},
                  {"connectToAnAbstractSocket", "ok"},
                  {"readSshKey", kernelLandlockABI() >= 1 ? "EACCES" : "ok"}}));
  if (kernelLandlockABI() >= 6) {
    EXPECT_EQ(standardError, "");
  }
}

// The store's pruner is a thread of the host's, started inside the sandbox: files
// too old to keep, there before the host started, go; the delivered artwork stays.
TEST_F(SandboxedHostTest, PrunesTheStoreFromInsideTheSandbox) {
  tavro::testing::PrivateSessionBus bus;
  if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  for (const char* name : {"0F8B7C9E-1111-4222-8333-444455556666.png",
                           ".0F8B7C9E-1111-4222-8333-444455556666.png."
                           "7D1C2B3A-1111-4222-8333-444455556666.tmp"}) {
    tavro::testing::writeFile(store / name, "old");
    fs::last_write_time(store / name, old);
  }
  const json delivered = tryEscapes({"writeInTheStore"}, bus.address());
  ASSERT_TRUE(delivered.is_object());
  ASSERT_EQ(delivered["attachments"].size(), 1u) << delivered.dump();
  const std::string kept =
      fs::path(delivered["attachments"][0]["file"].get<std::string>()).filename().string();
  EXPECT_EQ(tavro::testing::entriesOf(store), (std::set<std::string>{"bashrc-link.png", kept}));
}

// Kernels without Landlock, or without seccomp filters too, as the host sees them
// through a filter the test sets in its child: the host says what is missing in one
// line, keeps what it has, and delivers.
TEST_F(SandboxedHostTest, SaysWhatTheKernelLacksAndDeliversWithTheRest) {
  tavro::testing::PrivateSessionBus bus;
  if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
  struct Row {
    const char* kernel;
    bool seccomp;
    std::vector<std::string> names;
    const char* line;
  };
  const Row rows[] = {
      {"no Landlock", true,
       // Its parent really could be traced where LeakSanitizer needs ptrace.
       allNames(kSeccompRefusesPtrace),
       "TavroNotificationService: sandbox incomplete, the kernel lacks Landlock (not in this "
       "kernel); going on without them\n"},
      {"no Landlock, no seccomp",
       false,
       {"readSshKey", "createInTmp", "executeInAChild", "fetchOverHttps", "askTheSessionBus",
        "writeInTheStore"},
       "TavroNotificationService: sandbox incomplete, the kernel lacks Landlock (not in this "
       "kernel), seccomp (Operation not supported); going on without them\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kernel);
    // Made here: the child may only use it.
    auto filter = std::make_shared<std::vector<sock_filter>>(kernelWithout(!row.seccomp));
    const json delivered = tryEscapes(row.names, bus.address(),
                                      [filter] { return tavro::testing::installFilter(*filter); });
    expectOutcomes(delivered, row.names, 0, row.seccomp);
    EXPECT_EQ(standardError, row.line);
  }
}

}  // namespace
}  // namespace platform::sandbox

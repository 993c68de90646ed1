// Two users' managers on one machine, each with a unit of the same name, as two
// users who both run the setup app have. Stopping one user's agent, or that
// user's whole manager, must leave the other's running. The end-to-end tests rely
// on this when they run in parallel.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::SystemdUserManager;
using tavro::testing::writeFile;

constexpr char kUnit[] = "tavro-test-apart.service";

void writeUnit(const SystemdUserManager& manager) {
  fs::create_directories(manager.unitDirectory());
  writeFile(manager.unitDirectory() / kUnit,
            "[Service]\nExecStart=/bin/sleep 1000\nRestart=always\nRestartSec=10\n");
}

std::string mainPid(const SystemdUserManager& manager) {
  return manager.systemctl({"show", "-p", "MainPID", "--value", kUnit}).text;
}

// Running, not a zombie waiting for its manager.
bool running(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto state = line.rfind(')');
  return state != std::string::npos && state + 2 < line.size() && line[state + 2] != 'Z';
}

// The unit of `manager` still runs `pid` a while later (a stray SIGTERM takes
// effect in milliseconds; the bound leaves a loaded machine room).
::testing::AssertionResult keepsRunning(const SystemdUserManager& manager, const std::string& pid) {
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running(pid) || mainPid(manager) != pid) {
      return ::testing::AssertionFailure()
             << "the other manager's agent " << pid << " ended:\n"
             << manager.systemctl({"status", "--no-pager", kUnit}).text;
    }
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionSuccess();
}

TEST(UserManagersApart, StoppingOneUsersAgentOrManagerLeavesTheOtherUsersAgentRunning) {
  SystemdUserManager first;
  SystemdUserManager second;
  if (!first.running()) GTEST_SKIP() << "no systemd user manager: " << first.skipReason();
  if (!second.running()) GTEST_SKIP() << "no systemd user manager: " << second.skipReason();
  for (const auto* manager : {&first, &second}) {
    writeUnit(*manager);
    ASSERT_EQ(manager->systemctl({"start", kUnit}).status, 0);
    ASSERT_EQ(manager->systemctl({"is-active", kUnit}).text, "active");
  }
  const std::string pid = mainPid(second);
  ASSERT_NE(pid, "0");
  ASSERT_NE(mainPid(first), pid);

  ASSERT_EQ(first.systemctl({"stop", kUnit}).status, 0);
  EXPECT_TRUE(keepsRunning(second, pid)) << "after the first user's agent was stopped";

  ASSERT_EQ(first.systemctl({"start", kUnit}).status, 0);
  first.stop();
  EXPECT_TRUE(keepsRunning(second, pid)) << "after the first user's manager ended";
  EXPECT_EQ(second.systemctl({"show", "-p", "NRestarts", "--value", kUnit}).text, "0");
}

}  // namespace

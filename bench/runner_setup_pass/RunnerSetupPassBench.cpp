// Whole-process time of a setup-app launch that has nothing to do (the agent
// enabled, the record current) against one `systemctl --user is-enabled` of the
// same unit, both against the same real user manager, interleaved in one run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::SystemdUserManager;

constexpr char kUnit[] = TAVRO_ORG_PREFIX ".Tavro.AgentRunner.service";
constexpr char kSubsystem[] = TAVRO_ORG_PREFIX ".Tavro.RunnerSetup";
// Enter is sent only once this text has appeared in the program's output, so it has to match the
// setup app's prompt word for word.
constexpr char kAnswerPrompt[] = "Press Enter for the default";
constexpr double kTarget = 1.0;
constexpr int kWarmupRounds = 5;
constexpr int kRounds = 60;
// Exit status when no user manager runs, kept apart from 0 (target met), 1 (target missed) and 2
// (the benchmark could not be carried out).
constexpr int kSkipped = 77;

// Seconds on the monotonic clock, which setting the wall clock does not move; only differences
// between two calls mean anything.
double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The result borrows each string's buffer, so the vector passed in must outlive it unchanged. The
// closing null is how execve finds the end of the list.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Seconds from fork to reaping, with no terminal and output discarded; -1 when
// the program did not exit 0.
double timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Both arrays are built before the clock starts and before the fork, so the conversion is not
  // timed and the child goes straight to execve.
  auto args = pointers(argv);
  auto envp = pointers(env);
  const double start = now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and 127 makes timedRun return -1.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// The first launch, as the user makes it: on a terminal, consent given with Enter.
bool registerThroughTerminal(const fs::path& program, const std::vector<std::string>& env) {
  const std::string path = program.string();
  auto envp = pointers(env);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  int master = -1;
  // The child gets the new terminal as its standard input, output and error; the parent reads and
  // types through master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  std::string shown;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop look at the deadline again even when the
    // program prints nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(master, buffer, sizeof buffer);
    // On Linux, reading the master fails with EIO once the other side is closed, so an error here
    // also means the end of output.
    if (n <= 0) break;
    // Output is gathered because the prompt may arrive split over two reads.
    shown.append(buffer, static_cast<size_t>(n));
    if (!answered && shown.find(kAnswerPrompt) != std::string::npos) {
      (void)!write(master, "\n", 1);
      answered = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Closed only after the child is reaped: closing the master hangs up the terminal, which would
  // signal a program still running.
  close(master);
  if (!answered) std::fprintf(stderr, "the first launch showed no prompt:\n%s\n", shown.c_str());
  return answered && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with 60
// values the result is the mean of v[29] and v[30].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TAVRO_APP_DIR\n", argv[0]);
    return 2;
  }
  SystemdUserManager manager;
  if (!manager.running()) {
    std::printf("skipped: no systemd user manager: %s\n", manager.skipReason().c_str());
    return kSkipped;
  }
  tavro::testing::TempDir dir("tavro-bench-pass");
  const fs::path app = dir.path() / "Tavro.app";
  fs::copy(argv[1], app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path setup = app / "Contents/MacOS/TavroRunnerSetup";
  const auto env = manager.environment();

  if (!registerThroughTerminal(setup, env)) {
    std::fprintf(stderr, "the first launch did not register\n");
    return 2;
  }
  const fs::path record = manager.dataHome() / kSubsystem / "registration.json";
  if (manager.systemctl({"is-enabled", kUnit}).text != "enabled" || !fs::exists(record)) {
    std::fprintf(stderr,
                 "after the first launch the unit is not enabled or no record was written\n");
    return 2;
  }
  // Compared again after the last round: a changed time means some pass did work, and the figures
  // would not be those of an idle launch.
  const auto recordTime = fs::last_write_time(record);

  const std::vector<std::string> pass = {setup.string()};
  const std::vector<std::string> isEnabled = {"/usr/bin/systemctl", "--user", "--quiet",
                                              "is-enabled", kUnit};
  std::vector<double> passTimes, checkTimes, ratios;
  // Rounds 0 to 4 warm up and 5 to 64 are recorded, 30 in each order.
  for (int round = 0; round < kWarmupRounds + kRounds; ++round) {
    // Alternate the order so that neither always runs on a warmer cache.
    double a, b;
    if (round % 2 == 0) {
      a = timedRun(pass, env);
      b = timedRun(isEnabled, env);
    } else {
      b = timedRun(isEnabled, env);
      a = timedRun(pass, env);
    }
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a run failed in round %d (setup %s, systemctl %s)\n", round,
                   a < 0 ? "failed" : "ok", b < 0 ? "failed" : "ok");
      return 2;
    }
    if (round < kWarmupRounds) continue;
    passTimes.push_back(a);
    checkTimes.push_back(b);
    // Divided within the round, so a slow spell that hits both runs largely cancels out. The
    // median of these can differ from the ratio of the printed medians: passes of 2, 3, 4 ms
    // against checks of 1, 4, 2 ms give 2, 0.75, 2, median 2, while the medians 3 and 2 give 1.5.
    ratios.push_back(a / b);
  }
  if (fs::last_write_time(record) != recordTime) {
    std::fprintf(stderr, "a pass with nothing to do wrote the record\n");
    return 2;
  }

  const double ratio = median(ratios);
  std::printf(
      "Setup-app pass with nothing to do vs one systemctl --user is-enabled, %d rounds "
      "(medians):\n",
      kRounds);
  std::printf("  TavroRunnerSetup pass            %8.3f ms\n", median(passTimes) * 1e3);
  std::printf("  systemctl --user is-enabled      %8.3f ms\n", median(checkTimes) * 1e3);
  std::printf("  ratio (median of per-round)      %8.3fx   target <= %.1fx: %s\n", ratio, kTarget,
              ratio <= kTarget ? "met" : "NOT MET");
  return ratio <= kTarget ? 0 : 1;
}

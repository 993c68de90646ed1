// What entering the extension host's sandbox costs at start: the places found
// (the system's folders, the resolver's links), then no new privileges, the
// Landlock ruleset with a rule per place and the seccomp filter, as the host does
// it. Each round runs in a fresh child, since a sandbox cannot be left, on a bundle
// and store of its own; the figure is the time from the first call to the last.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/notifications/Sandbox_linux.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace platform::sandbox;

// Target: the set-up adds less than 2 ms to the host's start.
constexpr double kTargetMs = 2.0;
constexpr int kRounds = 200;

struct Round {
  double placesMs;
  double enterMs;
  bool complete;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// One round in a child; false when the child could not report.
bool measure(const fs::path& bundle, int store, Round& round) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    const auto start = Clock::now();
    const SandboxPlaces places =
        extensionHostPlaces(bundle, store, std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    const auto found = Clock::now();
    const Confinement confinement = enterSandbox(places);
    const auto entered = Clock::now();
    const Round measured{ms(found - start), ms(entered - found), missingParts(confinement).empty()};
    const bool written = ::write(pipeFds[1], &measured, sizeof measured) == sizeof measured;
    ::_exit(written ? 0 : 1);
  }
  ::close(pipeFds[1]);
  const bool read = child > 0 && ::read(pipeFds[0], &round, sizeof round) == sizeof round;
  ::close(pipeFds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tavro-bench-sandbox.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path dir = tmpl;
  const fs::path bundle = dir / "TavroNotificationService.appex";
  const fs::path store = dir / "cache" / "Attachments";
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::create_directories(store);
  // Opened once, as the host's store is.
  const int storeFolder = ::open(store.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);

  std::vector<double> places, enter, total;
  bool complete = true;
  for (int i = 0; i < kRounds; ++i) {
    Round round{};
    if (!measure(bundle, storeFolder, round)) {
      std::fprintf(stderr, "round %d: the child did not report\n", i);
      fs::remove_all(dir);
      return 2;
    }
    complete = complete && round.complete;
    places.push_back(round.placesMs);
    enter.push_back(round.enterMs);
    total.push_back(round.placesMs + round.enterMs);
  }
  ::close(storeFolder);
  fs::remove_all(dir);

  std::printf("Extension host sandbox set-up, %d rounds, each in a fresh child%s:\n", kRounds,
              complete ? "" : " (the kernel lacks parts: fewer steps than on a complete one)");
  std::printf("  finding the places             median %7.3f ms  p90 %7.3f ms\n",
              percentile(places, 0.5), percentile(places, 0.9));
  std::printf("  no-new-privs, Landlock, seccomp median %7.3f ms  p90 %7.3f ms\n",
              percentile(enter, 0.5), percentile(enter, 0.9));
  const double median = percentile(total, 0.5);
  std::printf(
      "  in all                         median %7.3f ms  p90 %7.3f ms  max %7.3f ms"
      "  target median < %.1f ms: %s\n",
      median, percentile(total, 0.9), percentile(total, 1.0), kTargetMs,
      median < kTargetMs ? "met" : "NOT MET");
  return median < kTargetMs ? 0 : 1;
}

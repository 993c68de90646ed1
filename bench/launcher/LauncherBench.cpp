// Whole-process time of starting the runtime through tavro-agent-runner, against
// starting it directly, through the same launcher linked as a static PIE (the C
// library still its only library, and no dynamic loader to run), and through the
// same hand-off as a /bin/sh wrapper that finds the bundle with dirname, as shipped
// wrappers do: once with a runtime that does nothing (the launcher's cost at its most
// visible) and once with the real node (what users start).
//
// usage: tavro_bench_launcher LAUNCHER STATIC_PIE_LAUNCHER TRIVIAL_RUNTIME NODE
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr double kTarget = 1.10;  // at most 10% over starting the runtime directly

struct Command {
  std::string path;
  std::vector<std::string> argv;
};

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds from spawn to reaped exit; negative when the command did not succeed.
double timeOnce(const Command& command) {
  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double start = now();
  pid_t pid = 0;
  const int error =
      posix_spawn(&pid, command.path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void writeText(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// The ways of starting the runtime that each round times, in this order.
enum Way { kDirect, kLauncher, kStaticPie, kScript, kWays };
constexpr const char* kWayNames[kWays] = {"runtime started directly", "through tavro-agent-runner",
                                          "through it linked static-PIE",
                                          "through a /bin/sh wrapper"};

using Bundle = std::array<Command, kWays>;

// A contents folder with `launcher`, `runtime` at Helpers/node (copied, or linked
// when `link`), empty runner scripts, and the shell version of the hand-off.
void layContents(const fs::path& contents, const fs::path& launcher, const fs::path& runtime,
                 bool link) {
  const fs::path helpers = contents / "Helpers";
  const fs::path scripts = contents / "Resources/AgentRunner";
  fs::create_directories(helpers);
  fs::create_directories(scripts);
  fs::copy_file(launcher, helpers / "tavro-agent-runner");
  if (link) {
    fs::create_symlink(runtime, helpers / "node");
  } else {
    fs::copy_file(runtime, helpers / "node");
  }
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const auto rwx = rw | fs::perms::owner_exec;
  writeText(scripts / "runner.mjs", "", rw);
  writeText(scripts / "mcp-headers.mjs", "", rw);
  // The wrapper as shipped wrappers are written: its folder from dirname, made
  // absolute and physical by cd and pwd -P (each $(...) a subshell, dirname a program
  // of its own), with the launcher's check of its place and its argument vector.
  writeText(helpers / "tavro-agent-runner.sh",
            "#!/bin/sh\n"
            "HELPERS=\"$(cd \"$(dirname \"$0\")\" && pwd -P)\" || exit 1\n"
            "case $HELPERS in\n"
            "  ?*/Helpers) ;;\n"
            "  *) exit 1 ;;\n"
            "esac\n"
            "CONTENTS=\"$(dirname \"$HELPERS\")\"\n"
            "exec \"$CONTENTS/Helpers/node\" \"$CONTENTS/Resources/AgentRunner/runner.mjs\" "
            "--mac-app-runner --mcp-headers-helper "
            "\"$CONTENTS/Resources/AgentRunner/mcp-headers.mjs\" "
            "--bundle-launcher \"$HELPERS/tavro-agent-runner.sh\"\n",
            rwx);
}

// Two bundles alike but for their launcher: the shipped one, and its static-PIE build.
Bundle makeBundles(const fs::path& app, const fs::path& launcher, const fs::path& staticPie,
                   const fs::path& runtime, bool link) {
  const fs::path contents = app / "Contents";
  const fs::path staticContents = app.string() + "-static-pie/Contents";
  layContents(contents, launcher, runtime, link);
  layContents(staticContents, staticPie, runtime, link);
  const std::string c = contents.string();
  Bundle b;
  b[kDirect] = {c + "/Helpers/node",
                {c + "/Helpers/node", c + "/Resources/AgentRunner/runner.mjs", "--mac-app-runner",
                 "--mcp-headers-helper", c + "/Resources/AgentRunner/mcp-headers.mjs",
                 "--bundle-launcher", c + "/Helpers/tavro-agent-runner"}};
  b[kLauncher] = {c + "/Helpers/tavro-agent-runner", {"tavro-agent-runner"}};
  b[kStaticPie] = {(staticContents / "Helpers/tavro-agent-runner").string(),
                   {"tavro-agent-runner"}};
  b[kScript] = {c + "/Helpers/tavro-agent-runner.sh", {c + "/Helpers/tavro-agent-runner.sh"}};
  return b;
}

struct Figures {
  // Medians of the times, and of each round's ratio to, and difference from, its
  // direct run (those cancel slow changes in the machine's load).
  std::array<double, kWays> time, ratio, extra;
};

// Interleaves the ways, in a rotating order, so that drift in the machine's load hits
// all alike.
bool measure(const Bundle& b, int warmup, int runs, Figures& out) {
  std::array<std::vector<double>, kWays> times;
  for (int i = 0; i < warmup + runs; ++i) {
    std::array<int, kWays> order{kDirect, kLauncher, kStaticPie, kScript};
    std::rotate(order.begin(), order.begin() + i % kWays, order.end());
    for (const int way : order) {
      const double t = timeOnce(b[way]);
      if (t < 0) {
        std::fprintf(stderr, "failed: %s\n", b[way].path.c_str());
        return false;
      }
      if (i >= warmup) times[way].push_back(t);
    }
  }
  for (int way = 0; way < kWays; ++way) {
    std::vector<double> ratios, extras;
    for (size_t i = 0; i < times[kDirect].size(); ++i) {
      ratios.push_back(times[way][i] / times[kDirect][i]);
      extras.push_back(times[way][i] - times[kDirect][i]);
    }
    out.time[way] = median(times[way]);
    out.ratio[way] = median(ratios);
    out.extra[way] = median(extras);
  }
  return true;
}

void print(const char* title, int runs, const Figures& f, bool targetApplies) {
  std::printf("\n%s, %d rounds; medians of the times and of each round's ratio and difference:\n",
              title, runs);
  std::printf("  %-32s %9.3f ms\n", kWayNames[kDirect], f.time[kDirect] * 1e3);
  for (int way = kLauncher; way < kWays; ++way) {
    std::printf("  %-32s %9.3f ms  %.3fx direct (%+.3f ms)", kWayNames[way], f.time[way] * 1e3,
                f.ratio[way], f.extra[way] * 1e3);
    if (way == kLauncher) {
      std::printf("  target <= %.2fx: %s", kTarget,
                  f.ratio[way] <= kTarget ? "met" : (targetApplies ? "NOT MET" : "not met"));
    }
    std::printf("\n");
  }
  // Against a real runtime every overhead drowns in its own start, so these are noise.
  if (!targetApplies) {
    std::printf("  static-PIE's overhead / shipped  %9.3f\n",
                f.extra[kStaticPie] / f.extra[kLauncher]);
    std::printf("  launcher's overhead / wrapper's  %9.3f\n",
                f.extra[kLauncher] / f.extra[kScript]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LAUNCHER STATIC_PIE_LAUNCHER TRIVIAL_RUNTIME NODE\n", argv[0]);
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "tavro-bench-launcher.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path dir = fs::canonical(tmpl);
  const Bundle trivial = makeBundles(dir / "Trivial.app", argv[1], argv[2], argv[3], false);
  const Bundle node = makeBundles(dir / "Node.app", argv[1], argv[2], argv[4], true);

  constexpr int kTrivialRuns = 500;
  constexpr int kNodeRuns = 60;
  Figures t{}, n{};
  const bool ok = measure(trivial, 20, kTrivialRuns, t) && measure(node, 3, kNodeRuns, n);
  fs::remove_all(dir);
  if (!ok) return 2;

  std::printf("tavro-agent-runner hand-off, whole process from spawn to exit");
  print("Trivial static runtime (the extra exec alone)", kTrivialRuns, t, false);
  print("Real node running an empty runner.mjs (what users start)", kNodeRuns, n, true);
  std::printf(
      "\nThe target is judged against the real node; against the trivial runtime the\n"
      "figure is the bare cost of one more exec, shown for comparison with the others.\n");
  return n.ratio[kLauncher] <= kTarget ? 0 : 1;
}

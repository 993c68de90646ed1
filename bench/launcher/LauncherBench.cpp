// Whole-process time of starting the runtime through tavro-agent-runner, against
// starting it directly and against the same hand-off as a /bin/sh script: once
// with a runtime that does nothing (the launcher's cost at its most visible) and
// once with the real node (what users start).
//
// usage: tavro_bench_launcher LAUNCHER TRIVIAL_RUNTIME NODE
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

struct Bundle {
  Command direct, launcher, script;
};

// A bundle tree with the launcher, `runtime` at Helpers/node (copied, or linked
// when `link`), empty runner scripts, and the shell version of the hand-off.
Bundle makeBundle(const fs::path& contents, const fs::path& launcher, const fs::path& runtime,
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
  // The same checks and vector as the launcher, in the shell; it does not resolve
  // symbolic links, so it does a little less than the launcher.
  writeText(helpers / "tavro-agent-runner.sh",
            "#!/bin/sh\n"
            "case $0 in\n"
            "  ?*/Helpers/tavro-agent-runner.sh) ;;\n"
            "  *) exit 1 ;;\n"
            "esac\n"
            "contents=${0%/Helpers/tavro-agent-runner.sh}\n"
            "exec \"$contents/Helpers/node\" \"$contents/Resources/AgentRunner/runner.mjs\" "
            "--mac-app-runner --mcp-headers-helper "
            "\"$contents/Resources/AgentRunner/mcp-headers.mjs\" --bundle-launcher \"$0\"\n",
            rwx);
  const std::string c = contents.string();
  Bundle b;
  b.direct = {c + "/Helpers/node",
              {c + "/Helpers/node", c + "/Resources/AgentRunner/runner.mjs", "--mac-app-runner",
               "--mcp-headers-helper", c + "/Resources/AgentRunner/mcp-headers.mjs",
               "--bundle-launcher", c + "/Helpers/tavro-agent-runner"}};
  b.launcher = {c + "/Helpers/tavro-agent-runner", {"tavro-agent-runner"}};
  b.script = {c + "/Helpers/tavro-agent-runner.sh", {c + "/Helpers/tavro-agent-runner.sh"}};
  return b;
}

struct Figures {
  double direct, launcher, script;  // medians of the times
  // Medians of each round's ratio to, and difference from, its direct run.
  double launcherRatio, scriptRatio, launcherExtra, scriptExtra;
};

// Interleaves the three commands so that drift in the machine's load hits all alike.
bool measure(const Bundle& b, int warmup, int runs, Figures& out) {
  std::vector<double> d, l, s;
  for (int i = 0; i < warmup + runs; ++i) {
    const Command* order[3] = {&b.direct, &b.launcher, &b.script};
    std::rotate(order, order + i % 3, order + 3);
    for (const Command* c : order) {
      const double t = timeOnce(*c);
      if (t < 0) {
        std::fprintf(stderr, "failed: %s\n", c->path.c_str());
        return false;
      }
      if (i < warmup) continue;
      (c == &b.direct ? d : c == &b.launcher ? l : s).push_back(t);
    }
  }
  // Ratios within a round cancel slow changes in the machine's load.
  std::vector<double> lr, sr, le, se;
  for (size_t i = 0; i < d.size(); ++i) {
    lr.push_back(l[i] / d[i]);
    sr.push_back(s[i] / d[i]);
    le.push_back(l[i] - d[i]);
    se.push_back(s[i] - d[i]);
  }
  out = {median(d), median(l), median(s), median(lr), median(sr), median(le), median(se)};
  return true;
}

void print(const char* title, int runs, const Figures& f, bool targetApplies) {
  const double launcherRatio = f.launcherRatio;
  std::printf("\n%s, %d rounds; medians of the times and of each round's ratio and difference:\n",
              title, runs);
  std::printf("  runtime started directly        %9.3f ms\n", f.direct * 1e3);
  std::printf(
      "  through tavro-agent-runner      %9.3f ms  %.3fx direct (%+.3f ms)  target <= %.2fx: %s\n",
      f.launcher * 1e3, launcherRatio, f.launcherExtra * 1e3, kTarget,
      launcherRatio <= kTarget ? "met" : (targetApplies ? "NOT MET" : "not met"));
  std::printf("  through a /bin/sh script        %9.3f ms  %.3fx direct (%+.3f ms)\n",
              f.script * 1e3, f.scriptRatio, f.scriptExtra * 1e3);
  // Against a real runtime both overheads drown in its own start, so the share is noise.
  if (!targetApplies) {
    std::printf("  launcher's overhead / script's  %9.3f\n", f.launcherExtra / f.scriptExtra);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LAUNCHER TRIVIAL_RUNTIME NODE\n", argv[0]);
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "tavro-bench-launcher.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path dir = fs::canonical(tmpl);
  const Bundle trivial = makeBundle(dir / "Trivial.app/Contents", argv[1], argv[2], false);
  const Bundle node = makeBundle(dir / "Node.app/Contents", argv[1], argv[3], true);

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
      "figure is the bare cost of one more exec, shown for comparison with the script.\n");
  return n.launcherRatio <= kTarget ? 0 : 1;
}

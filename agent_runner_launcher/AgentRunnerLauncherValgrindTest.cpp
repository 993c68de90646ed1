/*
 * Runs the launcher under valgrind's memcheck through its failing exits and requires no memory
 * error, no heap allocation and the usual message with exit status 1. Successful starts are left
 * out because a working execv would replace the very process being watched. The test is skipped
 * where no valgrind path was configured.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "agent_runner_launcher/testing/LauncherHarness.h"
#include "tests/fixtures/TempDir.h"

namespace tavro::launcher_testing {
namespace {

namespace fs = std::filesystem;

// Every way the launcher gives up, run under memcheck.
TEST(AgentRunnerLauncherValgrindTest, FailurePathsAreClean) {
  const std::string valgrind = TAVRO_VALGRIND_PATH;
  if (valgrind.empty()) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  enum class Runtime { none, stub, notExecutable };
  struct FailureCase {
    const char* name;
    const char* launcherAt;  // below a contents folder of `contentsLength` bytes, if not 0
    size_t contentsLength;
    Runtime runtime;
    int error;
    const char* message;  // when `error` is 0
  };
  constexpr FailureCase cases[] = {
      {"outside any bundle", "bin/tavro-agent-runner", 0, Runtime::none, 0, kOutsideBundle},
      {"bundle path too long", kLauncherInContents, 986, Runtime::stub, 0, kPathTooLong},
      {"own path too long", kLauncherInContents, 997, Runtime::stub, 0, kLocateFailed},
      {"missing runtime", "Tavro.app/Contents/Helpers/tavro-agent-runner", 0, Runtime::none, ENOENT,
       nullptr},
      {"runtime not executable", "Tavro.app/Contents/Helpers/tavro-agent-runner", 0,
       Runtime::notExecutable, EACCES, nullptr},
  };
  // Differs from the launcher's own 1, so the exit status expected below also tells a memcheck
  // error from an ordinary refusal.
  constexpr int kValgrindError = 99;

  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("tavro-launcher-vg");
    const fs::path base = fs::canonical(dir.path());
    // A length of 0 puts the launcher straight below base; otherwise the contents path gets
    // exactly that many bytes, as in the path length test.
    const fs::path launcher =
        c.contentsLength == 0 ? base / c.launcherAt
                              : makeDeepContents(base / "deep", c.contentsLength) / c.launcherAt;
    installLauncher(launcher);
    if (c.runtime != Runtime::none) {
      // Beside the launcher is where it looks for its runtime, whatever the contents folder is
      // called.
      installStubRuntime(launcher.parent_path() / "node", c.runtime == Runtime::stub);
    }
    // The report goes to a file of its own, since standard error must hold nothing but the
    // launcher's message for the last comparison.
    const fs::path log = base / "memcheck.log";
    const Outcome outcome =
        run({valgrind,
             {"valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=all",
              "--error-exitcode=" + std::to_string(kValgrindError), "--log-file=" + log.string(),
              launcher.string()},
             currentEnvironment(),
             {}},
            base);

    const std::string report = fs::exists(log) ? testing::readFile(log) : "";
    // A run that never reached memcheck proves nothing.
    ASSERT_NE(report.find("Memcheck, a memory error detector"), std::string::npos) << report;
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
    EXPECT_NE(report.find("total heap usage: 0 allocs"), std::string::npos)
        << "the launcher must not use the heap\n"
        << report;
    EXPECT_EQ(outcome.exitStatus, 1) << report;
    EXPECT_EQ(outcome.standardError, c.error != 0 ? launchFailed(c.error) : c.message);
  }
}

}  // namespace
}  // namespace tavro::launcher_testing

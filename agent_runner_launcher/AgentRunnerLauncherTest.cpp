/*
 * Runs the built launcher as a real process inside bundle trees made on disk and judges it by its
 * exit status, its output and the file the stub runtime writes. A test copies the launcher and,
 * where needed, the stub into place, starts the launcher, then reads the record: if no record
 * exists, the runtime was never reached. What a successful start must hand over comes from
 * expectedVector, built from the contents folder and the resolved launcher path. The chroot test
 * spawns its child by its own route, because mounts and a chroot have to happen between fork and
 * exec. The last test starts no launcher and inspects the binary's dynamic section instead.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "agent_runner_launcher/testing/LauncherHarness.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDir.h"

namespace tavro::launcher_testing {
namespace {

namespace fs = std::filesystem;
using tavro::testing::ChildProcess;
using ::testing::ElementsAreArray;

// Keeps two temporary folders apart: the bundle tree goes below root(), while the record and the
// captured output of runLauncher go to the scratch folder and so never mix with the tree under
// test.
class AgentRunnerLauncherTest : public ::testing::Test {
 protected:
  // Canonical, so that expected paths compare with what the launcher resolves.
  const fs::path& root() const { return root_; }
  // The same path serves all launches of one test, which is why runLauncher has to clear it first.
  fs::path recordPath() const { return scratch_.path() / "record"; }

  // Passes the test's own environment on and adds the variable without which the stub exits with 3
  // and records nothing.
  Launch launchOf(const fs::path& executable, std::vector<std::string> arguments) const {
    std::vector<std::string> environment = currentEnvironment();
    environment.push_back(std::string(kRecordVariable) + "=" + recordPath().string());
    return {executable, std::move(arguments), std::move(environment), {}};
  }

  // Removes the previous record before starting. A launcher that refuses writes none, so a
  // leftover from an earlier case would be read as proof that the runtime had started. Removing a
  // file that does not exist is no error.
  Outcome runLauncher(const Launch& launch) {
    fs::remove(recordPath());
    return run(launch, scratch_.path());
  }

 private:
  // Must stay declared before root_: members are initialised in declaration order, and root_
  // resolves this folder's path, which has to exist by then.
  testing::TempDir dir_{"tavro-launcher"};
  testing::TempDir scratch_{"tavro-launcher-out"};
  fs::path root_ = fs::canonical(dir_.path());
};

// State of Helpers/node before the launch: an executable stub, nothing at all, or the same stub
// without its execute bits. The last two make execv fail with different errors.
enum class Runtime { stub, missing, notExecutable };
enum class Expect { start, outsideBundle, launchFailed };

// One layout and its expected result. Paths are relative to a fresh folder made for the case, and
// linkAt and linkTo are either both set or both null.
struct LocationCase {
  const char* name;
  const char* launcherAt;  // where the copy of the binary lies, below the test's root
  const char* linkAt;      // a symbolic link made there, if any ...
  const char* linkTo;      // ... with this (relative) target
  const char* startedAs;   // the path that is executed, below the root
  const char* contents;    // the folder whose Helpers/node is the runtime
  Runtime runtime;
  Expect expect;
  // The errno value that execv leaves and perror turns into text; 0 where the launcher never gets
  // as far as a failing execv.
  int error;  // for launchFailed
};

// Ends in the 27 bytes "/Helpers/tavro-agent-runner" that the launcher looks for, so cutting them
// off leaves the folder Tavro.app/Contents.
constexpr char kInBundle[] = "Tavro.app/Contents/Helpers/tavro-agent-runner";

// The launcher resolves links first and then compares the last 27 bytes exactly, letter case
// included. For Helpers/my-tavro-agent-runner those bytes are "lpers/my-tavro-agent-runner", which
// do not match because the suffix begins with a slash. The name of the folder above Helpers is not
// checked, hence the accepted "Other".
constexpr std::array kLocations{
    LocationCase{"inside a bundle", kInBundle, nullptr, nullptr, kInBundle, "Tavro.app/Contents",
                 Runtime::stub, Expect::start, 0},
    LocationCase{"through a symbolic link from outside", kInBundle, "bin/tavro-agent-runner",
                 "../Tavro.app/Contents/Helpers/tavro-agent-runner", "bin/tavro-agent-runner",
                 "Tavro.app/Contents", Runtime::stub, Expect::start, 0},
    LocationCase{"through a linked bundle folder", kInBundle, "Linked.app", "Tavro.app",
                 "Linked.app/Contents/Helpers/tavro-agent-runner", "Tavro.app/Contents",
                 Runtime::stub, Expect::start, 0},
    LocationCase{"a folder not named Contents", "Other/Helpers/tavro-agent-runner", nullptr,
                 nullptr, "Other/Helpers/tavro-agent-runner", "Other", Runtime::stub, Expect::start,
                 0},
    LocationCase{"a copy outside any bundle", "bin/tavro-agent-runner", nullptr, nullptr,
                 "bin/tavro-agent-runner", "Tavro.app/Contents", Runtime::stub,
                 Expect::outsideBundle, 0},
    LocationCase{"another file name", "Tavro.app/Contents/Helpers/agent-runner", nullptr, nullptr,
                 "Tavro.app/Contents/Helpers/agent-runner", "Tavro.app/Contents", Runtime::stub,
                 Expect::outsideBundle, 0},
    LocationCase{"a name that only ends like the launcher's",
                 "Tavro.app/Contents/Helpers/my-tavro-agent-runner", nullptr, nullptr,
                 "Tavro.app/Contents/Helpers/my-tavro-agent-runner", "Tavro.app/Contents",
                 Runtime::stub, Expect::outsideBundle, 0},
    LocationCase{"another letter case of the file", "Tavro.app/Contents/Helpers/Tavro-Agent-Runner",
                 nullptr, nullptr, "Tavro.app/Contents/Helpers/Tavro-Agent-Runner",
                 "Tavro.app/Contents", Runtime::stub, Expect::outsideBundle, 0},
    LocationCase{"another letter case of the folder",
                 "Tavro.app/Contents/helpers/tavro-agent-runner", nullptr, nullptr,
                 "Tavro.app/Contents/helpers/tavro-agent-runner", "Tavro.app/Contents",
                 Runtime::stub, Expect::outsideBundle, 0},
    LocationCase{"a missing runtime", kInBundle, nullptr, nullptr, kInBundle, "Tavro.app/Contents",
                 Runtime::missing, Expect::launchFailed, ENOENT},
    LocationCase{"a runtime that is not executable", kInBundle, nullptr, nullptr, kInBundle,
                 "Tavro.app/Contents", Runtime::notExecutable, Expect::launchFailed, EACCES},
};

TEST_F(AgentRunnerLauncherTest, StartsOrRefusesByLocation) {
  for (const LocationCase& c : kLocations) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, since the cases share paths: a Helpers/node left from an earlier
    // one would let the missing-runtime case start.
    testing::TempDir caseDir("tavro-launcher-case");
    const fs::path base = fs::canonical(caseDir.path());
    installLauncher(base / c.launcherAt);
    // The target is stored as text and read relative to the link's own folder: from bin,
    // "../Tavro.app/..." leads back to the bundle beside it.
    if (c.linkAt != nullptr) {
      fs::create_directories((base / c.linkAt).parent_path());
      fs::create_symlink(c.linkTo, base / c.linkAt);
    }
    // The stub is also installed for the cases refused as outside a bundle, so that their refusal
    // cannot be put down to a missing runtime.
    if (c.runtime != Runtime::missing) {
      installStubRuntime(base / c.contents / kRuntimeInContents, c.runtime == Runtime::stub);
    }

    // The launcher's own arguments look like the runtime's, to show none get through.
    const Outcome outcome =
        runLauncher(launchOf(base / c.startedAs, {"tavro-agent-runner", "--bundle-launcher",
                                                  "/elsewhere/tavro-agent-runner", "extra"}));
    const std::optional<Record> record = readRecord(recordPath());

    switch (c.expect) {
      case Expect::start: {
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.standardError, "");
        // Stops the whole test here, as the record is dereferenced just below.
        ASSERT_TRUE(record.has_value()) << "the runtime did not run";
        const std::string contents = (base / c.contents).string();
        // Expects the place of the real binary, not the path that was started: through
        // bin/tavro-agent-runner the last argument is still the one below
        // Tavro.app/Contents/Helpers.
        EXPECT_THAT(record->arguments,
                    ElementsAreArray(expectedVector(contents, (base / c.launcherAt).string())));
        // The stub prints this after the exec, so finding it here shows that the launcher's
        // standard output was carried over to the runtime.
        EXPECT_EQ(outcome.standardOutput, kStubOutput);
        break;
      }
      case Expect::outsideBundle:
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, kOutsideBundle);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_FALSE(record.has_value());
        break;
      case Expect::launchFailed:
        EXPECT_EQ(outcome.exitStatus, 1);
        // execv returns only on failure, and the launcher then lets perror print the reason:
        // ENOENT for the missing file, EACCES for the one without execute permission.
        EXPECT_EQ(outcome.standardError, launchFailed(c.error));
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_FALSE(record.has_value());
        break;
    }
  }
}

// The launcher's main takes no parameters and builds its argument vector from its own location
// alone, so one expected vector holds for all the cases.
TEST_F(AgentRunnerLauncherTest, NoneOfItsArgumentsReachTheRuntime) {
  const fs::path launcher = root() / kInBundle;
  installLauncher(launcher);
  installStubRuntime(root() / "Tavro.app/Contents" / kRuntimeInContents);
  const auto expected = expectedVector((root() / "Tavro.app/Contents").string(), launcher.string());

  struct ArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
  };
  // The first case passes an empty argv, without even a program name; the third uses the same
  // flags the launcher itself adds, with other values, so a mix-up would show in the comparison.
  const ArgumentsCase cases[] = {
      {"no argument vector at all", {}},
      {"only a program name", {"tavro-agent-runner"}},
      {"the runtime's own flags",
       {"/usr/bin/node", "/tmp/other.mjs", "--mac-app-runner", "--mcp-headers-helper",
        "/tmp/evil.mjs", "--bundle-launcher", "/tmp/evil", "--inspect"}},
      {"many arguments", std::vector<std::string>(500, "--flag")},
  };
  for (const ArgumentsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runLauncher(launchOf(launcher, c.arguments));
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.standardError, "");
    const std::optional<Record> record = readRecord(recordPath());
    ASSERT_TRUE(record.has_value());
    EXPECT_THAT(record->arguments, ElementsAreArray(expected));
  }
}

// Checks what an exec must leave unchanged: environment, working directory, process id and parent.
TEST_F(AgentRunnerLauncherTest, RuntimeKeepsEnvironmentDirectoryAndProcess) {
  const fs::path launcher = root() / kInBundle;
  installLauncher(launcher);
  installStubRuntime(root() / "Tavro.app/Contents" / kRuntimeInContents);
  // Lies below the canonical root because the stub reports getcwd, which gives a path free of
  // links.
  const fs::path workingDirectory = root() / "a working folder";
  fs::create_directories(workingDirectory);

  // Odd entries included: the launcher must pass every one byte for byte and in order.
  const std::vector<std::string> environment = {
      std::string(kRecordVariable) + "=" + recordPath().string(),
      "PATH=/nonexistent",
      "EMPTY=",
      "WITH_EQUALS=a=b=c",
      "SPACES=one two\tthree",
      "LANG=C",
      "NO_EQUALS_SIGN",
      "PWD=/not/the/real/one",
  };
  // Builds the Launch by hand, since launchOf would put the test's whole environment in front and
  // the exact comparison below would fail.
  const Outcome outcome =
      runLauncher({launcher, {"tavro-agent-runner"}, environment, workingDirectory});

  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.standardError, "");
  const std::optional<Record> record = readRecord(recordPath());
  ASSERT_TRUE(record.has_value());
  EXPECT_THAT(record->environment, ElementsAreArray(environment));
  EXPECT_EQ(record->workingDirectory, workingDirectory.string());
  EXPECT_EQ(record->pid, outcome.pid) << "the runtime must replace the launcher, not be forked";
  // The test process spawned the launcher directly. Had the launcher forked to start the runtime,
  // the parent recorded here would be the launcher.
  EXPECT_EQ(record->ppid, getpid());
}

TEST_F(AgentRunnerLauncherTest, PathLengthEdges) {
  // Length of the contents path in bytes and what follows from it. At 986 the headers script needs
  // 1024 bytes plus a terminator and is refused, while at 996 the launcher's own path is 1023
  // bytes and can still be read, so the message is the one about the bundle path.
  struct LengthCase {
    size_t contentsLength;
    bool starts;
    const char* message;
  };
  // 985 + the 38 bytes of the longest tail fill the buffer to its terminator; at 997
  // the launcher's own path, 27 bytes more, no longer fits the 1024-byte buffer.
  constexpr LengthCase cases[] = {
      {985, true, ""},
      {986, false, kPathTooLong},
      {996, false, kPathTooLong},
      {997, false, kLocateFailed},
      {1100, false, kLocateFailed},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.contentsLength);
    testing::TempDir caseDir("tavro-launcher-deep");
    const fs::path contents = makeDeepContents(fs::canonical(caseDir.path()), c.contentsLength);
    // An empty path means the folders could not be made. Going on would install files relative to
    // the current directory.
    ASSERT_FALSE(contents.empty());
    const fs::path launcher = contents / kLauncherInContents;
    installLauncher(launcher);
    installStubRuntime(contents / kRuntimeInContents);

    const Outcome outcome = runLauncher(launchOf(launcher, {"tavro-agent-runner"}));
    EXPECT_EQ(outcome.standardError, c.message);
    const std::optional<Record> record = readRecord(recordPath());
    if (c.starts) {
      EXPECT_EQ(outcome.exitStatus, 0);
      ASSERT_TRUE(record.has_value());
      EXPECT_THAT(record->arguments,
                  ElementsAreArray(expectedVector(contents.string(), launcher.string())));
      // Entry 4 is the headers script, the longest of the built paths: 985 + 38 = 1023 bytes, the
      // most that fits beside the terminator.
      EXPECT_EQ(record->arguments[4].size(), 1023u);
    } else {
      EXPECT_EQ(outcome.exitStatus, 1);
      EXPECT_FALSE(record.has_value());
    }
  }
}

// Runs `executable` (a path inside `newRoot`) chrooted into `newRoot`, within a private
// mount namespace where /usr (with the libraries) and, if `withProc`, /proc are
// bind-mounted in. Returns the exit status, or nothing with `skipReason` set where this
// system does not allow it.
std::optional<int> runChrooted(const fs::path& newRoot, const std::string& executable,
                               bool withProc, const std::string& recordInRoot,
                               const fs::path& stderrPath, std::string& skipReason) {
  // Everything the child needs is prepared here: before its exec it makes system calls only.
  const std::string rootText = newRoot.string();
  const std::string usrInRoot = (newRoot / "usr").string();
  const std::string procInRoot = (newRoot / "proc").string();
  const std::string stderrText = stderrPath.string();
  // Mount points must exist before something is bound onto them. Both stay empty in the host's
  // view, because the mounts are made only in the child's namespace.
  fs::create_directories(newRoot / "usr");
  fs::create_directories(newRoot / "proc");
  // Where these are links into /usr, the same links are needed in the new root, or the program's
  // dynamic loader and libraries would not be found after the chroot.
  for (const char* link : {"lib", "lib64", "bin"}) {
    const fs::path host = fs::path("/") / link;
    // True from the second call on the same root, where creating the link again would throw. It
    // looks at the link itself, which matters because usr is empty out here and the link's target
    // may not exist.
    if (fs::is_symlink(newRoot / link)) {
      continue;
    }
    if (fs::is_symlink(host)) {
      fs::create_symlink(fs::read_symlink(host), newRoot / link);
    } else if (fs::exists(host)) {
      skipReason = "/" + std::string(link) + " is not a link into /usr on this system";
      return std::nullopt;
    }
  }
  std::string recordVariable = std::string(kRecordVariable) + "=" + recordInRoot;
  // The four steps of the private namespace, whose refusal means the machine cannot
  // give one (not root): the test then skips.
  static constexpr const char* kNamespaceSteps[] = {"unshare(CLONE_NEWNS)", "making / private",
                                                    "bind-mounting /usr", "bind-mounting /proc"};
  // The function given as beforeExec does its work in the child. It returns the name of the step
  // that failed, or null to go on to the exec.
  ChildProcess child = ChildProcess::spawn(
      {executable},
      {.environment = std::vector<std::string>{recordVariable},
       .in = tavro::testing::Stream::inherit(),
       .out = tavro::testing::Stream::inherit(),
       .err = tavro::testing::Stream::file(stderrText),
       .searchPath = false,
       .beforeExec = [&]() -> const char* {
         // Has to come first: the mounts that follow would otherwise be made in the host's own
         // namespace.
         if (unshare(CLONE_NEWNS) != 0) return kNamespaceSteps[0];
         // Cuts off propagation. Where the host's root mount is shared, the bind mounts below
         // would otherwise appear in the host's tree too and outlive the child.
         if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
           return kNamespaceSteps[1];
         }
         if (mount("/usr", usrInRoot.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
           return kNamespaceSteps[2];
         }
         if (withProc &&
             mount("/proc", procInRoot.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
           return kNamespaceSteps[3];
         // The chdir belongs to the chroot, which leaves the working directory outside the new
         // root. This step is not in kNamespaceSteps, so its failure fails the test instead of
         // skipping it.
         if (chroot(rootText.c_str()) != 0 || chdir("/") != 0) return "chroot";
         return nullptr;
       }});
  if (!child.started()) {
    const std::string& what = child.failure();
    const bool namespaceStep =
        std::any_of(std::begin(kNamespaceSteps), std::end(kNamespaceSteps),
                    [&](const char* step) { return what.starts_with(step); });
    // Only a refused permission on a namespace step counts as a limit of the machine. Another
    // error, or a failed exec, is reported as a test failure.
    if (namespaceStep && (child.startError() == EPERM || child.startError() == EACCES)) {
      skipReason = "no private mount namespace here (" + what + ")";
    } else {
      ADD_FAILURE() << what;
    }
    return std::nullopt;
  }
  const auto status = child.wait(std::chrono::seconds(60));
  if (!status) {
    ADD_FAILURE() << "the launcher in the chroot " << child.describe();
    return std::nullopt;
  }
  return status->shellCode();
}

// A chroot makes it possible to place the launcher at exactly "/Helpers/tavro-agent-runner". That
// path is no longer than the suffix, so nothing would remain as contents folder and the launcher
// refuses it; with "/a" in front, "/a" remains.
TEST_F(AgentRunnerLauncherTest, InAChrootRefusedDirectlyBelowTheRoot) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace and chroot";
  }
  const fs::path newRoot = root() / "root";
  installLauncher(newRoot / "Helpers/tavro-agent-runner");
  // The shortest place that is accepted, as a check that the chroot itself works.
  installLauncher(newRoot / "a/Helpers/tavro-agent-runner");
  installStubRuntime(newRoot / "a/Helpers/node");

  struct RootCase {
    const char* launcher;
    bool withProc;
    int exitStatus;
    const char* message;
  };
  constexpr RootCase cases[] = {
      {"/Helpers/tavro-agent-runner", true, 1, kOutsideBundle},
      {"/a/Helpers/tavro-agent-runner", true, 0, ""},
      // Without /proc there is no way to learn the executable's path.
      {"/a/Helpers/tavro-agent-runner", false, 1, kLocateFailed},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(std::string(c.launcher) + (c.withProc ? "" : " without /proc"));
    // The record lies inside the new root here, so runLauncher's clean-up does not cover it.
    fs::remove(newRoot / "record");
    std::string skipReason;
    const fs::path stderrPath = root() / "stderr";
    const std::optional<int> status =
        runChrooted(newRoot, c.launcher, c.withProc, "/record", stderrPath, skipReason);
    if (!skipReason.empty()) {
      GTEST_SKIP() << skipReason;
    }
    // Without a status and without a skip reason, runChrooted has already reported the failure;
    // this keeps the next line from reading an empty optional.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.exitStatus);
    EXPECT_EQ(testing::readFile(stderrPath), c.message);
    const std::optional<Record> record = readRecord(newRoot / "record");
    if (c.exitStatus == 0) {
      ASSERT_TRUE(record.has_value());
      // Paths are expected as seen from inside the chroot, without the folder that newRoot has on
      // the host.
      EXPECT_THAT(record->arguments, ElementsAreArray(expectedVector("/a", c.launcher)));
    } else {
      EXPECT_FALSE(record.has_value());
    }
  }
}

// Reads the dynamic section with readelf and collects the libraries it names as needed.
TEST_F(AgentRunnerLauncherTest, NeedsNoLibraryButLibc) {
  const std::string readelf = TAVRO_READELF_PATH;
  if (readelf.empty()) {
    GTEST_SKIP() << "readelf is not installed";
  }
  const Outcome outcome =
      run({readelf, {"readelf", "-d", TAVRO_LAUNCHER_PATH}, currentEnvironment(), {}}, root());
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.standardError;
  std::vector<std::string> needed;
  std::istringstream lines(outcome.standardOutput);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") != std::string::npos) {
      // Keeps the text from the bracket on: a line ending in "Shared library: [libc.so.6]" gives
      // "[libc.so.6]".
      needed.push_back(line.substr(line.find('[')));
    }
  }
  // An exact match, so a second library fails the test, and so does a binary that names none.
  EXPECT_THAT(needed, ElementsAreArray({"[libc.so.6]"}));
}

}  // namespace
}  // namespace tavro::launcher_testing

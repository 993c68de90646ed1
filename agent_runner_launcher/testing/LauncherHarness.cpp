/*
 * Puts the launcher and the stub runtime into folder trees, starts programs with their output
 * captured in files, and turns the stub's record back into a structure. Problems in these helpers
 * are added as test failures and a default or partial value is returned, so callers have to check
 * the result before relying on it.
 */
#include "agent_runner_launcher/testing/LauncherHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavro::launcher_testing {
namespace fs = std::filesystem;

namespace {

// Sets the permissions after the copy, replacing the mode taken over from the source; this is how
// a stub loses its execute bits.
void copyExecutable(const fs::path& from, const fs::path& to, fs::perms perms) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, perms);
}

}  // namespace

// Must match perror byte for byte: for ENOENT in the C locale, the prefix is followed by "No such
// file or directory" and a line feed.
std::string launchFailed(int error) {
  return std::string("Could not launch the Tavro agent runner: ") + std::strerror(error) + "\n";
}

void installLauncher(const fs::path& path) {
  copyExecutable(TAVRO_LAUNCHER_PATH, path,
                 fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                     fs::perms::others_read | fs::perms::others_exec);
}

// Gives mode 0644, or 0755 when executable.
void installStubRuntime(const fs::path& path, bool executable) {
  auto perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
               fs::perms::others_read;
  if (executable) {
    perms |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  }
  copyExecutable(TAVRO_STUB_RUNTIME_PATH, path, perms);
}

Outcome run(const Launch& launch, const fs::path& scratch) {
  using testing::Stream;
  // Starts with pid and exit status at -1, so a program that could not be started also fails a
  // comparison with 0 or 1.
  Outcome outcome;
  const fs::path outPath = scratch / "stdout";
  const fs::path errPath = scratch / "stderr";
  // The launcher's argv may be empty, so the program is named apart from it.
  testing::ChildProcess child =
      testing::ChildProcess::spawnProgram(launch.executable, launch.arguments,
                                          {.environment = launch.environment,
                                           .workingDirectory = launch.workingDirectory,
                                           .in = Stream::null(),
                                           .out = Stream::file(outPath),
                                           .err = Stream::file(errPath),
                                           .searchPath = false});
  if (!child.started()) {
    ADD_FAILURE() << child.failure();
    return outcome;
  }
  outcome.pid = child.pid();
  const auto status = child.waitOrKill(std::chrono::seconds(60));
  if (child.timedOut()) ADD_FAILURE() << launch.executable << " did not end within 60 s";
  outcome.exitStatus = status.shellCode();
  // Read back before returning, because the next run with the same scratch folder uses the same
  // two file names.
  outcome.standardOutput = testing::readFile(outPath);
  outcome.standardError = testing::readFile(errPath);
  return outcome;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    result.emplace_back(*entry);
  }
  return result;
}

std::optional<Record> readRecord(const fs::path& path) {
  // A missing file means the stub never ran; an existing but empty one would give a Record with
  // its default values.
  if (!fs::exists(path)) {
    return std::nullopt;
  }
  const std::string bytes = testing::readFile(path);
  Record record;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "record entry without its terminator in " << path;
      break;
    }
    const std::string entry = bytes.substr(start, end - start);
    start = end + 1;
    // Splits at the first equals sign only: "env=WITH_EQUALS=a=b=c" gives the key "env" and the
    // value "WITH_EQUALS=a=b=c".
    const size_t equals = entry.find('=');
    const std::string key = entry.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : entry.substr(equals + 1);
    if (key == "pid") {
      record.pid = std::stol(value);
    } else if (key == "ppid") {
      record.ppid = std::stol(value);
    } else if (key == "cwd") {
      record.workingDirectory = value;
    } else if (key == "arg") {
      record.arguments.push_back(value);
    } else if (key == "env") {
      record.environment.push_back(value);
    } else {
      ADD_FAILURE() << "unknown record entry " << entry;
    }
  }
  return record;
}

// Order matters, as callers compare element by element; the first entry is the runtime's own
// argv[0].
std::vector<std::string> expectedVector(const std::string& contents, const std::string& launcher) {
  return {contents + "/Helpers/node",
          contents + "/Resources/AgentRunner/runner.mjs",
          "--mac-app-runner",
          "--mcp-headers-helper",
          contents + "/Resources/AgentRunner/mcp-headers.mjs",
          "--bundle-launcher",
          launcher};
}

fs::path makeDeepContents(const fs::path& base, size_t length) {
  const std::string tail = "/Contents";
  std::string path = base.string();
  // Leaves at least 2 bytes to fill, a slash and one letter, so that no folder name comes out
  // empty.
  if (path.size() + tail.size() + 2 > length) {
    ADD_FAILURE() << "base " << base << " too long for a path of " << length << " bytes";
    return {};
  }
  // Folders of at most 200 bytes stay well inside the file system's name limit.
  size_t remaining = length - path.size() - tail.size();
  char letter = 'a';
  while (remaining > 0) {
    // With a base of 30 bytes and a length of 985, 946 bytes remain: four steps of 201 leave 142
    // for the last folder. Since a step of 201 is taken only above 250, it leaves at least 50 and
    // never a lone slash.
    const size_t take = remaining > 250 ? 201 : remaining;
    path += '/';
    path += std::string(take - 1, letter++);
    remaining -= take;
  }
  path += tail;
  fs::create_directories(path);
  EXPECT_EQ(path.size(), length);
  return path;
}

}  // namespace tavro::launcher_testing

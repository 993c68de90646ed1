#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Helpers for the tests that run the real launcher binary in bundle trees on disk.
namespace tavro::launcher_testing {

// What the launcher writes, as its user sees it.
inline constexpr char kLocateFailed[] = "Could not locate the Tavro agent runner launcher.\n";
inline constexpr char kOutsideBundle[] =
    "The Tavro agent runner launcher must be inside its app bundle.\n";
inline constexpr char kPathTooLong[] = "The Tavro agent runner bundle path is too long.\n";
// perror's text: the prefix, ": ", the system's description, a line feed.
std::string launchFailed(int error);

// The environment variable that names the stub runtime's record file.
inline constexpr char kRecordVariable[] = "TAVRO_STUB_RECORD";
// What the stub runtime writes to its standard output.
inline constexpr char kStubOutput[] = "stub runtime ran\n";

// The launcher's place in a bundle, below the contents directory.
inline constexpr char kLauncherInContents[] = "Helpers/tavro-agent-runner";
inline constexpr char kRuntimeInContents[] = "Helpers/node";

// Copies the built launcher to `path`, creating its folders.
void installLauncher(const std::filesystem::path& path);
// Copies the stub runtime to `path`, creating its folders; `executable` false leaves
// it readable but without any execute permission.
void installStubRuntime(const std::filesystem::path& path, bool executable = true);

struct Launch {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // the whole argv, argv[0] included; may be empty
  std::vector<std::string> environment;
  std::filesystem::path workingDirectory;
};

struct Outcome {
  pid_t pid = -1;
  int exitStatus = -1;  // 128 + signal when killed
  std::string standardOutput;
  std::string standardError;
};

// Starts `launch` as a process of its own, its output in files under `scratch`,
// and waits for it. Fails the test when it cannot be started.
Outcome run(const Launch& launch, const std::filesystem::path& scratch);

// The environment of the test process, as a list of "NAME=value".
std::vector<std::string> currentEnvironment();

// What the stub runtime recorded; nothing when it did not run.
struct Record {
  long pid = 0;
  long ppid = 0;
  std::string workingDirectory;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};
std::optional<Record> readRecord(const std::filesystem::path& path);

// The seven entries the launcher must hand to the runtime for this contents
// directory and resolved launcher path.
std::vector<std::string> expectedVector(const std::string& contents, const std::string& launcher);

// A path of exactly `length` bytes below `base` (which must be shorter), made of real
// folders on disk and ending in "/Contents".
std::filesystem::path makeDeepContents(const std::filesystem::path& base, size_t length);

}  // namespace tavro::launcher_testing

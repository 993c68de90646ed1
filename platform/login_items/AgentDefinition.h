#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Result.h"

namespace platform {

// What a launch agent's property list tells the login-item backends to run.
struct AgentDefinition {
  std::string label;
  std::filesystem::path program;       // absolute: the bundle's folder joined with BundleProgram
  std::vector<std::string> arguments;  // ProgramArguments after its first element (argv[0])
  bool runAtLoad = false;
  bool keepAlive = false;
  long throttleIntervalSeconds = 10;  // launchd's default pause before a restart
};

// The keys read from the property list.
inline constexpr std::string_view kLabelKey = "Label";
inline constexpr std::string_view kBundleProgramKey = "BundleProgram";
inline constexpr std::string_view kProgramArgumentsKey = "ProgramArguments";
inline constexpr std::string_view kRunAtLoadKey = "RunAtLoad";
inline constexpr std::string_view kKeepAliveKey = "KeepAlive";
inline constexpr std::string_view kThrottleIntervalKey = "ThrottleInterval";

// The folder of a bundle's Contents directory that holds its launch agents.
inline constexpr std::string_view kLaunchAgentsFolder = "Library/LaunchAgents";

// Parses a property list (XML or binary). BundleProgram is taken relative to the
// bundle's own folder, the parent of `contentsDirectory`. Fails in
// NSPOSIXErrorDomain with EINVAL, and a description naming the key, when the bytes
// are no property list, the root is no dictionary, Label or BundleProgram is missing,
// any known key has the wrong type, a string read holds a NUL character (in XML and
// binary lists alike), Label cannot name a unit or file, or BundleProgram leads out
// of the bundle (by "..", or by a symbolic link on disk).
Result<AgentDefinition> parseAgentDefinition(std::string_view bytes,
                                             const std::filesystem::path& contentsDirectory);

// Reads Contents/Library/LaunchAgents/<plistName>. A missing file fails with ENOENT,
// an unreadable one with its errno (EFBIG beyond kMaximumPropertyListBytes), a bad
// one as parseAgentDefinition does.
Result<AgentDefinition> readAgentDefinition(const std::filesystem::path& contentsDirectory,
                                            std::string_view plistName);

}  // namespace platform

/*
 * Turns a launch agent's property list into an AgentDefinition, or into an error that describes
 * the first problem found. readAgentDefinition checks the file name, reads the file with a size
 * limit and passes the bytes to parseAgentDefinition, which takes the keys one at a time and stops
 * at the first bad one. The program path is resolved against the bundle's folder and checked to
 * lie inside it. Optional keys that are absent keep their defaults.
 */
#include "platform/login_items/AgentDefinition.h"
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/foundation/FileSystem.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

Error invalid(std::string_view what) { return posixError(EINVAL, what); }

std::string keyError(std::string_view key, std::string_view problem) {
  return "launch agent definition: key " + std::string(key) + " " + std::string(problem);
}

// Unit and desktop-file names are made from the label, so it must be one safe
// file-name component made of the characters both formats allow.
bool isUsableLabel(std::string_view label) {
  // Refusing a leading '.' rules out "." and ".." as well as hidden files, and 200 bytes leave
  // room for a suffix under the usual limit of 255.
  if (label.empty() || label.size() > 200 || label.front() == '.') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// `path` below `folder`, both lexically and once symbolic links are followed
// (a link inside the bundle may point anywhere).
bool isInside(const fs::path& path, const fs::path& folder) {
  const auto below = [](const fs::path& p, const fs::path& f) {
    // For the folder /opt/A, /opt/A/bin/x gives "bin/x" and passes, /opt/B gives "../B" and fails,
    // and the folder itself gives "." and fails.
    const fs::path rest = p.lexically_relative(f);
    return !rest.empty() && *rest.begin() != ".." && rest != ".";
  };
  if (!below(path, folder)) return false;
  std::error_code ec;
  // The folder is resolved too: if it is itself reached through a link, the resolved path would
  // not lie below its unresolved name.
  const fs::path realFolder = fs::weakly_canonical(folder, ec);
  if (ec) return true;  // nothing on disk to follow
  const fs::path realPath = fs::weakly_canonical(path, ec);
  return ec || below(realPath, realFolder);
}

// An absent key is not an error and yields `fallback`; a value of another type is an error, not a
// default.
Result<bool> optionalBool(plist_t root, std::string_view key, bool fallback) {
  plist_t item = plist_dict_get_item(root, std::string(key).c_str());
  if (item == nullptr) return fallback;
  if (plist_get_node_type(item) != PLIST_BOOLEAN)
    return fail(invalid(keyError(key, "is not a boolean")));
  uint8_t value = 0;
  plist_get_bool_val(item, &value);
  return value != 0;
}

// An empty string passes here, so callers that need content check for it themselves.
Result<std::string> requiredString(const PropertyList& list, std::string_view key) {
  plist_t item = plist_dict_get_item(list.root(), std::string(key).c_str());
  if (item == nullptr) return fail(invalid(keyError(key, "is missing")));
  if (plist_get_node_type(item) != PLIST_STRING)
    return fail(invalid(keyError(key, "is not a string")));
  auto text = list.string(item);
  if (!text) return fail(invalid(keyError(key, "holds a NUL character")));
  return std::move(*text);
}

}  // namespace

Result<AgentDefinition> parseAgentDefinition(std::string_view bytes,
                                             const fs::path& contentsDirectory) {
  const PropertyList list = PropertyList::parse(bytes);
  plist_t root = list.root();
  if (root == nullptr) return fail(invalid("launch agent definition: not a property list"));
  if (plist_get_node_type(root) != PLIST_DICT) {
    return fail(invalid("launch agent definition: the root is not a dictionary"));
  }

  AgentDefinition definition;
  auto label = requiredString(list, kLabelKey);
  if (!label) return fail(label.error());
  if (!isUsableLabel(*label)) {
    return fail(invalid(keyError(kLabelKey, "is not a name of letters, digits, '.', '-' and '_'")));
  }
  definition.label = std::move(*label);

  auto program = requiredString(list, kBundleProgramKey);
  if (!program) return fail(program.error());
  const fs::path relative(*program);
  // An absolute path has to be refused here, because joining it to the bundle folder below would
  // discard the folder.
  if (relative.empty() || relative.is_absolute()) {
    return fail(invalid(keyError(kBundleProgramKey, "is not a path inside the bundle")));
  }
  const fs::path bundleFolder = fs::absolute(contentsDirectory).parent_path().lexically_normal();
  // Normalising resolves ".." before the check: for the bundle /opt/A, "Contents/../../x" becomes
  // /opt/x, which isInside refuses.
  definition.program = (bundleFolder / relative).lexically_normal();
  if (!isInside(definition.program, bundleFolder)) {
    return fail(invalid(keyError(kBundleProgramKey, "is not a path inside the bundle")));
  }

  if (plist_t args = plist_dict_get_item(root, std::string(kProgramArgumentsKey).c_str())) {
    if (plist_get_node_type(args) != PLIST_ARRAY) {
      return fail(invalid(keyError(kProgramArgumentsKey, "is not an array")));
    }
    bool first = true;
    for (plist_t element : PropertyList::items(args)) {
      if (plist_get_node_type(element) != PLIST_STRING) {
        return fail(
            invalid(keyError(kProgramArgumentsKey, "holds an element that is not a string")));
      }
      auto argument = list.string(element);
      if (!argument) {
        return fail(invalid(keyError(kProgramArgumentsKey, "holds a string with a NUL character")));
      }
      // exchange returns true only the first time, so argv[0] is checked like the rest but not
      // stored: ["agent", "--quiet"] leaves ["--quiet"].
      if (!std::exchange(first, false)) definition.arguments.push_back(std::move(*argument));
    }
  }

  auto runAtLoad = optionalBool(root, kRunAtLoadKey, false);
  // Tests whether the read succeeded, not the boolean itself, which is *runAtLoad; a key set to
  // false gets past this.
  if (!runAtLoad) return fail(runAtLoad.error());
  definition.runAtLoad = *runAtLoad;
  auto keepAlive = optionalBool(root, kKeepAliveKey, false);
  if (!keepAlive) return fail(keepAlive.error());
  definition.keepAlive = *keepAlive;

  if (plist_t throttle = plist_dict_get_item(root, std::string(kThrottleIntervalKey).c_str())) {
    if (plist_get_node_type(throttle) != PLIST_UINT) {
      return fail(invalid(keyError(kThrottleIntervalKey, "is not an integer")));
    }
    uint64_t seconds = 0;
    plist_get_uint_val(throttle, &seconds);
    // The limit is one day, inclusive. Checking the unsigned value first means the cast to long
    // below cannot change it.
    if (seconds > 86400) return fail(invalid(keyError(kThrottleIntervalKey, "is out of range")));
    definition.throttleIntervalSeconds = static_cast<long>(seconds);
  }
  return definition;
}

Result<AgentDefinition> readAgentDefinition(const fs::path& contentsDirectory,
                                            std::string_view plistName) {
  if (contentsDirectory.empty()) {
    return fail(posixError(ENOENT, "launch agent definition: the running program is in no bundle"));
  }
  const fs::path name(plistName);
  // "." and ".." have no parent path, so has_parent_path does not catch them and they are named
  // here.
  if (plistName.empty() || name.has_parent_path() || name == "." || name == "..") {
    return fail(
        posixError(EINVAL, "launch agent definition: not a file name: " + std::string(plistName)));
  }
  const fs::path file = contentsDirectory / kLaunchAgentsFolder / name;
  auto bytes = FileSystem::real().readFile(file, kMaximumPropertyListBytes);
  if (!bytes) {
    // Only the description changes; the copied error keeps its code, so the caller can still tell
    // a missing file from an oversized one.
    Error error = bytes.error();
    error.description = file.string() + ": " + error.description;
    return fail(std::move(error));
  }
  return parseAgentDefinition(*bytes, contentsDirectory);
}

}  // namespace platform

/*
 * Finds the user's folders from the environment, with the password database behind $HOME.
 * Single-path variables pass through absoluteVariable, which holds the rule that only an absolute
 * path counts; userDirectory tries its own variable first and asks homeDirectory only when that
 * fails. Nothing is cached, so each call sees the environment as it is then.
 */
#include "platform/foundation/BaseDirectories_linux.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace platform::xdg {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails the same test, as its first character is the terminating NUL.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> passwordDatabaseHome() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure to suggest, hence the starting size of 16384.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int r = 0;
  // ERANGE means the buffer was too small. From 16384 it doubles at most six times, to 1 MiB; if
  // that is still too small, the lookup ends as "no home".
  while ((r = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // An unknown user is no error to getpwuid_r: it returns 0 and leaves `found` null. The strings
  // of `entry` lie in `buffer`, so the path must be copied out before returning.
  if (r != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(entry.pw_dir);
}

}  // namespace

std::optional<fs::path> homeDirectory() {
  if (auto home = absoluteVariable("HOME")) return home;
  return passwordDatabaseHome();
}

std::optional<fs::path> userDirectory(UserFolder folder) {
  struct Place {
    const char* variable;
    const char* underHome;
  };
  const Place place = folder == UserFolder::data     ? Place{"XDG_DATA_HOME", ".local/share"}
                      : folder == UserFolder::config ? Place{"XDG_CONFIG_HOME", ".config"}
                                                     : Place{"XDG_CACHE_HOME", ".cache"};
  if (auto set = absoluteVariable(place.variable)) return set;
  auto home = homeDirectory();
  if (!home) return std::nullopt;
  return *home / place.underHome;
}

std::optional<fs::path> runtimeDirectory() { return absoluteVariable("XDG_RUNTIME_DIR"); }

std::vector<fs::path> dataDirectories() {
  const char* value = std::getenv("XDG_DATA_DIRS");
  std::string_view rest =
      value != nullptr && *value != '\0' ? value : "/usr/local/share:/usr/share";
  std::vector<fs::path> dirs;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // For the last entry `colon` is npos, and substr then takes all that is left.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace platform::xdg

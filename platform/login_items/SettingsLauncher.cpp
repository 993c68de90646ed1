/*
 * Turns an XDG_CURRENT_DESKTOP list into the argument vector of a desktop's session settings tool,
 * and starts an argument vector as an independent process. The lookup is a table search that
 * touches no file, so the command it gives may not be installed; startDetached finds that out by
 * searching PATH and then waiting until the exec has succeeded or failed. The two functions share
 * no state, and an empty vector from the first makes the second return false.
 */
#include "platform/login_items/SettingsLauncher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace platform {

namespace {

struct DesktopSettings {
  std::string_view desktop;  // an XDG_CURRENT_DESKTOP token, compared without case
  std::string_view command;  // words separated by single spaces
};

constexpr std::array kSettingsTable = {
    DesktopSettings{"GNOME", "gnome-session-properties"},
    DesktopSettings{"Unity", "gnome-session-properties"},
    DesktopSettings{"KDE", "systemsettings kcm_autostart"},
    DesktopSettings{"XFCE", "xfce4-session-settings"},
    DesktopSettings{"MATE", "mate-session-properties"},
    DesktopSettings{"X-Cinnamon", "cinnamon-session-properties"},
    DesktopSettings{"LXQt", "lxqt-config-session"},
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Looked up before forking: nothing that allocates may run in the child.
std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  // The built-in list serves an unset PATH. A PATH that is set but empty gives one empty entry and
  // so finds nothing.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Empty entries, as in "/bin::/usr/bin", are skipped instead of standing for the current
    // directory.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

// For "ubuntu:KDE", "ubuntu" matches no row and is cut off with its colon; "KDE" then matches and
// gives {"systemsettings", "kcm_autostart"}.
std::vector<std::string> startupApplicationsSettingsCommand(std::string_view currentDesktop) {
  while (!currentDesktop.empty()) {
    const auto colon = currentDesktop.find(':');
    const std::string_view token = currentDesktop.substr(0, colon);
    for (const auto& row : kSettingsTable) {
      if (!equalsIgnoringCase(token, row.desktop)) continue;
      std::vector<std::string> words;
      std::string_view rest = row.command;
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        words.emplace_back(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      }
      return words;
    }
    if (colon == std::string_view::npos) break;
    currentDesktop.remove_prefix(colon + 1);
  }
  return {};
}

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string path = findInPath(argv[0]);
  if (path.empty()) return false;
  std::vector<char*> args;
  // These pointers refer to the strings inside argv, which outlive the fork, so no text is copied.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes it. The middle child exits at once so that nobody has to reap the program.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t middle = fork();
  if (middle < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (middle == 0) {
    close(report[0]);
    const pid_t program = fork();
    if (program != 0) {
      if (program < 0) {
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
      }
      // _exit skips the exit handlers and stdio buffers copied from the parent, which would
      // otherwise run or be flushed twice.
      _exit(0);
    }
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(path.c_str(), args.data());
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  // The parent's own write end must be closed first, or the read below would never reach end of
  // file.
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // Zero bytes means the write ends closed without a report, so the exec succeeded. A reported
  // errno or a failed read makes this false.
  return got == 0;
}

}  // namespace platform

#include "platform/login_items/XdgAutostartLoginItems_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include <asio/post.hpp>

#include "platform/async/WorkerPool.h"
#include "platform/foundation/FileSystem.h"
#include "platform/login_items/AgentCopies_linux.h"
#include "platform/login_items/AgentDefinition.h"
#include "platform/login_items/DesktopEntry_linux.h"
#include "platform/login_items/SettingsLauncher_linux.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kAutostartDirectoryMode = 0700;
constexpr std::string_view kDesktopFileSuffix = ".desktop";
// Deletes from the entry every line that can turn it off (Hidden, and
// X-GNOME-Autostart-enabled, which reads as on when absent), in every form GLib
// and systemd's generator accept, and leaves the rest as the user had it.
constexpr std::string_view kTurnOnCommand =
    "sed -i -e '/^[[:space:]]*Hidden[[:space:]]*=/d' "
    "-e '/^[[:space:]]*X-GNOME-Autostart-enabled[[:space:]]*=/d' ";

fs::path entryPath(const XdgAutostartLocations& where, const AgentDefinition& definition) {
  return where.autostartDirectory / (definition.label + std::string(kDesktopFileSuffix));
}

// A shell word in single quotes, for a command the user copies.
std::string shellQuoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// An entry is more than a few hundred bytes only when it is none of ours.
constexpr size_t kMaxEntryBytes = 1024 * 1024;

// Whether a TryExec program is there, looked for as GLib and systemd look: a
// name with a slash as it is, any other on PATH.
bool programFound(const std::string& name) {
  const auto executable = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) return executable(name);
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    if (end == std::string_view::npos) end = folders.size();
    const std::string_view folder = folders.substr(start, end - start);
    if (!folder.empty() && executable(fs::path(folder) / name)) return true;
    start = end + 1;
  }
  return false;
}

// What the entry at the agent's path is, for this bundle's agent.
enum class Entry {
  absent,   // no file there
  notOurs,  // a file the setup app did not write, or cannot read to tell
  off,      // ours, turned off by the user
  idle,     // ours, but the desktop would start no agent of this product from it
  on,       // ours, starting this product's agent
};

Entry readEntry(const XdgAutostartLocations& where, const std::string& plistName,
                const AgentDefinition& definition) {
  auto bytes = FileSystem::real().readFile(entryPath(where, definition), kMaxEntryBytes);
  if (!bytes) return isFileNotFound(bytes.error()) ? Entry::absent : Entry::notOurs;
  auto info = readDesktopEntry(*bytes, where.product.desktopEntryOwnerKey);
  if (!info || info->owner != definition.label) return Entry::notOurs;
  if (info->turnedOff) return Entry::off;
  // A moved bundle's entry, one edited so that GLib and the generator disagree or
  // refuse it, or one whose TryExec is missing starts nothing of ours.
  if (!info->program ||
      !startsProductAgent(*info->program, definition, where.contentsDirectory, plistName))
    return Entry::idle;
  for (const auto& required : info->requiredPrograms) {
    if (!programFound(required)) return Entry::idle;
  }
  return Entry::on;
}

Error turnedOffError(const fs::path& path) {
  return Error{std::string(kSMAppServiceErrorDomain), EPERM,
               path.string() + " is turned off in the desktop's startup applications"};
}

Error notOursError(const fs::path& path, const LoginItemsProduct& product) {
  return posixError(EEXIST, path.string() + " exists and is no autostart entry that the " +
                                product.appName + " setup wrote; it is left as it is");
}

class XdgAutostartLoginItemService final : public LoginItemService {
 public:
  XdgAutostartLoginItemService(XdgAutostartLocations where, std::string plistName)
      : where_(std::move(where)), plistName_(std::move(plistName)) {}

  long status() override {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return LoginItemStatus::notFound;
    // Only our entry starting this bundle's agent is this bundle's registration.
    switch (readEntry(where_, plistName_, *definition)) {
      case Entry::on:
        return LoginItemStatus::enabled;
      case Entry::off:
        return LoginItemStatus::requiresApproval;
      case Entry::absent:
      case Entry::notOurs:
      case Entry::idle:
        return LoginItemStatus::notRegistered;
    }
    return LoginItemStatus::notRegistered;
  }

  Result<void> registerAndReturnError() override {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return fail(definition.error());
    // What cannot be written so that the desktop runs it fails before anything is written.
    auto text = desktopEntryText(*definition, where_.product.desktopEntryOwnerKey);
    if (!text) return fail(text.error());
    if (where_.autostartDirectory.empty())
      return fail(posixError(ENOENT, "no home directory for the autostart folder"));
    const fs::path path = entryPath(where_, *definition);
    switch (readEntry(where_, plistName_, *definition)) {
      case Entry::off:
        return fail(turnedOffError(path));
      case Entry::notOurs:
        return fail(notOursError(path, where_.product));
      case Entry::absent:
      case Entry::idle:
      case Entry::on:
        break;
    }
    auto& files = FileSystem::real();
    if (auto r = files.createDirectories(where_.autostartDirectory, kAutostartDirectoryMode); !r)
      return r;
    files.removeStaleTemporaryFiles(path);
    return files.writeFileAtomically(path, *text);
  }

  void unregisterWithCompletionHandler(UnregisterCompletion completion) override {
    asio::post(sharedWorkerPool(),
               [where = where_, plistName = plistName_, completion = std::move(completion)] {
                 std::optional<Error> outcome;
                 try {
                   outcome = unregisterNow(where, plistName);
                 } catch (const std::exception& e) {
                   outcome = errorFromException(e);
                 }
                 completion(std::move(outcome));
               });
  }

  std::string turnOnCommand() const {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return {};
    return std::string(kTurnOnCommand) + shellQuoted(entryPath(where_, *definition).string());
  }

 private:
  static std::optional<Error> unregisterNow(const XdgAutostartLocations& where,
                                            const std::string& plistName) {
    auto definition = readAgentDefinition(where.contentsDirectory, plistName);
    if (!definition) return definition.error();
    const fs::path path = entryPath(where, *definition);
    FileSystem::real().removeStaleTemporaryFiles(path);
    // The user's own "off" outlives a re-registration, and what is not ours stays.
    const Entry entry = readEntry(where, plistName, *definition);
    if (entry == Entry::absent || entry == Entry::off || entry == Entry::notOurs)
      return std::nullopt;
    auto removed = FileSystem::real().removeItem(path);
    if (!removed && !isFileNotFound(removed.error())) return removed.error();
    return std::nullopt;
  }

  XdgAutostartLocations where_;
  std::string plistName_;
};

class XdgAutostartLoginItems final : public LoginItems {
 public:
  explicit XdgAutostartLoginItems(XdgAutostartLocations where) : where_(std::move(where)) {}

  std::shared_ptr<LoginItemService> agentServiceWithPlistName(std::string plistName) override {
    plistName_ = plistName;
    return std::make_shared<XdgAutostartLoginItemService>(where_, std::move(plistName));
  }

  LoginItemsSettingsPlace settingsPlace() override {
    return autostartSettingsPlace(where_.currentDesktop, where_.autostartDirectory);
  }

  SettingsFallback openSystemSettingsLoginItems() override {
    return openAutostartSettings(where_.currentDesktop,
                                 XdgAutostartLoginItemService(where_, plistName_).turnOnCommand());
  }

 private:
  XdgAutostartLocations where_;
  std::string plistName_;
};

}  // namespace

std::unique_ptr<LoginItems> makeXdgAutostartLoginItems(XdgAutostartLocations locations) {
  return std::make_unique<XdgAutostartLoginItems>(std::move(locations));
}

}  // namespace platform

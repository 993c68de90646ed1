/*
 * Keeps login items as .desktop files in the autostart folder, one per agent label. The file is
 * the only record of the state: missing means not registered, present means enabled, and turned
 * off means that the user has to approve. The service's operations read the agent definition
 * afresh, because its label gives the file's name. Unregistering is posted to the shared worker
 * pool, while the other operations run on the caller's thread. XdgAutostartLoginItems hands out
 * the services and remembers the last plist name asked for, which the settings fallback needs.
 */
#include "platform/login_items/XdgAutostartLoginItems.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include <asio/post.hpp>

#include "platform/async/WorkerPool.h"
#include "platform/foundation/FileSystem.h"
#include "platform/login_items/AgentDefinition.h"
#include "platform/login_items/DesktopEntry.h"
#include "platform/login_items/SettingsLauncher.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kAutostartDirectoryMode = 0700;
constexpr std::string_view kDesktopFileSuffix = ".desktop";
// Removing the entry the user turned off lets the next pass ask and register again.
constexpr std::string_view kTurnOnCommand = "rm ";

fs::path entryPath(const XdgAutostartLocations& where, const AgentDefinition& definition) {
  return where.autostartDirectory / (definition.label + std::string(kDesktopFileSuffix));
}

// A shell word in single quotes, for a command the user copies.
std::string shellQuoted(const std::string& word) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

enum class Entry { absent, on, off };

Entry readEntry(const fs::path& path) {
  auto text = FileSystem::real().readFile(path);
  // Any read failure counts as absent, not just a missing file.
  if (!text) return Entry::absent;
  return desktopEntryIsTurnedOff(*text) ? Entry::off : Entry::on;
}

Error turnedOffError(const fs::path& path) {
  return Error{std::string(kSMAppServiceErrorDomain), EPERM,
               path.string() + " is turned off in the desktop's startup applications"};
}

class XdgAutostartLoginItemService final : public LoginItemService {
 public:
  XdgAutostartLoginItemService(XdgAutostartLocations where, std::string plistName)
      : where_(std::move(where)), plistName_(std::move(plistName)) {}

  long status() override {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return LoginItemStatus::notFound;
    switch (readEntry(entryPath(where_, *definition))) {
      case Entry::absent:
        return LoginItemStatus::notRegistered;
      case Entry::on:
        return LoginItemStatus::enabled;
      case Entry::off:
        return LoginItemStatus::requiresApproval;
    }
    // All three states return above; this gives the function a value on the path that the compiler
    // sees after the switch.
    return LoginItemStatus::notRegistered;
  }

  Result<void> registerAndReturnError() override {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    if (!definition) return fail(definition.error());
    const fs::path path = entryPath(where_, *definition);
    // Checked before anything is written, since the write below would replace the entry that holds
    // the user's choice.
    if (readEntry(path) == Entry::off) return fail(turnedOffError(path));
    // With an empty folder the path would be relative and the entry would land in the working
    // directory.
    if (where_.autostartDirectory.empty())
      return fail(posixError(ENOENT, "no home directory for the autostart folder"));
    auto& files = FileSystem::real();
    if (auto r = files.createDirectories(where_.autostartDirectory, kAutostartDirectoryMode); !r)
      return r;
    // An entry that is already on is written again, which brings a changed definition into the
    // file.
    return files.writeFileAtomically(path, desktopEntryText(*definition));
  }

  void unregisterWithCompletionHandler(UnregisterCompletion completion) override {
    // The task holds its own copies of the locations and the name, so the service may be destroyed
    // before it runs. The completion is called on a pool thread, not on the caller's.
    asio::post(sharedWorkerPool(),
               [where = where_, plistName = plistName_, completion = std::move(completion)] {
                 std::optional<Error> outcome;
                 // An exception that left the task would skip the completion and end the process,
                 // so it is turned into an Error.
                 try {
                   outcome = unregisterNow(where, plistName);
                 } catch (const std::exception& e) {
                   outcome = posixError(ENOMEM, e.what());
                 }
                 // An empty outcome means success.
                 completion(std::move(outcome));
               });
  }

  std::string turnOnCommand() const {
    auto definition = readAgentDefinition(where_.contentsDirectory, plistName_);
    // Without a definition there is no label and so no file to name; the command is then empty.
    if (!definition) return {};
    return std::string(kTurnOnCommand) + shellQuoted(entryPath(where_, *definition).string());
  }

 private:
  static std::optional<Error> unregisterNow(const XdgAutostartLocations& where,
                                            const std::string& plistName) {
    auto definition = readAgentDefinition(where.contentsDirectory, plistName);
    // The file cannot be located without the label, so this is a failure even if an entry exists.
    if (!definition) return definition.error();
    const fs::path path = entryPath(where, *definition);
    // The user's own "off" outlives a re-registration.
    if (readEntry(path) == Entry::off) return std::nullopt;
    auto removed = FileSystem::real().removeItem(path);
    // A file that is already gone is the wanted result, so unregistering twice succeeds both
    // times.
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
    // Copied before the next line moves the argument away. After requests for two agents, the
    // fallback command names the second one's file.
    plistName_ = plistName;
    return std::make_shared<XdgAutostartLoginItemService>(where_, std::move(plistName));
  }

  LoginItemsSettingsPlace settingsPlace() override {
    return autostartSettingsPlace(where_.currentDesktop, where_.autostartDirectory);
  }

  SettingsFallback openSystemSettingsLoginItems() override {
    // The temporary service serves only to build the command. An agent's service must have been
    // requested earlier for the command to concern that agent.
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

#include "runner_setup/RegistrationStore.h"

#include "runner_setup/Identifiers.h"

namespace runner_setup {

namespace {
constexpr mode_t kFolderMode = 0700;
}  // namespace

platform::Result<RegistrationStore> RegistrationStore::make(platform::FileSystem& fileSystem) {
  auto support = fileSystem.applicationSupportDirectory();
  if (!support) return platform::fail(support.error());
  const auto folder = *support / std::string(kSetupAppIdentifier);
  if (auto created = fileSystem.createDirectories(folder, kFolderMode); !created) {
    return platform::fail(created.error());
  }
  return RegistrationStore(fileSystem, folder / kRegistrationFileName);
}

platform::Result<RegistrationState> RegistrationStore::load() const {
  auto bytes = fileSystem_->readFile(url_);
  if (!bytes) {
    if (platform::isFileNotFound(bytes.error())) return RegistrationState{};
    return platform::fail(bytes.error());
  }
  return decodeRegistrationState(*bytes);
}

platform::Result<void> RegistrationStore::save(const RegistrationState& state) const {
  auto bytes = encodeRegistrationState(state);
  if (!bytes) return platform::fail(bytes.error());
  return fileSystem_->writeFileAtomically(url_, *bytes);
}

}  // namespace runner_setup

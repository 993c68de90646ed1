/*
 * Keeps the registration record in one JSON file inside the app's folder. make() prepares the
 * folder and returns the store, load() reads and decodes, and save() encodes and replaces the
 * file. The store keeps a pointer to the file system, which must outlive it.
 */
#include "runner_setup/RegistrationStore.h"

#include <cerrno>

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
  const auto url = folder / kRegistrationFileName;
  // Runs only once the folder exists; no result is checked, so leftovers do not prevent a start.
  fileSystem.removeStaleTemporaryFiles(url);
  return RegistrationStore(fileSystem, url);
}

platform::Result<RegistrationState> RegistrationStore::load() const {
  auto bytes = fileSystem_->readFile(url_, kMaxRegistrationFileBytes);
  if (!bytes) {
    if (platform::isFileNotFound(bytes.error())) return RegistrationState{};
    // The code means "too large" only in the POSIX domain, so both are tested. Translating it lets
    // callers handle an oversized file like any other damaged record.
    if (bytes.error().domain == platform::kPOSIXErrorDomain && bytes.error().code == EFBIG) {
      return platform::fail(platform::Error{std::string(kDecodingErrorDomain),
                                            DecodingError::dataCorrupted,
                                            bytes.error().description + ": no record is"});
    }
    return platform::fail(bytes.error());
  }
  return decodeRegistrationState(*bytes);
}

platform::Result<void> RegistrationStore::save(const RegistrationState& state) const {
  // Encoded before the file is touched, so an encoding failure leaves the old record.
  auto bytes = encodeRegistrationState(state);
  if (!bytes) return platform::fail(bytes.error());
  return fileSystem_->writeFileAtomically(url_, *bytes);
}

}  // namespace runner_setup

#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Result.h"
#include "runner_setup/RegistrationState.h"

namespace runner_setup {

inline constexpr char kRegistrationFileName[] = "registration.json";
// A record is a few hundred bytes; a larger file is no record.
inline constexpr size_t kMaxRegistrationFileBytes = 1024 * 1024;

// Where registration.json lives: <Application Support>/<setup app identifier>/.
// Made once per run; holds no record between load and save.
class RegistrationStore final {
 public:
  // Creates the Application Support directory and the app's folder (0700 for each
  // folder it creates, existing ones left as they are), and removes the temporary
  // files that a killed save left there. Fails with the file system's error;
  // folders made before the failure stay.
  static platform::Result<RegistrationStore> make(platform::FileSystem& fileSystem);

  // The stored record; the empty record when the file does not exist (nothing is
  // created then). Only a regular file of at most kMaxRegistrationFileBytes is read:
  // a larger one fails with a decoding error (dataCorrupted), anything else
  // (a FIFO, a device) with EINVAL. Any other read error, and every decoding
  // error, is returned as it came; the file is not touched.
  platform::Result<RegistrationState> load() const;

  // Replaces the file atomically with the encoded record. On failure the previous
  // content stays, except when only the final folder sync failed (see FileSystem).
  platform::Result<void> save(const RegistrationState& state) const;

  const std::filesystem::path& url() const { return url_; }

 private:
  RegistrationStore(platform::FileSystem& fileSystem, std::filesystem::path url)
      : fileSystem_(&fileSystem), url_(std::move(url)) {}

  platform::FileSystem* fileSystem_;
  std::filesystem::path url_;
};

}  // namespace runner_setup

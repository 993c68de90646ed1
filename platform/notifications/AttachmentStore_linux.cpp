// Where the attachment store lives on a Linux desktop: under the XDG cache folder.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/notifications/AttachmentStore.h"

namespace platform {

Result<std::filesystem::path> userCacheDirectory() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return std::filesystem::path(cache);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
      return fail(posixError(ENOENT, "no home directory for the cache directory"));
    }
    home = pw->pw_dir;
  }
  return std::filesystem::path(home) / ".cache";
}

}  // namespace platform

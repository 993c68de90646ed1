// Where the attachment store lives on a Linux desktop: under the XDG cache folder.
#include <cerrno>

#include "platform/foundation/BaseDirectories_linux.h"
#include "platform/notifications/AttachmentStore.h"

namespace platform {

Result<std::filesystem::path> userCacheDirectory() {
  auto cache = xdg::userDirectory(xdg::UserFolder::cache);
  if (!cache) return fail(posixError(ENOENT, "no home directory for the cache directory"));
  return *cache;
}

}  // namespace platform

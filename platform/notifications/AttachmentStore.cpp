#include "platform/notifications/AttachmentStore.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Identifiers.h"

namespace platform {
namespace {

constexpr std::string_view kStoreFolderSuffix = ".Tavro.NotificationService";
constexpr std::string_view kAttachmentsFolder = "Attachments";

Result<std::filesystem::path> moveInto(const std::filesystem::path& source,
                                       const std::filesystem::path& folder) {
  FileSystem& files = FileSystem::real();
  const std::filesystem::path target = folder / source.filename();
  if (std::rename(source.c_str(), target.c_str()) == 0) return target;
  if (errno != EXDEV) return fail(posixError(errno, source.string()));
  // Another file system: copy atomically, then let go of the original.
  auto bytes = files.readFile(source);
  if (!bytes) return fail(bytes.error());
  if (auto written = files.writeFileAtomically(target, *bytes); !written) {
    static_cast<void>(files.removeItem(target));
    return fail(written.error());
  }
  static_cast<void>(files.removeItem(source));
  return target;
}

}  // namespace

Result<std::filesystem::path> attachmentStoreDirectory() {
  FileSystem& files = FileSystem::real();
  auto dataHome = files.applicationSupportDirectory();
  if (!dataHome) return fail(dataHome.error());
  const std::filesystem::path folder =
      *dataHome / (std::string(kOrganisationPrefix) + std::string(kStoreFolderSuffix)) /
      kAttachmentsFolder;
  if (auto created = files.createDirectories(folder, 0700); !created) return fail(created.error());
  return folder;
}

Result<std::filesystem::path> takeOwnership(const UNNotificationAttachment& attachment) {
  const std::filesystem::path source = attachment.url().path();
  auto folder = attachmentStoreDirectory();
  auto moved =
      folder ? moveInto(source, *folder) : Result<std::filesystem::path>(fail(folder.error()));
  if (!moved) static_cast<void>(FileSystem::real().removeItem(source));
  return moved;
}

}  // namespace platform

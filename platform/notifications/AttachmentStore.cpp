#include "platform/notifications/AttachmentStore.h"

namespace platform {

// For now the file stays where the extension wrote it.
std::filesystem::path takeOwnership(const UNNotificationAttachment& attachment) {
  return attachment.url().path();
}

}  // namespace platform

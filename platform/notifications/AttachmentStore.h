#pragma once

#include <filesystem>

#include "platform/notifications/UNNotificationAttachment.h"

namespace platform {

// Called by the extension host for each attachment of a delivered notification:
// from here on the file belongs to the notification system, not to the extension.
// Returns where the file is now.
std::filesystem::path takeOwnership(const UNNotificationAttachment& attachment);

}  // namespace platform

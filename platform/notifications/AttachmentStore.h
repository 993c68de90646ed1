#pragma once

#include <filesystem>

#include "platform/foundation/Result.h"
#include "platform/notifications/UNNotificationAttachment.h"

namespace platform {

// The per-user folder where delivered attachments live:
// $XDG_DATA_HOME (else ~/.local/share) / "<org prefix>.Tavro.NotificationService" / "Attachments",
// created 0700 when missing.
Result<std::filesystem::path> attachmentStoreDirectory();

// Called by the extension host for each attachment of a delivered notification:
// from here on the file belongs to the notification system, not to the extension.
// Moves the file into the attachment store under its own name and returns where
// it is now. On failure (no store, the move fails: POSIX-domain errors) the file
// is removed, so that nothing of the delivery stays in the temporary directory.
Result<std::filesystem::path> takeOwnership(const UNNotificationAttachment& attachment);

}  // namespace platform

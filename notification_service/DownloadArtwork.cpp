#include "notification_service/NotificationService.h"

#include <string>

#include "platform/foundation/Error.h"

// Until artwork can be fetched, every download fails, and each notification is
// delivered without artwork.
asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>> NotificationService::downloadArtwork(
    platform::URL from, platform::UTType expectedType) {
  throw platform::ErrorException(platform::Error{
      "NSURLErrorDomain", -1,
      "artwork download is not available (" + from.absoluteString() + ", " + expectedType.identifier() + ")"});
  co_return nullptr;
}

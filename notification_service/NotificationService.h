#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/notifications/OSAllocatedUnfairLock.h"
#include "platform/notifications/UNNotificationServiceExtension.h"
#include "platform/notifications/UUID.h"
#include "platform/types/UTType.h"
#include "platform/url/URL.h"

// The extension's principal class: takes the artwork fields out of a notification's
// payload, fetches the artwork in the background when it may, and makes sure that
// the content handler of each request is called once, with or without the artwork.
// Objects must be owned by a std::shared_ptr (download tasks keep them alive).
class NotificationService final : public platform::UNNotificationServiceExtension {
 public:
  // What fetches the artwork: yields the attachment, or throws for any failure.
  using ArtworkDownloader =
      std::function<asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>>(
          platform::URL from, platform::UTType expectedType)>;

  NotificationService();
  // With another downloader in place of downloadArtwork (for tests of the delivery).
  explicit NotificationService(ArtworkDownloader downloader);

  void didReceive(std::shared_ptr<const platform::UNNotificationRequest> request,
                  platform::UNNotificationContentHandler contentHandler) override;
  void serviceExtensionTimeWillExpire() override;

 private:
  struct Delivery {
    platform::UUID id;
    std::shared_ptr<platform::UNMutableNotificationContent> content;
    platform::UNNotificationContentHandler complete;
  };

  struct ReducedPayload {
    nlohmann::json userInfo;  // with "tavro" set to the section without the artwork keys
    std::optional<platform::URL> url;
    std::optional<platform::UTType> type;
  };

  static ReducedPayload reducePayload(const nlohmann::json& userInfo);
  static bool downloadConditionsHold(const std::optional<platform::URL>& url,
                                     const std::optional<platform::UTType>& type);
  static asio::awaitable<void> runDownload(std::shared_ptr<NotificationService> self,
                                           platform::URL url, platform::UTType type,
                                           platform::UUID id);

  // Takes the pending delivery when `id` matches it (any pending one when `id` is
  // absent), attaches `attachment` if given, and calls its handler outside the lock.
  // Does nothing when there is nothing to take. Safe from any thread, any number of times.
  void finish(std::optional<platform::UUID> id,
              std::shared_ptr<platform::UNNotificationAttachment> attachment);

  // Fetches the artwork at `from` and makes it an attachment; fails by throwing
  // platform::ErrorException. Keeps no state between calls.
  static asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>> downloadArtwork(
      platform::URL from, platform::UTType expectedType);

  platform::OSAllocatedUnfairLock<std::optional<Delivery>> delivery{std::nullopt};
  ArtworkDownloader downloader_;
};

#include "notification_service/NotificationService.h"

#include <exception>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>

#include "platform/async/WorkerPool.h"
#include "platform/notifications/AttachmentStore.h"

namespace {

constexpr std::string_view kTavroSectionKey = "tavro";
constexpr std::string_view kArtworkUrlKey = "artworkUrl";
constexpr std::string_view kArtworkTypeKey = "artworkType";
constexpr std::string_view kRequiredScheme = "https";

// Removes `key` from `section` and hands back what it held, if anything.
std::optional<nlohmann::json> take(nlohmann::json& section, std::string_view key) {
  const auto found = section.find(key);
  if (found == section.end()) return std::nullopt;
  nlohmann::json value = std::move(*found);
  section.erase(found);
  return value;
}

}  // namespace

NotificationService::NotificationService()
    : NotificationService(&NotificationService::downloadArtwork) {}

NotificationService::NotificationService(ArtworkDownloader downloader)
    : downloader_(std::move(downloader)) {}

NotificationService::ReducedPayload NotificationService::reducePayload(
    const nlohmann::json& userInfo) {
  ReducedPayload reduced;
  reduced.userInfo = userInfo.is_object() ? userInfo : nlohmann::json::object();

  // JSON object keys are always strings, so any object is a valid section.
  nlohmann::json section = nlohmann::json::object();
  if (const auto found = reduced.userInfo.find(kTavroSectionKey);
      found != reduced.userInfo.end() && found->is_object()) {
    section = *found;
  }

  if (const auto url = take(section, kArtworkUrlKey); url && url->is_string()) {
    reduced.url = platform::URL::fromString(url->get<std::string>());
  }
  if (const auto type = take(section, kArtworkTypeKey); type && type->is_string()) {
    reduced.type = platform::UTType::typeWithIdentifier(type->get<std::string>());
  }

  reduced.userInfo[kTavroSectionKey] = std::move(section);
  return reduced;
}

bool NotificationService::downloadConditionsHold(const std::optional<platform::URL>& url,
                                                 const std::optional<platform::UTType>& type) {
  return url.has_value() && type.has_value() && url->scheme() == kRequiredScheme &&
         url->host().has_value() && !url->user().has_value() && !url->password().has_value();
}

void NotificationService::didReceive(std::shared_ptr<const platform::UNNotificationRequest> request,
                                     platform::UNNotificationContentHandler contentHandler) {
  const std::shared_ptr<platform::UNNotificationContent>& original = request->content();
  auto content =
      std::dynamic_pointer_cast<platform::UNMutableNotificationContent>(original->mutableCopy());
  if (!content) {
    contentHandler(original);
    return;
  }

  ReducedPayload reduced = reducePayload(content->userInfo());
  content->setUserInfo(std::move(reduced.userInfo));

  const platform::UUID id;
  // The delivery this one overwrites is destroyed outside the lock, since its
  // handler's captures may run arbitrary code on destruction.
  std::optional<Delivery> overwritten = delivery.withLock([&](std::optional<Delivery>& slot) {
    return std::exchange(slot, Delivery{id, std::move(content), std::move(contentHandler)});
  });
  overwritten.reset();

  if (downloadConditionsHold(reduced.url, reduced.type)) {
    auto self = std::static_pointer_cast<NotificationService>(shared_from_this());
    auto task = runDownload(self, std::move(*reduced.url), std::move(*reduced.type), id);
    // Nothing may escape the task unseen: should anything throw past the download
    // (a handler that throws), the delivery still pending, if any, goes out
    // without artwork.
    asio::co_spawn(
        platform::sharedWorkerPool(), std::move(task),
        [weak = std::weak_ptr<NotificationService>(self), id](const std::exception_ptr& error) {
          if (!error) return;
          if (const auto service = weak.lock()) service->finish(id, nullptr);
        });
    return;
  }
  finish(id, nullptr);
}

void NotificationService::serviceExtensionTimeWillExpire() { finish(std::nullopt, nullptr); }

asio::awaitable<void> NotificationService::runDownload(std::shared_ptr<NotificationService> self,
                                                       platform::URL url, platform::UTType type,
                                                       platform::UUID id) {
  std::shared_ptr<platform::UNNotificationAttachment> attachment;
  try {
    attachment = co_await self->downloader_(std::move(url), std::move(type));
  } catch (...) {
    // Whatever went wrong, the notification goes out without artwork.
    attachment = nullptr;
  }
  self->finish(id, std::move(attachment));
}

void NotificationService::finish(std::optional<platform::UUID> id,
                                 std::shared_ptr<platform::UNNotificationAttachment> attachment) {
  std::optional<Delivery> taken = delivery.withLock([&](std::optional<Delivery>& slot) {
    if (!slot || (id && slot->id != *id)) return std::optional<Delivery>();
    return std::exchange(slot, std::nullopt);
  });
  if (!taken) {
    // A late artwork is shown by nobody; its file would stay in the store for good.
    if (attachment) platform::discardAttachmentFile(attachment->url().path());
    return;
  }
  if (attachment) taken->content->setAttachments({std::move(attachment)});
  taken->complete(std::move(taken->content));
}

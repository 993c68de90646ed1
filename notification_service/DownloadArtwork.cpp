/*
 * Downloads a notification's artwork over HTTPS and turns it into an attachment backed by a file
 * in the attachment store. The NotificationService method supplies the session configuration and
 * awaits the free coroutine, which opens the stream, has the response head checked, copies the
 * body into a file, commits it and builds the attachment from its URL. Failures reach the awaiting
 * caller as exceptions. A scope guard ends the session however the coroutine finishes.
 */
#include "notification_service/DownloadArtwork.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "notification_service/NotificationService.h"
#include "platform/foundation/Error.h"
#include "platform/notifications/AttachmentStore.h"
#include "platform/notifications/UUID.h"
#include "platform/url_session/URLError.h"

namespace artwork {
namespace {

using platform::throwURLError;
using platform::URLError;

// Limits silence, not duration: a body sending one byte every 7 s stays within it and is ended by
// the 12 s resource limit instead.
constexpr std::chrono::seconds kRequestTimeout{8};
constexpr std::chrono::seconds kResourceTimeout{12};
constexpr std::int64_t kMaximumArtworkBytes = 5 * 1024 * 1024;
// Compared for equality, so other 2xx statuses fail too, such as 206, whose body is only a part.
constexpr long kAcceptedStatus = 200;
constexpr std::string_view kAcceptedScheme = "https";
constexpr std::string_view kAttachmentIdentifier = "tavro.artwork";
// What one read of the body hands over at most: the memory a download holds.
constexpr std::size_t kChunkBytes = 64 * 1024;

// Ends the session on every way out of the download, the error paths included.
class SessionInvalidation final {
 public:
  explicit SessionInvalidation(std::shared_ptr<platform::URLSession> session)
      : session_(std::move(session)) {}
  // A copy would invalidate the shared session when it died, while the download might still be
  // reading.
  SessionInvalidation(const SessionInvalidation&) = delete;
  SessionInvalidation& operator=(const SessionInvalidation&) = delete;
  ~SessionInvalidation() { session_->invalidateAndCancel(); }

 private:
  std::shared_ptr<platform::URLSession> session_;
};

bool isAcceptedType(const platform::UTType& type) {
  return type == platform::UTType::jpeg() || type == platform::UTType::png() ||
         type == platform::UTType::gif();
}

}  // namespace

std::string checkedArtworkExtension(const platform::HTTPURLResponse& response,
                                    const platform::UTType& expectedType) {
  // Every response of this session is an HTTP response.
  if (response.statusCode != kAcceptedStatus) throwURLError(URLError::cannotDecodeContentData);
  if (!response.url) throwURLError(URLError::cannotDecodeContentData);
  const auto finalURL = platform::URL::fromString(*response.url);
  if (!finalURL) throwURLError(URLError::cannotDecodeContentData);
  const auto scheme = finalURL->scheme();
  if (!scheme || *scheme != kAcceptedScheme) throwURLError(URLError::cannotDecodeContentData);
  // 5242880 advertised bytes pass and 5242881 fail. A response that advertises no length passes
  // here and is held to the limit by the read loop.
  if (response.expectedContentLength > kMaximumArtworkBytes)
    throwURLError(URLError::cannotDecodeContentData);
  if (!response.mimeType) throwURLError(URLError::cannotDecodeContentData);
  const auto type =
      platform::UTType::typeWithMIMEType(*response.mimeType, platform::UTType::data());
  if (!type) throwURLError(URLError::cannotDecodeContentData);
  if (!(*type == expectedType)) throwURLError(URLError::cannotDecodeContentData);
  // Agreement with the announced type is not enough: WebP announced and served as WebP passes the
  // comparison above and is refused here.
  if (!isAcceptedType(*type)) throwURLError(URLError::cannotDecodeContentData);
  auto extension = type->preferredFilenameExtension();
  if (!extension) throwURLError(URLError::cannotDecodeContentData);
  return std::move(*extension);
}

platform::URLSessionConfiguration artworkSessionConfiguration() {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.timeoutIntervalForRequest = kRequestTimeout;
  configuration.timeoutIntervalForResource = kResourceTimeout;
  configuration.httpShouldSetCookies = false;
  return configuration;
}

// The parameters are taken by value so that they live in the coroutine frame across each
// suspension.
asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>> downloadArtwork(
    platform::URLSessionConfiguration configuration, platform::URL from,
    platform::UTType expectedType) {
  auto session = platform::URLSession::sessionWithConfiguration(std::move(configuration));
  SessionInvalidation invalidation(session);

  auto exchange = co_await session->bytes(from.absoluteString());
  // Checked before the file is created, so a refused head leaves nothing to remove.
  const std::string extension = checkedArtworkExtension(exchange.first, expectedType);

  // The body goes into its file as it arrives, through one transfer-sized buffer,
  // and the byte limit is counted as it is written: the first byte beyond the
  // maximum ends the download, and none of it is kept.
  const std::string name = platform::UUID().uuidString() + "." + extension;
  std::unique_ptr<platform::AttachmentFileWriter> file =
      platform::orThrow(platform::AttachmentFileWriter::create(name));
  constexpr auto kMaximum = static_cast<std::uintmax_t>(kMaximumArtworkBytes);
  std::string chunk;
  chunk.reserve(kChunkBytes);
  for (;;) {
    // At the limit the room would be 0, and a read of 0 bytes looks like the end of the body, so
    // hasMore() tells a body of exactly the maximum from a longer one.
    if (file->bytesWritten() == kMaximum) {
      if (co_await exchange.second.hasMore()) throwURLError(URLError::dataLengthExceedsMaximum);
      break;
    }
    chunk.clear();
    // With 5240000 bytes written, the room is 2880 rather than 65536. It is at least 1 here, so a
    // result of 0 below means the body has ended.
    const auto room = static_cast<std::size_t>(
        std::min<std::uintmax_t>(kChunkBytes, kMaximum - file->bytesWritten()));
    if (co_await exchange.second.read(chunk, room) == 0) break;
    platform::orThrow(file->write(chunk));
  }
  const std::filesystem::path committed = platform::orThrow(file->commit());
  const platform::URL fileURL = platform::URL::fileURLWithPath(committed);
  auto attachment = platform::UNNotificationAttachment::attachmentWithIdentifier(
      std::string(kAttachmentIdentifier), fileURL, {});
  // The file is already committed, so it must be discarded explicitly. An empty body gets this
  // far: the first read returns 0 and an empty file is committed.
  if (!attachment) {
    platform::discardAttachmentFile(committed);
    throw platform::ErrorException(attachment.error());
  }
  co_return std::move(*attachment);
}

}  // namespace artwork

asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>>
NotificationService::downloadArtwork(platform::URL from, platform::UTType expectedType) {
  // The namespace is required: inside this member, the bare name would find the member itself.
  co_return co_await artwork::downloadArtwork(artwork::artworkSessionConfiguration(),
                                              std::move(from), std::move(expectedType));
}

#include "notification_service/DownloadArtwork.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "notification_service/NotificationService.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileSystem.h"
#include "platform/notifications/UUID.h"
#include "platform/url_session/URLError.h"

namespace artwork {
namespace {

using platform::URLError;

constexpr std::chrono::seconds kRequestTimeout{8};
constexpr std::chrono::seconds kResourceTimeout{12};
constexpr std::int64_t kMaximumArtworkBytes = 5 * 1024 * 1024;
constexpr long kAcceptedStatus = 200;
constexpr std::string_view kAcceptedScheme = "https";
constexpr std::string_view kAttachmentIdentifier = "tavro.artwork";

[[noreturn]] void fail(URLError::Code code) {
  throw platform::ErrorException(URLError::error(code));
}

// Ends the session on every way out of the download, the error paths included.
class SessionInvalidation final {
 public:
  explicit SessionInvalidation(std::shared_ptr<platform::URLSession> session)
      : session_(std::move(session)) {}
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

// The checks of the response head, in their order; the preferred filename
// extension of the response's type when all of them pass.
std::string checkedExtension(const platform::HTTPURLResponse& response,
                             const platform::UTType& expectedType) {
  // Every response of this session is an HTTP response.
  if (response.statusCode != kAcceptedStatus) fail(URLError::cannotDecodeContentData);
  if (!response.url) fail(URLError::cannotDecodeContentData);
  const auto finalURL = platform::URL::fromString(*response.url);
  if (!finalURL) fail(URLError::cannotDecodeContentData);
  const auto scheme = finalURL->scheme();
  if (!scheme || *scheme != kAcceptedScheme) fail(URLError::cannotDecodeContentData);
  if (response.expectedContentLength > kMaximumArtworkBytes)
    fail(URLError::cannotDecodeContentData);
  if (!response.mimeType) fail(URLError::cannotDecodeContentData);
  const auto type =
      platform::UTType::typeWithMIMEType(*response.mimeType, platform::UTType::data());
  if (!type) fail(URLError::cannotDecodeContentData);
  if (!(*type == expectedType)) fail(URLError::cannotDecodeContentData);
  if (!isAcceptedType(*type)) fail(URLError::cannotDecodeContentData);
  auto extension = type->preferredFilenameExtension();
  if (!extension) fail(URLError::cannotDecodeContentData);
  return std::move(*extension);
}

}  // namespace

platform::URLSessionConfiguration artworkSessionConfiguration() {
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.timeoutIntervalForRequest = kRequestTimeout;
  configuration.timeoutIntervalForResource = kResourceTimeout;
  configuration.httpShouldSetCookies = false;
  return configuration;
}

asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>> downloadArtwork(
    platform::URLSessionConfiguration configuration, platform::URL from,
    platform::UTType expectedType) {
  auto session = platform::URLSession::sessionWithConfiguration(std::move(configuration));
  SessionInvalidation invalidation(session);

  auto exchange = co_await session->bytes(from.absoluteString());
  const std::string extension = checkedExtension(exchange.first, expectedType);

  std::string buffer;
  if (exchange.first.expectedContentLength > 0) {
    buffer.reserve(static_cast<std::size_t>(exchange.first.expectedContentLength));
  }
  // Before each byte is kept, the buffer must have room for it: the first byte
  // beyond the maximum ends the download, and none of it is held.
  constexpr auto kMaximum = static_cast<std::size_t>(kMaximumArtworkBytes);
  for (;;) {
    if (buffer.size() == kMaximum) {
      if (co_await exchange.second.hasMore()) fail(URLError::dataLengthExceedsMaximum);
      break;
    }
    if (co_await exchange.second.read(buffer, kMaximum - buffer.size()) == 0) break;
  }

  platform::FileSystem& files = platform::FileSystem::real();
  const platform::URL fileURL = platform::URL::fileURLWithPath(files.temporaryDirectory())
                                    .appendingPathComponent(platform::UUID().uuidString())
                                    .appendingPathExtension(extension);
  if (auto written = files.writeFileAtomically(fileURL.path(), buffer); !written) {
    // The write can fail after the rename (the folder's sync), which leaves the
    // file in place; no artwork file may outlive a failure.
    static_cast<void>(files.removeItem(fileURL.path()));
    throw platform::ErrorException(written.error());
  }
  auto attachment = platform::UNNotificationAttachment::attachmentWithIdentifier(
      std::string(kAttachmentIdentifier), fileURL, {});
  if (!attachment) {
    static_cast<void>(files.removeItem(fileURL.path()));
    throw platform::ErrorException(attachment.error());
  }
  co_return std::move(*attachment);
}

}  // namespace artwork

asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>>
NotificationService::downloadArtwork(platform::URL from, platform::UTType expectedType) {
  co_return co_await artwork::downloadArtwork(artwork::artworkSessionConfiguration(),
                                              std::move(from), std::move(expectedType));
}

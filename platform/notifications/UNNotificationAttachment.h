#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/types/UTType.h"
#include "platform/url/URL.h"

namespace platform {

// Errors of attachment creation, in the notification framework's domain.
inline constexpr std::string_view kUNErrorDomain = "UNErrorDomain";
enum class UNErrorCode : long {
  attachmentInvalidURL = 100,
  attachmentUnrecognizedType = 101,
  attachmentInvalidFileSize = 102,
};

struct UNNotificationAttachmentOptions {
  // Overrides the type that the file's extension gives.
  std::optional<UTType> typeHint;
};

// A file shown with a notification. Immutable once made.
class UNNotificationAttachment final {
 public:
  // Makes an attachment for the file at `fileURL`, refusing what cannot be shown
  // (UNErrorDomain, see docs/errors.md):
  //   attachmentInvalidURL       not a file URL, no such file, or not a regular file
  //   attachmentInvalidFileSize  an empty file
  //   attachmentUnrecognizedType the extension (or the type hint) names no
  //                              registered image, audio or video type
  // The file is left where it is; the host takes it over when the notification is delivered.
  static Result<std::shared_ptr<UNNotificationAttachment>> attachmentWithIdentifier(
      std::string identifier, URL fileURL, UNNotificationAttachmentOptions options = {});

  const std::string& identifier() const { return identifier_; }
  const URL& url() const { return url_; }
  const UTType& type() const { return type_; }

 private:
  UNNotificationAttachment(std::string identifier, URL url, UTType type)
      : identifier_(std::move(identifier)), url_(std::move(url)), type_(std::move(type)) {}
  std::string identifier_;
  URL url_;
  UTType type_;
};

}  // namespace platform

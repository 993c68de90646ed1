/*
 * Turns a file URL into an attachment, or into an Error that names the first check that failed.
 * The checks run in a fixed order: URL scheme, stat, regular file, size, then type. The private
 * constructor is reached only when all have passed. The file's content is not read, so the type
 * rests on the hint or the extension alone.
 */
#include "platform/notifications/UNNotificationAttachment.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

Error attachmentError(UNErrorCode code, std::string description) {
  return Error{std::string(kUNErrorDomain), static_cast<long>(code), std::move(description)};
}

// The kinds of file a notification can show.
bool isShowable(const UTType& type) {
  return type.conformsTo(UTType::image()) || type.conformsTo(UTType::audiovisualContent());
}

}  // namespace

Result<std::shared_ptr<UNNotificationAttachment>>
UNNotificationAttachment::attachmentWithIdentifier(std::string identifier, URL fileURL,
                                                   UNNotificationAttachmentOptions options) {
  if (!fileURL.isFileURL()) {
    return fail(attachmentError(UNErrorCode::attachmentInvalidURL,
                                "not a file URL: " + fileURL.absoluteString()));
  }
  const std::string path = fileURL.path();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(
        attachmentError(UNErrorCode::attachmentInvalidURL, path + ": " + std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(attachmentError(UNErrorCode::attachmentInvalidURL, path + ": not a regular file"));
  }
  if (info.st_size == 0) {
    return fail(attachmentError(UNErrorCode::attachmentInvalidFileSize, path + ": empty file"));
  }
  // A hint wins outright: the extension is then not looked at, and an unshowable hint is refused
  // rather than replaced.
  std::optional<UTType> type = options.typeHint;
  if (!type) {
    const std::string extension = std::filesystem::path(path).extension().string();
    // extension() keeps its dot, so ".png" is looked up as "png". Without an extension type stays
    // empty and is refused below.
    if (!extension.empty()) type = UTType::typeWithFilenameExtension(extension.substr(1));
  }
  if (!type || !isShowable(*type)) {
    return fail(attachmentError(UNErrorCode::attachmentUnrecognizedType,
                                path + ": not an image, audio or video type"));
  }
  return std::shared_ptr<UNNotificationAttachment>(
      new UNNotificationAttachment(std::move(identifier), std::move(fileURL), std::move(*type)));
}

}  // namespace platform

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/notifications/UNNotificationAttachment.h"

namespace platform {

// What a notification shows. This class has no setters; UNMutableNotificationContent
// below is the form that may be changed. Not synchronised: one party at a time.
class UNNotificationContent {
 public:
  UNNotificationContent() = default;
  UNNotificationContent(const UNNotificationContent&) = default;
  UNNotificationContent& operator=(const UNNotificationContent&) = default;
  virtual ~UNNotificationContent() = default;

  const std::string& title() const { return title_; }
  const std::string& subtitle() const { return subtitle_; }
  const std::string& body() const { return body_; }
  // The sound's name; absent for a silent notification.
  const std::optional<std::string>& sound() const { return sound_; }
  const std::optional<long>& badge() const { return badge_; }
  const std::string& threadIdentifier() const { return threadIdentifier_; }
  const std::string& categoryIdentifier() const { return categoryIdentifier_; }
  // The custom payload as the sender wrote it: always a JSON object.
  const nlohmann::json& userInfo() const { return userInfo_; }
  const std::vector<std::shared_ptr<UNNotificationAttachment>>& attachments() const {
    return attachments_;
  }

  // A copy that can be changed without touching this one; normally a
  // UNMutableNotificationContent, and callers check that it is.
  virtual std::shared_ptr<UNNotificationContent> mutableCopy() const;

 protected:
  std::string title_;
  std::string subtitle_;
  std::string body_;
  std::optional<std::string> sound_;
  std::optional<long> badge_;
  std::string threadIdentifier_;
  std::string categoryIdentifier_;
  nlohmann::json userInfo_ = nlohmann::json::object();
  std::vector<std::shared_ptr<UNNotificationAttachment>> attachments_;
};

class UNMutableNotificationContent final : public UNNotificationContent {
 public:
  UNMutableNotificationContent() = default;
  explicit UNMutableNotificationContent(const UNNotificationContent& content)
      : UNNotificationContent(content) {}

  void setTitle(std::string title) { title_ = std::move(title); }
  void setSubtitle(std::string subtitle) { subtitle_ = std::move(subtitle); }
  void setBody(std::string body) { body_ = std::move(body); }
  void setSound(std::optional<std::string> sound) { sound_ = std::move(sound); }
  void setBadge(std::optional<long> badge) { badge_ = badge; }
  void setThreadIdentifier(std::string id) { threadIdentifier_ = std::move(id); }
  void setCategoryIdentifier(std::string id) { categoryIdentifier_ = std::move(id); }
  // Replaces the whole map. A value that is not a JSON object is stored as an empty
  // object, since user info is a map by definition.
  void setUserInfo(nlohmann::json userInfo);
  // Replaces the whole list.
  void setAttachments(std::vector<std::shared_ptr<UNNotificationAttachment>> attachments) {
    attachments_ = std::move(attachments);
  }

  // A snapshot that can no longer be changed through the returned object.
  std::shared_ptr<UNNotificationContent> copy() const {
    return std::make_shared<UNNotificationContent>(*this);
  }
};

class UNNotificationRequest final {
 public:
  UNNotificationRequest(std::string identifier, std::shared_ptr<UNNotificationContent> content)
      : identifier_(std::move(identifier)), content_(std::move(content)) {}

  const std::string& identifier() const { return identifier_; }
  const std::shared_ptr<UNNotificationContent>& content() const { return content_; }

 private:
  std::string identifier_;
  std::shared_ptr<UNNotificationContent> content_;
};

// Shows exactly the content it is given. Callable from any thread, at most once
// per request.
using UNNotificationContentHandler = std::function<void(std::shared_ptr<UNNotificationContent>)>;

}  // namespace platform

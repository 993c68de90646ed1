#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// A notification as the host delivered it: what its record on standard output says.
struct DeliveredNotification {
  struct Attachment {
    std::string identifier;
    std::filesystem::path file;  // where the store keeps it
    std::string type;            // a type identifier ("public.png")
  };
  std::string identifier;
  std::string title;
  std::string subtitle;
  std::string body;
  std::optional<std::string> sound;
  std::string threadIdentifier;
  std::string categoryIdentifier;
  std::vector<Attachment> attachments;
};

// The host's delivery record (one JSON line, see docs/notifications.md) read back.
// Fields that are missing or of another kind read as empty.
DeliveredNotification deliveredNotificationFromRecord(const nlohmann::ordered_json& record);

// What shows a delivered notification to the user, after the host has written its
// record. present() returns at once and never fails: a notification that cannot
// be shown is still delivered.
class NotificationPresenter {
 public:
  NotificationPresenter() = default;
  NotificationPresenter(const NotificationPresenter&) = delete;
  NotificationPresenter& operator=(const NotificationPresenter&) = delete;
  virtual ~NotificationPresenter() = default;

  virtual void present(DeliveredNotification notification) = 0;

  // For an extension's executable: the system's presenter for the application that
  // contains the running extension's bundle (defined by the system's
  // implementation). When there is none, the first notification says so with one
  // line on standard error. Never null.
  static std::unique_ptr<NotificationPresenter> forMainBundle();
};

}  // namespace platform

/*
 * Makes mutable copies of content and keeps user info a JSON object; the copying needs the derived
 * class, which the header defines after the base.
 */
#include "platform/notifications/UNNotificationContent.h"

namespace platform {

std::shared_ptr<UNNotificationContent> UNNotificationContent::mutableCopy() const {
  return std::make_shared<UNMutableNotificationContent>(*this);
}

void UNMutableNotificationContent::setUserInfo(nlohmann::json userInfo) {
  userInfo_ = userInfo.is_object() ? std::move(userInfo) : nlohmann::json::object();
}

}  // namespace platform

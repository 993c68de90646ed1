#pragma once

#include <memory>

#include "platform/notifications/UNNotificationContent.h"

namespace platform {

// The principal class of a notification service extension. The host owns each
// object through a shared_ptr (so that work the object starts may keep it alive),
// calls didReceive for every request on a thread of its choosing, and calls
// serviceExtensionTimeWillExpire on the same object when a request's time budget
// runs out before its handler was called.
class UNNotificationServiceExtension
    : public std::enable_shared_from_this<UNNotificationServiceExtension> {
 public:
  UNNotificationServiceExtension() = default;
  UNNotificationServiceExtension(const UNNotificationServiceExtension&) = delete;
  UNNotificationServiceExtension& operator=(const UNNotificationServiceExtension&) = delete;
  virtual ~UNNotificationServiceExtension() = default;

  virtual void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                          UNNotificationContentHandler contentHandler) = 0;
  virtual void serviceExtensionTimeWillExpire() = 0;
};

}  // namespace platform

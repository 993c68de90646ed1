// An extension executable for the host's tests: the principal classes below each
// behave in one way the host has to cope with.
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/notifications/ExtensionHost.h"

namespace {

using platform::UNMutableNotificationContent;
using platform::UNNotificationContentHandler;
using platform::UNNotificationRequest;

// Delivers every request at once, marked, so that the test sees the extension's content.
class Echo final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    auto copy =
        std::dynamic_pointer_cast<UNMutableNotificationContent>(request->content()->mutableCopy());
    copy->setTitle("echo:" + copy->title());
    handler(copy);
  }
  void serviceExtensionTimeWillExpire() override {}
};

// Never calls a handler.
class Silent final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest>,
                  UNNotificationContentHandler) override {}
  void serviceExtensionTimeWillExpire() override {}
};

// Keeps the latest request and delivers it, marked, only when its time runs out.
class DeliverOnExpiry final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    std::lock_guard lock(mutex_);
    pending_ = {request, std::move(handler)};
  }
  void serviceExtensionTimeWillExpire() override {
    std::optional<Pending> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(pending_);
    }
    if (!taken) return;
    auto copy = std::dynamic_pointer_cast<UNMutableNotificationContent>(
        taken->request->content()->mutableCopy());
    copy->setTitle("expired:" + copy->title());
    taken->handler(copy);
  }

 private:
  struct Pending {
    std::shared_ptr<const UNNotificationRequest> request;
    UNNotificationContentHandler handler;
  };
  std::mutex mutex_;
  std::optional<Pending> pending_;
};

// Calls each handler twice.
class Twice final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    handler(request->content());
    handler(request->content());
  }
  void serviceExtensionTimeWillExpire() override {}
};

template <class T>
std::shared_ptr<platform::UNNotificationServiceExtension> make() {
  return std::make_shared<T>();
}

}  // namespace

int main(int argc, char** argv) {
  static const platform::ExtensionPrincipalClass kClasses[] = {
      {"Echo", make<Echo>},
      {"Silent", make<Silent>},
      {"DeliverOnExpiry", make<DeliverOnExpiry>},
      {"Twice", make<Twice>},
  };
  return platform::NSExtensionMain(argc, argv, kClasses);
}

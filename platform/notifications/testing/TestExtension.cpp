// An extension executable for the host's tests: the principal classes below each
// behave in one way the host has to cope with.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/WriteAll.h"
#include "platform/notifications/AttachmentStore.h"
#include "platform/notifications/ExtensionHost.h"
#include "platform/notifications/UUID.h"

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

// A PNG-named file of the extension's own, from its bundle's Resources (the test
// puts it there: the sandboxed extension reads its bundle, and writes only in the
// store), attached to `content`.
void attachOwnFile(UNMutableNotificationContent& content, const std::string& name) {
  const auto contents = platform::mainBundleContentsDirectory();
  if (!contents) return;
  auto attachment = platform::UNNotificationAttachment::attachmentWithIdentifier(
      "tavro.artwork", platform::URL::fileURLWithPath(*contents / "Resources" / name));
  if (attachment) content.setAttachments({*attachment});
}

// A PNG-named file written into the store, as a download writes its artwork,
// attached to `content`.
void attachStoreFile(UNMutableNotificationContent& content) {
  auto writer = platform::AttachmentFileWriter::create(platform::UUID().uuidString() + ".png");
  if (!writer || !(*writer)->write("\x89PNG artwork")) return;
  auto file = (*writer)->commit();
  if (!file) return;
  auto attachment = platform::UNNotificationAttachment::attachmentWithIdentifier(
      "tavro.artwork", platform::URL::fileURLWithPath(*file));
  if (attachment) content.setAttachments({*attachment});
}

std::shared_ptr<UNMutableNotificationContent> marked(const UNNotificationRequest& request,
                                                     const std::string& mark) {
  auto copy =
      std::dynamic_pointer_cast<UNMutableNotificationContent>(request.content()->mutableCopy());
  copy->setTitle(mark + copy->title());
  return copy;
}

// Keeps each request; at the expiry its handler is called from another thread,
// `delay` later (with an attachment when `attach`), the way a worker that took
// the delivery just before the expiry calls it a moment after (its artwork
// written into the store, as a download's).
template <int delayMs, bool attach>
class CallsLate final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    std::lock_guard lock(mutex_);
    request_ = std::move(request);
    handler_ = std::move(handler);
  }
  void serviceExtensionTimeWillExpire() override {
    std::lock_guard lock(mutex_);
    auto content = marked(*request_, "late:");
    if (attach) attachStoreFile(*content);
    // The thread keeps the object, as a download task does.
    std::thread([self = shared_from_this(), handler = std::move(handler_), content] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      handler(content);
    }).detach();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const UNNotificationRequest> request_;
  UNNotificationContentHandler handler_;
};

// At the expiry, calls the handler from another thread and lets go of it (and of
// the object) a moment later, as a worker ends after its last call: the host may
// be ending by then.
class LetsGoLate final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    std::lock_guard lock(mutex_);
    request_ = std::move(request);
    handler_ = std::move(handler);
  }
  void serviceExtensionTimeWillExpire() override {
    std::lock_guard lock(mutex_);
    std::thread([self = shared_from_this(), handler = std::move(handler_),
                 content = marked(*request_, "expired:")]() mutable {
      handler(content);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      handler = nullptr;
      self.reset();
    }).detach();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const UNNotificationRequest> request_;
  UNNotificationContentHandler handler_;
};

// Writes its artwork into the store slowly on a thread of its own, as a download
// does, 1 KiB every 20 ms as many times as the payload's "writes" says, and
// delivers it when complete.
class SlowArtwork final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    std::thread([self = shared_from_this(), request, handler = std::move(handler)] {
      auto writer = platform::AttachmentFileWriter::create(request->identifier() + ".png");
      if (!writer) return handler(request->content());
      const int writes = request->content()->userInfo().value("writes", 50);
      for (int i = 0; i < writes; ++i) {
        if (!(*writer)->write(std::string(1024, 'x'))) return handler(request->content());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      auto file = (*writer)->commit();
      if (!file) return handler(request->content());
      auto content = marked(*request, "art:");
      auto attachment = platform::UNNotificationAttachment::attachmentWithIdentifier(
          "tavro.artwork", platform::URL::fileURLWithPath(*file));
      if (attachment) content->setAttachments({*attachment});
      handler(content);
    }).detach();
  }
  void serviceExtensionTimeWillExpire() override {}
};

// Delivers at once, marked, and goes on working for long after, holding on to
// itself, as a download whose result nobody will show does.
class KeepsWorking final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    handler(marked(*request, "working:"));
    std::thread([self = shared_from_this()] {
      std::this_thread::sleep_for(std::chrono::seconds(30));
    }).detach();
  }
  void serviceExtensionTimeWillExpire() override {}
};

// Takes its time in didReceive, then delivers only at the expiry.
class SlowToReceive final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::lock_guard lock(mutex_);
    request_ = std::move(request);
    handler_ = std::move(handler);
  }
  void serviceExtensionTimeWillExpire() override {
    std::lock_guard lock(mutex_);
    if (handler_) std::exchange(handler_, nullptr)(marked(*request_, "expired:"));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const UNNotificationRequest> request_;
  UNNotificationContentHandler handler_;
};

// Delivers at once content that no JSON writer takes as it is: a title that is
// not UTF-8, and an attachment whose file name is not UTF-8 either.
class NotUTF8 final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    auto content = marked(*request, "bad \xff\xfe title ");
    attachOwnFile(*content, "art-\xff.png");
    handler(content);
  }
  void serviceExtensionTimeWillExpire() override {}
};

template <class T>
std::shared_ptr<platform::UNNotificationServiceExtension> make() {
  return std::make_shared<T>();
}

// Stands in for the desktop where a test asks for it (TAVRO_TEST_PRESENTER set):
// shows nothing, and says on standard error, when the host ends it, the titles it
// was given.
class ReportingPresenter final : public platform::NotificationPresenter {
 public:
  void present(platform::DeliveredNotification notification) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(std::move(notification.title));
  }
  ~ReportingPresenter() override {
    std::string line = "presenter ended, given:";
    for (const auto& title : titles_) line += " " + title;
    static_cast<void>(platform::writeAll(STDERR_FILENO, line + "\n"));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> titles_;
};

}  // namespace

int main(int argc, char** argv) {
  static const platform::ExtensionPrincipalClass kClasses[] = {
      {"Echo", make<Echo>},
      {"Silent", make<Silent>},
      {"DeliverOnExpiry", make<DeliverOnExpiry>},
      {"Twice", make<Twice>},
      {"CallsLateWithinTheGrace", make<CallsLate<400, false>>},
      {"CallsLateBeyondTheGrace", make<CallsLate<1600, true>>},
      {"SlowToReceive", make<SlowToReceive>},
      {"NotUTF8", make<NotUTF8>},
      {"LetsGoLate", make<LetsGoLate>},
      {"SlowArtwork", make<SlowArtwork>},
      {"KeepsWorking", make<KeepsWorking>},
  };
  std::unique_ptr<platform::NotificationPresenter> presenter;
  if (std::getenv("TAVRO_TEST_PRESENTER") != nullptr)
    presenter = std::make_unique<ReportingPresenter>();
  // Named as the product's extension is, so that its lines read the same.
  return platform::NSExtensionMain(argc, argv, "TavroNotificationService", kClasses,
                                   std::move(presenter));
}

#include <memory>
#include <string_view>

#include "notification_service/NotificationService.h"
#include "platform/notifications/ExtensionHost.h"
#include "platform/notifications/NotificationPresenter.h"

namespace {

// The name the extension's Info.plist gives as NSExtensionPrincipalClass.
constexpr std::string_view kPrincipalClassName = "NotificationService";
// What the extension's lines on standard error begin with.
constexpr std::string_view kProgramName = "TavroNotificationService";

}  // namespace

int main(int argc, char** argv) {
  static const platform::ExtensionPrincipalClass kClasses[] = {
      {kPrincipalClassName, [] { return std::make_shared<NotificationService>(); }},
  };
  // Shown for the application that holds the extension, as its Info.plist names it.
  return platform::NSExtensionMain(argc, argv, kProgramName, kClasses,
                                   platform::NotificationPresenter::forMainBundle());
}

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/notifications/NotificationPresenter.h"
#include "platform/notifications/UNNotificationServiceExtension.h"

namespace platform {

// A class the host can make when an extension's Info.plist names it as principal class.
struct ExtensionPrincipalClass {
  std::string_view name;
  std::function<std::shared_ptr<UNNotificationServiceExtension>()> make;
};

// The time the platform gives an extension for each request, from the moment
// didReceive has been called.
inline constexpr std::chrono::milliseconds kServiceExtensionTimeBudget{30'000};
// After serviceExtensionTimeWillExpire, the time a content handler already on its
// way has to arrive before the request's original content is shown instead.
inline constexpr std::chrono::milliseconds kServiceExtensionExpiryGrace{1'000};

// The extension's entry point. Reads NSExtension/NSExtensionPrincipalClass from
// the Info.plist of the bundle that holds the executable and serves notification
// requests from standard input until it ends, each request with a new object of
// the class of that name from `classes` (see docs/notifications.md for the line
// formats and the one flag, --time-budget-ms). Returns 0 once every request has
// been delivered (or ends the process with 0 when work the extension started does
// not end soon after); 1, with a line on standard error, when standard output is
// not open for writing, the Info.plist names no class among `classes` or no
// CFBundleIdentifier, or the arguments are wrong. Lines on standard error begin
// with `programName`. The attachment store is the bundle identifier's, opened before
// anything is served; one that cannot be opened (see openAttachmentStore) gives one
// line on standard error, and every notification goes without artwork. A failed
// write of a delivered line ends the process with 1 and a line on standard error;
// SIGTERM, SIGINT and SIGHUP end it as the signal does, after removing every
// attachment file not yet delivered (a line the reader has held up for a second is
// cut, and its files kept). Standard input and output are the host's; nothing else
// may use them. Each delivered notification is handed to `presenter`, when given,
// once its line is written; the host ends the presenter (what it still has queued
// gets the presenter's own bounded time) before it returns or ends the process
// with 0, also when it does not wait for the extension's work.
int NSExtensionMain(int argc, char** argv, std::string_view programName,
                    std::span<const ExtensionPrincipalClass> classes,
                    std::unique_ptr<NotificationPresenter> presenter = nullptr);

}  // namespace platform

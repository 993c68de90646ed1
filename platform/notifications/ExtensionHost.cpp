/*
 * Runs a notification service extension as a filter: JSON payloads come in on standard input, one
 * per line, and finished notifications go out on standard output, one JSON line each.
 * NSExtensionMain settles the budget and the principal class, then Host gives each request an
 * object of that class and arms a timer for it. The reading thread calls didReceive, a second
 * thread handles budgets that run out, and an extension may answer from a thread of its own.
 * Whoever sets a request's delivered flag first delivers it. Deliveries counts the open requests,
 * and serving ends once that count is back at zero.
 */
#include "platform/notifications/ExtensionHost.h"

#include <plist/plist.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/notifications/AttachmentStore.h"
#include "platform/notifications/UUID.h"

namespace platform {

namespace {

constexpr std::string_view kProgramName = "TavroNotificationService";
constexpr std::string_view kTimeBudgetFlag = "--time-budget-ms";
constexpr std::string_view kInfoPlistName = "Info.plist";
constexpr std::string_view kExtensionKey = "NSExtension";
constexpr std::string_view kPrincipalClassKey = "NSExtensionPrincipalClass";

// The payload's platform section and its keys, as a push sender writes them.
constexpr std::string_view kApsKey = "aps";
constexpr std::string_view kAlertKey = "alert";
constexpr std::string_view kAlertTitleKey = "title";
constexpr std::string_view kAlertSubtitleKey = "subtitle";
constexpr std::string_view kAlertBodyKey = "body";
constexpr std::string_view kSoundKey = "sound";
constexpr std::string_view kSoundNameKey = "name";
constexpr std::string_view kBadgeKey = "badge";
constexpr std::string_view kThreadIdKey = "thread-id";
constexpr std::string_view kCategoryKey = "category";

// The name is a string_view, which promises no terminating zero, so it is printed with an explicit
// length.
void complain(const std::string& message) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgramName.size()), kProgramName.data(),
               message.c_str());
}

// An unreadable file, a broken property list, a missing key and a value of the wrong type all give
// nullopt; the caller reports them with one message.
std::optional<std::string> principalClassName(const std::filesystem::path& infoPlist) {
  auto bytes = FileSystem::real().readFile(infoPlist);
  if (!bytes) return std::nullopt;
  PlistPtr root = parsePropertyList(*bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  // The nodes found here and below still belong to the dictionary they came from: they are not
  // freed, and are good only while `root` lives.
  plist_t extension = plist_dict_get_item(root.get(), std::string(kExtensionKey).c_str());
  if (extension == nullptr || plist_get_node_type(extension) != PLIST_DICT) return std::nullopt;
  plist_t principal = plist_dict_get_item(extension, std::string(kPrincipalClassKey).c_str());
  if (principal == nullptr || plist_get_node_type(principal) != PLIST_STRING) return std::nullopt;
  return plistString(principal);
}

// A missing key and a value that is not a string look the same to the caller, which picks its own
// fallback.
std::optional<std::string> stringAt(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The content the platform would make of a payload: texts from its "aps" section,
// the whole payload as user info. Values of the wrong kind are ignored.
std::shared_ptr<UNNotificationContent> contentFromPayload(const nlohmann::json& payload) {
  UNMutableNotificationContent content;
  content.setUserInfo(payload);
  const auto aps = payload.find(kApsKey);
  if (aps == payload.end() || !aps->is_object()) return content.copy();

  if (const auto alert = aps->find(kAlertKey); alert != aps->end()) {
    if (alert->is_string()) {
      content.setBody(alert->get<std::string>());
    } else if (alert->is_object()) {
      content.setTitle(stringAt(*alert, kAlertTitleKey).value_or(""));
      content.setSubtitle(stringAt(*alert, kAlertSubtitleKey).value_or(""));
      content.setBody(stringAt(*alert, kAlertBodyKey).value_or(""));
    }
  }
  if (const auto sound = aps->find(kSoundKey); sound != aps->end()) {
    if (sound->is_string()) {
      content.setSound(sound->get<std::string>());
    } else if (sound->is_object()) {
      content.setSound(stringAt(*sound, kSoundNameKey));
    }
  }
  // Only JSON integers count: 3.0 or true leaves the badge unset. The parser stores non-negative
  // integers as unsigned, so those are checked against the range of long before the cast; one too
  // large is ignored instead of wrapping to a negative badge.
  if (const auto badge = aps->find(kBadgeKey); badge != aps->end() && badge->is_number_integer()) {
    if (badge->is_number_unsigned()) {
      const auto value = badge->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
        content.setBadge(static_cast<long>(value));
      }
    } else {
      content.setBadge(badge->get<long>());
    }
  }
  content.setThreadIdentifier(stringAt(*aps, kThreadIdKey).value_or(""));
  content.setCategoryIdentifier(stringAt(*aps, kCategoryKey).value_or(""));
  return content.copy();
}

// Building the line also takes over the attachments' files, so this is done once per delivery. The
// ordered JSON type writes the keys in the order they are set here.
nlohmann::ordered_json deliveredLine(const std::string& identifier,
                                     const UNNotificationContent& content) {
  nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
  for (const auto& attachment : content.attachments()) {
    if (!attachment) continue;
    // An attachment the store cannot take is not shown (its file is gone).
    auto file = takeOwnership(*attachment);
    if (!file) continue;
    attachments.push_back({{"identifier", attachment->identifier()},
                           {"file", file->string()},
                           {"type", attachment->type().identifier()}});
  }
  nlohmann::ordered_json line;
  line["identifier"] = identifier;
  line["title"] = content.title();
  line["subtitle"] = content.subtitle();
  line["body"] = content.body();
  // An unset sound or badge is written as null, so the key is present in each line.
  line["sound"] = content.sound() ? nlohmann::ordered_json(*content.sound()) : nullptr;
  line["badge"] = content.badge() ? nlohmann::ordered_json(*content.badge()) : nullptr;
  line["threadIdentifier"] = content.threadIdentifier();
  line["categoryIdentifier"] = content.categoryIdentifier();
  line["userInfo"] = content.userInfo();
  line["attachments"] = std::move(attachments);
  return line;
}

// What the content handlers of all requests share; they may outlive the Host when
// an extension calls one late, so it is owned by them too.
class Deliveries final {
 public:
  explicit Deliveries(NotificationPresenter* presenter) : presenter_(presenter) {}

  // Must come before the request reaches the extension: an answer from inside didReceive would
  // otherwise take the count below zero.
  void expect() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }

  void deliver(const std::string& identifier, const UNNotificationContent& content) {
    // Built before the lock is taken, so that work on one notification's files does not hold up
    // the delivery of another. The lock then keeps whole lines from mixing on standard output.
    const auto line = deliveredLine(identifier, content);
    const std::string text = line.dump() + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // Shown on the desktop after the record is out; present() does not wait.
    if (presenter_ != nullptr) presenter_->present(deliveredNotificationFromRecord(line));
    // Counted down last, so that a waiter woken at zero finds the line flushed and the presenter
    // called. Zero can also be reached between two input lines; that does no harm, as the wait
    // starts only after the input has ended.
    if (--outstanding_ == 0) allDelivered_.notify_all();
  }

  // Returns at once when nothing is outstanding, as after empty input.
  void waitUntilAllDelivered() {
    std::unique_lock lock(mutex_);
    allDelivered_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  // Not owned and may be null; it has to outlive the last delivery.
  NotificationPresenter* const presenter_;
  std::mutex mutex_;
  std::condition_variable allDelivered_;
  // Guarded by mutex_. Goes up once per request, and down once, because the request's delivered
  // flag lets only one delivery through.
  long outstanding_ = 0;
};

// One notification on its way through the extension. The timer's handler and the content handler
// share ownership of it, while Host keeps only a weak reference, so it goes away when both
// handlers are gone.
struct Request {
  Request(asio::io_context& timers, std::string id, std::shared_ptr<UNNotificationContent> content,
          std::shared_ptr<UNNotificationServiceExtension> object)
      : identifier(std::move(id)),
        original(std::move(content)),
        extension(std::move(object)),
        budget(timers) {}
  const std::string identifier;
  const std::shared_ptr<UNNotificationContent> original;
  // Each request has an object of its own, so that requests arriving together
  // never overwrite each other's pending delivery.
  const std::shared_ptr<UNNotificationServiceExtension> extension;
  // Claimed with exchange(true) by whoever delivers: the one that gets false back goes ahead, the
  // other stands down.
  std::atomic<bool> delivered{false};
  asio::steady_timer budget;  // touched on the timer thread only, after it is armed
};

class Host final {
 public:
  Host(const ExtensionPrincipalClass& principal, std::chrono::milliseconds budget,
       NotificationPresenter* presenter)
      : principal_(principal),
        budget_(budget),
        deliveries_(std::make_shared<Deliveries>(presenter)),
        timerThread_([this] { timers_.run(); }) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    // Budgets still running belong to requests already delivered: end them on the
    // timer thread, so that the thread runs out of work and returns.
    asio::post(timers_, [this] {
      // This runs on the timer thread, where the timers may be touched. A cancelled wait ends with
      // an error, which its handler ignores, so nothing is delivered twice.
      std::lock_guard lock(requestsMutex_);
      for (const auto& weak : requests_) {
        if (auto request = weak.lock()) request->budget.cancel();
      }
    });
    // Without the guard, run() returns as soon as the posted cancel and the cancelled waits are
    // handled. Were the budgets left running, the join could last as long as the longest of them,
    // 30 seconds by default.
    work_.reset();
    timerThread_.join();
  }

  void serve(std::istream& input) {
    std::string line;
    for (long number = 1; std::getline(input, line); ++number) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // With exceptions turned off, a syntax error gives a discarded value, and one bad line does
      // not stop the ones after it.
      nlohmann::json payload = nlohmann::json::parse(line, nullptr, false);
      if (payload.is_discarded() || !payload.is_object()) {
        complain("line " + std::to_string(number) +
                 ": not a notification request (a JSON object): " +
                 (line.size() > 80 ? line.substr(0, 80) + "..." : line));
        continue;
      }
      receive(contentFromPayload(payload));
    }
    // The end of input does not mean the end of the work: extensions may still be busy, and the
    // timer thread must stay up to end their budgets.
    deliveries_->waitUntilAllDelivered();
  }

 private:
  // Runs on the reading thread, and the next line is not read before didReceive returns. The order
  // matters: the request is listed and counted, then its timer armed, and only then is it handed
  // over.
  void receive(std::shared_ptr<UNNotificationContent> content) {
    auto request =
        std::make_shared<Request>(timers_, UUID().uuidString(), content, principal_.make());
    {
      std::lock_guard lock(requestsMutex_);
      // Drops requests that are gone, so the list does not grow with the length of the input.
      std::erase_if(requests_, [](const auto& weak) { return weak.expired(); });
      requests_.push_back(request);
    }
    deliveries_->expect();
    // The budget runs from the moment the request is handed over. Its end is
    // handled on the timer thread, never on the thread that calls didReceive.
    request->budget.expires_after(budget_);
    // Holding the request here keeps it and its extension object alive until the budget ends, even
    // if the extension drops its content handler. Capturing `this` is fine because the destructor
    // joins the timer thread.
    request->budget.async_wait([this, request](const std::error_code& error) {
      if (!error) timeRanOut(*request);
    });
    request->extension->didReceive(
        std::make_shared<UNNotificationRequest>(request->identifier, std::move(content)),
        [deliveries = deliveries_, request](std::shared_ptr<UNNotificationContent> delivered) {
          // exchange returns the earlier value, so true means that an earlier call or the end of
          // the budget has already delivered this request.
          if (request->delivered.exchange(true)) {
            complain("request " + request->identifier +
                     ": content handler called after the request was delivered; ignored");
            return;
          }
          // A null content from the extension stands for no change: the original is shown.
          deliveries->deliver(request->identifier, delivered ? *delivered : *request->original);
        });
  }

  // Runs on the timer thread. The extension gets a last chance to call its content handler from
  // within serviceExtensionTimeWillExpire; if it does, the flag is set on return and the original
  // is not delivered.
  void timeRanOut(Request& request) {
    // Only looked at, not claimed: setting the flag here would make the handler refuse the
    // extension's last answer.
    if (request.delivered.load()) return;
    request.extension->serviceExtensionTimeWillExpire();
    // Nothing came of the expiry (the extension lost or ignores the request): the
    // notification is shown as it arrived.
    if (!request.delivered.exchange(true))
      deliveries_->deliver(request.identifier, *request.original);
  }

  // Refers to an entry of the caller's class list, which has to outlive the Host.
  const ExtensionPrincipalClass& principal_;
  const std::chrono::milliseconds budget_;
  std::shared_ptr<Deliveries> deliveries_;
  std::mutex requestsMutex_;
  // Guarded by requestsMutex_, as the reading thread adds to it and the timer thread walks it at
  // the end.
  std::vector<std::weak_ptr<Request>> requests_;
  asio::io_context timers_;
  // Keeps run() from returning while no timer is armed, as before the first request.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(timers_);
  // Declared last, so that the thread starts only when the members it uses have been constructed.
  std::thread timerThread_;
};

// The whole text must be a number that is not negative: "5000" is five seconds, while "5000ms",
// "-1", an empty text and a number too large for long long give nullopt. Zero is accepted and lets
// the budget end at once.
std::optional<std::chrono::milliseconds> parseBudget(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

int NSExtensionMain(int argc, char** argv, std::span<const ExtensionPrincipalClass> classes,
                    NotificationPresenter* presenter) {
  std::chrono::milliseconds budget = kServiceExtensionTimeBudget;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::optional<std::chrono::milliseconds> parsed;
    // Takes the value along with the flag. A flag with no value after it leaves `parsed` empty, as
    // an unknown argument does, and ends in the usage line. When the flag is repeated, the last
    // value counts.
    if (argument == kTimeBudgetFlag && i + 1 < argc) parsed = parseBudget(argv[++i]);
    if (!parsed) {
      complain("usage: " + std::string(kProgramName) + " [" + std::string(kTimeBudgetFlag) +
               " MILLISECONDS] < requests");
      return 1;
    }
    budget = *parsed;
  }

  auto contents = mainBundleContentsDirectory();
  if (!contents) {
    complain("not inside an extension bundle: " + contents.error().description);
    return 1;
  }
  const std::filesystem::path infoPlist = *contents / kInfoPlistName;
  const auto name = principalClassName(infoPlist);
  if (!name) {
    complain(infoPlist.string() + " names no " + std::string(kExtensionKey) + "/" +
             std::string(kPrincipalClassKey));
    return 1;
  }
  const ExtensionPrincipalClass* principal = nullptr;
  for (const auto& candidate : classes) {
    // The search goes on after a match, so of two entries with the same name the later one is
    // used.
    if (candidate.name == *name) principal = &candidate;
  }
  if (principal == nullptr) {
    complain("unknown principal class " + *name);
    return 1;
  }

  Host host(*principal, budget, presenter);
  // Refused lines are reported but do not change the exit status.
  host.serve(std::cin);
  return 0;
}

}  // namespace platform

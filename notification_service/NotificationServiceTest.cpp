/*
 * Drives NotificationService through its public calls, with a substitute downloader in place of
 * the network, and checks what reaches the content handler, how often and on which thread. The
 * fixture prepares one artwork attachment; each test builds a request, passes it to didReceive
 * with a recording handler, and steers the end of the download through gates in DownloadLog or by
 * a null result. Downloads run on the shared worker pool, so a test that starts one waits for its
 * task to let go of the service before trusting a final count or letting captured locals go out of
 * scope.
 */
#include "notification_service/NotificationService.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/notifications/AttachmentStore.h"
#include "platform/notifications/UUID.h"
#include "tests/fixtures/TempDir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::UNMutableNotificationContent;
using platform::UNNotificationAttachment;
using platform::UNNotificationContent;
using platform::UNNotificationRequest;
using AttachmentPtr = std::shared_ptr<UNNotificationAttachment>;

// Every content handler call of a test, in order.
class HandlerCalls {
 public:
  // The returned function holds a bare pointer to this object, so a HandlerCalls has to outlive
  // the last handler call. It locks because the call may come from a pool thread while the test
  // reads the count.
  platform::UNNotificationContentHandler handler() {
    return [this](std::shared_ptr<UNNotificationContent> content) {
      std::lock_guard lock(mutex_);
      contents_.push_back(std::move(content));
      changed_.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return contents_.size();
  }
  // Gives up after 10 seconds and returns null, so a delivery that never comes fails the test
  // instead of hanging it. A call made before the wait is seen too, since the predicate is checked
  // first.
  std::shared_ptr<UNNotificationContent> waitForFirst() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return !contents_.empty(); });
    return contents_.empty() ? nullptr : contents_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<UNNotificationContent>> contents_;
};

// What the downloader was asked for, and gates that hold downloads until the test
// opens them: a download takes the gate whose place in `gatedURLs` its URL has
// (gate 0 when the list does not name it). Tasks start in no particular order, so
// gates go by URL, not by call.
struct DownloadLog {
  // The initializer of `opened` is written out for exactly this many gates, so the two change
  // together. `gatedURLs` may name no more URLs than this, since a place in that list is used
  // directly as an index.
  static constexpr std::size_t kGates = 4;
  std::mutex mutex;
  // Downloads read this under the mutex but tests fill it without locking, which is why it has to
  // be complete before didReceive can start a task.
  std::vector<std::string> gatedURLs;                      // set before the first request
  std::vector<std::pair<std::string, std::string>> calls;  // URL, type identifier
  std::promise<void> gates[kGates];
  // Declared after `gates` because its initializers use them, and members are built in declaration
  // order. The futures are shared, as more than one download may wait at a gate: each URL missing
  // from the list goes to gate 0.
  std::shared_future<void> opened[kGates] = {
      gates[0].get_future().share(), gates[1].get_future().share(), gates[2].get_future().share(),
      gates[3].get_future().share()};

  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  // The argument is a gate's index, meaning its URL's place in `gatedURLs`, not the order of
  // calls. A gate opens once; a second set_value on the same promise throws.
  void open(std::size_t call) { gates[call].set_value(); }
};

// Takes its arguments by value because a coroutine's frame keeps its own copy of them, while
// references could dangle once the caller has returned. The call is logged before the wait, so a
// download held at its gate already counts.
asio::awaitable<AttachmentPtr> recordedDownload(std::shared_ptr<DownloadLog> log,
                                                platform::URL from, platform::UTType type,
                                                bool waitForGate, AttachmentPtr result) {
  // With first.png and second.png listed, a download of second.png finds itself at place 1 and
  // waits for gate 1, even if its task starts first.
  std::size_t gate = 0;
  {
    // The lock ends with this block, before the wait below. Held any longer, it would block
    // count() and the other downloads for as long as the gate stays shut.
    std::lock_guard lock(log->mutex);
    log->calls.emplace_back(from.absoluteString(), type.identifier());
    const auto& urls = log->gatedURLs;
    const auto named = std::find(urls.begin(), urls.end(), from.absoluteString());
    if (named != urls.end()) gate = static_cast<std::size_t>(named - urls.begin());
  }
  // Blocking a pool thread is fine here: the pool has more than one.
  if (waitForGate) log->opened[gate].wait();
  // A null result stands for a failed download. runDownload catches the exception and calls finish
  // without an attachment.
  if (!result) throw platform::ErrorException(platform::Error{"TestDomain", 1, "no artwork"});
  co_return result;
}

NotificationService::ArtworkDownloader downloader(std::shared_ptr<DownloadLog> log,
                                                  bool waitForGate, AttachmentPtr result) {
  // An ordinary lambda that calls the coroutine, not a coroutine itself: the captured log and
  // result are copied into the frame of recordedDownload, so a running download doesn't depend on
  // this closure staying alive.
  return [=](platform::URL from, platform::UTType type) {
    return recordedDownload(log, std::move(from), std::move(type), waitForGate, result);
  };
}

std::shared_ptr<const UNNotificationRequest> requestWith(
    const json& userInfo, std::vector<AttachmentPtr> attachments = {}) {
  // Every field gets a value of its own, so that a test can tell whether the mutable copy made by
  // didReceive carried it over.
  UNMutableNotificationContent content;
  content.setTitle("New episode");
  content.setSubtitle("Season 2");
  content.setBody("Out now");
  content.setSound("default");
  content.setBadge(4);
  content.setThreadIdentifier("shows");
  content.setCategoryIdentifier("episode");
  content.setUserInfo(userInfo);
  content.setAttachments(std::move(attachments));
  return std::make_shared<UNNotificationRequest>("request-1", content.copy());
}

// With the default URL each download condition holds: https, a host, no user or password, and a
// known type. Callers pass another URL to tell two downloads apart.
json artworkPayload(const char* url = "https://cdn.example.com/a.png") {
  return {{"aps", {{"alert", "hi"}}},
          {"tavro", {{"artworkUrl", url}, {"artworkType", "public.png"}}}};
}

// Calls `call` on another thread and tells whether it completed within a second:
// from inside a content handler it blocks only if the handler runs under the lock.
// The thread is joined by the caller, once the handler has returned.
bool completesFromAnotherThread(std::function<void()> call, std::thread& thread) {
  // Shared with the thread because this function may time out and return first; the thread still
  // sets the promise later, when its call gets through.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  thread = std::thread([call = std::move(call), done] {
    call();
    done->set_value();
  });
  // On a timeout the thread is left blocked, not joined: joining inside the handler would deadlock
  // if the handler did run under the lock. Whatever `call` captures by reference must therefore
  // live until the caller's join.
  return finished.wait_for(1s) == std::future_status::ready;
}

// Waits until nothing but download tasks held the service and they have ended.
void waitUntilReleased(const std::weak_ptr<NotificationService>& service) {
  // Callers drop their own pointer first, or this runs into the deadline. A download task owns the
  // service through `self` until its frame is destroyed, after finish has returned, so expiry
  // means that no task can still call a handler. The assertion ends only this helper, not the
  // calling test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!service.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(service.expired()) << "a download task never ended";
}

class NotificationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The artwork is where a download leaves it: written into the attachment store.
    ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    ASSERT_TRUE(platform::openAttachmentStore("com.tavro.Tavro.NotificationService").ok());
    auto writer = platform::AttachmentFileWriter::create(platform::UUID().uuidString() + ".png");
    ASSERT_TRUE(writer.ok() && (*writer)->write("\x89PNG").ok());
    auto committed = (*writer)->commit();
    ASSERT_TRUE(committed.ok());
    // Kept apart from the attachment so that a test can check whether the service removed the file
    // of an artwork that came too late.
    artworkFile = *committed;
    tavro::testing::writeFile(dir.path() / "old.png", "\x89PNG");
    artwork = *UNNotificationAttachment::attachmentWithIdentifier(
        "tavro.artwork", platform::URL::fileURLWithPath(artworkFile));
    // Stands for an attachment the request already carries. Its file lies directly in the
    // temporary directory and wasn't written through the store.
    oldAttachment = *UNNotificationAttachment::attachmentWithIdentifier(
        "old", platform::URL::fileURLWithPath(dir.path() / "old.png"));
  }

  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  tavro::testing::TempDir dir{"tavro-service"};
  std::filesystem::path artworkFile;
  AttachmentPtr artwork;
  AttachmentPtr oldAttachment;
  std::shared_ptr<DownloadLog> log = std::make_shared<DownloadLog>();
  HandlerCalls calls;
};

TEST_F(NotificationServiceTest, ReducesThePayloadAndDownloadsOnlyWhenEveryConditionHolds) {
  struct Row {
    const char* name;
    const char* payload;
    const char* deliveredSection;  // the "tavro" entry of the delivered user info
    const char* downloadedType;    // nullptr: no download started
  };
  // Only "other keys kept" and "jpeg" start a download. In the first, the two keys of exactly that
  // spelling leave the section, while "ArtworkUrl" and the "artworkUrl" under "x" stay. The
  // artwork keys go even when no download follows: "type missing" loses its URL and delivers
  // {"k":true}. A section that is absent or not an object is delivered as {}.
  static constexpr Row kRows[] = {
      {"no tavro section", R"({"aps":{"alert":"hi"},"other":1})", "{}", nullptr},
      {"section is a string", R"({"tavro":"artwork","other":[1]})", "{}", nullptr},
      {"section is a list", R"({"tavro":[{"artworkUrl":"https://h/a.png"}]})", "{}", nullptr},
      {"section is null", R"({"tavro":null})", "{}", nullptr},
      {"other keys kept",
       R"({"aps":{"badge":1},"x":{"artworkUrl":"https://h/a.png"},"tavro":{"campaign":"c7","n":3,
          "ArtworkUrl":"https://h/b.png","artworkUrl":"https://cdn.example.com/a.png","artworkType":"public.png"}})",
       R"({"campaign":"c7","n":3,"ArtworkUrl":"https://h/b.png"})", "public.png"},
      {"jpeg",
       R"({"tavro":{"artworkUrl":"https://cdn.example.com/a.jpg","artworkType":"public.jpeg"}})",
       "{}", "public.jpeg"},
      {"url missing", R"({"tavro":{"artworkType":"public.png"}})", "{}", nullptr},
      {"url not a string", R"({"tavro":{"artworkUrl":42,"artworkType":"public.png"}})", "{}",
       nullptr},
      {"url not parseable",
       R"({"tavro":{"artworkUrl":"https://h/a b.png","artworkType":"public.png"}})", "{}", nullptr},
      {"type missing", R"({"tavro":{"artworkUrl":"https://h/a.png","k":true}})", R"({"k":true})",
       nullptr},
      {"type not a string",
       R"({"tavro":{"artworkUrl":"https://h/a.png","artworkType":["public.png"]}})", "{}", nullptr},
      {"type unknown",
       R"({"tavro":{"artworkUrl":"https://h/a.png","artworkType":"public.artwork"}})", "{}",
       nullptr},
      {"scheme HTTPS", R"({"tavro":{"artworkUrl":"HTTPS://h/a.png","artworkType":"public.png"}})",
       "{}", nullptr},
      {"scheme Https", R"({"tavro":{"artworkUrl":"Https://h/a.png","artworkType":"public.png"}})",
       "{}", nullptr},
      {"scheme http", R"({"tavro":{"artworkUrl":"http://h/a.png","artworkType":"public.png"}})",
       "{}", nullptr},
      {"no scheme", R"({"tavro":{"artworkUrl":"//h/a.png","artworkType":"public.png"}})", "{}",
       nullptr},
      {"user name", R"({"tavro":{"artworkUrl":"https://u@h/a.png","artworkType":"public.png"}})",
       "{}", nullptr},
      {"password", R"({"tavro":{"artworkUrl":"https://:pw@h/a.png","artworkType":"public.png"}})",
       "{}", nullptr},
      {"user and password",
       R"({"tavro":{"artworkUrl":"https://u:p@h/a.png","artworkType":"public.png"}})", "{}",
       nullptr},
      {"empty user name",
       R"({"tavro":{"artworkUrl":"https://@h/a.png","artworkType":"public.png"}})", "{}", nullptr},
      {"empty user name and password",
       R"({"tavro":{"artworkUrl":"https://:@h/a.png","artworkType":"public.png"}})", "{}", nullptr},
      {"NUL inside the url",
       R"({"tavro":{"artworkUrl":"https://h/ok.png\u0000 not a url","artworkType":"public.png"}})",
       "{}", nullptr},
      {"no host", R"({"tavro":{"artworkUrl":"https:///a.png","artworkType":"public.png"}})", "{}",
       nullptr},
      {"no authority", R"({"tavro":{"artworkUrl":"https:h/a.png","artworkType":"public.png"}})",
       "{}", nullptr},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto rowLog = std::make_shared<DownloadLog>();
    HandlerCalls rowCalls;
    // Each row has its own log, handler and service, so its counts start from zero. The null
    // result makes the two downloads fail, which is why no row expects an attachment.
    auto service = std::make_shared<NotificationService>(downloader(rowLog, false, nullptr));
    const json payload = json::parse(row.payload);
    auto request = requestWith(payload);

    service->didReceive(request, rowCalls.handler());
    // Without a download, didReceive calls finish itself, so the handler has run by now. For the
    // other rows the count is still open here, as a pool thread delivers.
    if (row.downloadedType == nullptr) {
      EXPECT_EQ(rowCalls.count(), 1u) << "not delivered before didReceive returned";
    }
    auto delivered = rowCalls.waitForFirst();
    std::weak_ptr<NotificationService> weak = service;
    service.reset();
    waitUntilReleased(weak);

    ASSERT_NE(delivered, nullptr);
    EXPECT_EQ(rowCalls.count(), 1u);
    // Everything outside "tavro" must come through untouched, so the expectation is the input with
    // that one entry replaced, or added where the input had none.
    json expected = payload;
    expected["tavro"] = json::parse(row.deliveredSection);
    EXPECT_EQ(delivered->userInfo(), expected);
    EXPECT_TRUE(delivered->attachments().empty());
    EXPECT_EQ(delivered->title(), "New episode");
    EXPECT_EQ(request->content()->userInfo(), payload) << "the request's own content changed";

    if (row.downloadedType == nullptr) {
      EXPECT_EQ(rowLog->count(), 0u);
    } else {
      ASSERT_EQ(rowLog->count(), 1u);
      // Looked up only in this branch, where the payload is sure to have both keys: operator[] on
      // a const json must not be given a missing key.
      EXPECT_EQ(rowLog->calls[0].first, payload["tavro"]["artworkUrl"].get<std::string>());
      EXPECT_EQ(rowLog->calls[0].second, row.downloadedType);
    }
  }
}

TEST_F(NotificationServiceTest, ImmediateDeliveryHappensOnTheCallingThreadOutsideTheLock) {
  auto service = std::make_shared<NotificationService>(downloader(log, false, artwork));
  // Plain variables are enough, because the http URL rules out a download and the handler is
  // expected on this very thread.
  std::thread::id handlerThread;
  int handlerCalls = 0;
  std::thread reentry;
  bool reentered = false;
  service->didReceive(
      requestWith({{"tavro", {{"artworkUrl", "http://h/a.png"}, {"artworkType", "public.png"}}}}),
      [&](std::shared_ptr<UNNotificationContent> content) {
        ++handlerCalls;
        handlerThread = std::this_thread::get_id();
        // The delivery has already left the slot when the handler runs, so this expiry should take
        // the lock, find nothing and return. If the handler ran under the lock, the call would
        // block and the result would be false.
        reentered =
            completesFromAnotherThread([&] { service->serviceExtensionTimeWillExpire(); }, reentry);
        EXPECT_EQ(content->subtitle(), "Season 2");
        EXPECT_EQ(content->sound(), "default");
        EXPECT_EQ(content->badge(), 4);
        EXPECT_EQ(content->threadIdentifier(), "shows");
        EXPECT_EQ(content->categoryIdentifier(), "episode");
        EXPECT_EQ(content->body(), "Out now");
      });
  reentry.join();
  EXPECT_TRUE(reentered) << "the handler ran while the lock was held";
  EXPECT_EQ(handlerCalls, 1);
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  // An expiry after the delivery finds nothing to deliver.
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(handlerCalls, 1);
  EXPECT_EQ(log->count(), 0u);
}

TEST_F(NotificationServiceTest, SuccessfulDownloadReplacesTheAttachmentsWithTheArtworkAlone) {
  auto service = std::make_shared<NotificationService>(downloader(log, false, artwork));
  std::thread reentry;
  // Atomic because the handler sets it on a pool thread while the test reads it here.
  std::atomic<bool> reentered{false};
  service->didReceive(requestWith(artworkPayload(), {oldAttachment}),
                      [&, h = calls.handler()](std::shared_ptr<UNNotificationContent> content) {
                        reentered = completesFromAnotherThread(
                            [&] { service->serviceExtensionTimeWillExpire(); }, reentry);
                        // Recorded last, so that waitForFirst returns only after `reentry` has
                        // been assigned and can be joined.
                        h(std::move(content));
                      });
  auto delivered = calls.waitForFirst();
  reentry.join();
  EXPECT_TRUE(reentered) << "the handler ran while the lock was held";
  ASSERT_NE(delivered, nullptr);
  ASSERT_EQ(delivered->attachments().size(), 1u);
  EXPECT_EQ(delivered->attachments()[0], artwork);
  EXPECT_EQ(delivered->userInfo(), json({{"aps", {{"alert", "hi"}}}, {"tavro", json::object()}}));
  std::weak_ptr<NotificationService> weak = service;
  // Dropped only after the join, since the handler and the thread it starts both use this variable
  // by reference.
  service.reset();
  waitUntilReleased(weak);
  EXPECT_EQ(calls.count(), 1u);
}

TEST_F(NotificationServiceTest, FailedDownloadDeliversOnceWithoutArtwork) {
  auto service = std::make_shared<NotificationService>(downloader(log, false, nullptr));
  service->didReceive(requestWith(artworkPayload()), calls.handler());
  std::weak_ptr<NotificationService> weak = service;
  // Letting go at once is fine: the running task holds its own reference, so the failed download
  // can still deliver.
  service.reset();
  waitUntilReleased(weak);
  ASSERT_EQ(calls.count(), 1u);
  auto delivered = calls.waitForFirst();
  EXPECT_TRUE(delivered->attachments().empty());
  EXPECT_EQ(delivered->userInfo()["tavro"], json::object());
  EXPECT_EQ(log->count(), 1u);
}

TEST_F(NotificationServiceTest, DownloadEndingAfterTheTimeExpiryChangesNothing) {
  auto service = std::make_shared<NotificationService>(downloader(log, true, artwork));
  service->didReceive(requestWith(artworkPayload()), calls.handler());
  // Not a matter of timing: the gate is shut, so the download can't have finished.
  EXPECT_EQ(calls.count(), 0u) << "didReceive must not wait for the download";

  service->serviceExtensionTimeWillExpire();
  ASSERT_EQ(calls.count(), 1u);
  auto delivered = calls.waitForFirst();
  EXPECT_EQ(delivered->userInfo(), json({{"aps", {{"alert", "hi"}}}, {"tavro", json::object()}}));

  // The task keeps the object alive until its download ends.
  std::weak_ptr<NotificationService> weak = service;
  service.reset();
  EXPECT_FALSE(weak.expired());
  // The task now calls finish with its id and the artwork, but the expiry has emptied the slot. It
  // delivers nothing and discards the artwork's file instead.
  log->open(0);
  waitUntilReleased(weak);
  EXPECT_EQ(calls.count(), 1u);
  EXPECT_TRUE(delivered->attachments().empty());
  EXPECT_FALSE(std::filesystem::exists(artworkFile)) << "the late artwork's file was left behind";
}

TEST_F(NotificationServiceTest, SecondRequestOverwritesThePendingOneWhoseHandlerIsNeverCalled) {
  auto service = std::make_shared<NotificationService>(downloader(log, true, artwork));
  HandlerCalls second;
  HandlerCalls third;
  log->gatedURLs = {"https://cdn.example.com/first.png", "https://cdn.example.com/second.png"};
  service->didReceive(requestWith(artworkPayload(log->gatedURLs[0].c_str())), calls.handler());
  service->didReceive(requestWith(artworkPayload(log->gatedURLs[1].c_str())), second.handler());
  EXPECT_EQ(calls.count() + second.count(), 0u);

  // The test and the two download tasks hold the object; the first task's end
  // (with an attachment) must not deliver the second request.
  const auto waitForHolders = [&](long holders) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service.use_count() > holders && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(service.use_count(), holders);
  };
  // The first task's id no longer matches the pending delivery, so finish leaves that in place and
  // discards the artwork's file. Both downloads yield the same attachment object, so the checks
  // below look at the attachment list and not at the file.
  log->open(0);
  waitForHolders(2);
  EXPECT_EQ(calls.count() + second.count(), 0u);

  log->open(1);
  auto delivered = second.waitForFirst();
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->attachments().size(), 1u);
  waitForHolders(1);

  // A third request without artwork on the same object is handled normally, and
  // a time expiry afterwards finds nothing.
  service->didReceive(requestWith({{"n", 3}}), third.handler());
  EXPECT_EQ(third.count(), 1u);
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(calls.count(), 0u);
  EXPECT_EQ(second.count(), 1u);
  EXPECT_EQ(third.count(), 1u);
  EXPECT_EQ(log->count(), 2u);
}

// Content whose copy is not mutable content.
class FrozenContent final : public UNNotificationContent {
 public:
  explicit FrozenContent(const UNNotificationContent& content) : UNNotificationContent(content) {}
  std::shared_ptr<UNNotificationContent> mutableCopy() const override {
    // Copies only the base part, so the result is a plain UNNotificationContent and the cast to
    // mutable content in didReceive yields null.
    return std::make_shared<UNNotificationContent>(*this);
  }
};

TEST_F(NotificationServiceTest, ContentWithoutAMutableCopyPassesThroughUnchanged) {
  auto service = std::make_shared<NotificationService>(downloader(log, false, artwork));
  auto frozen = std::make_shared<FrozenContent>(*requestWith(artworkPayload())->content());
  service->didReceive(std::make_shared<UNNotificationRequest>("frozen", frozen), calls.handler());
  ASSERT_EQ(calls.count(), 1u);
  // Compares pointers: the handler gets the very object of the request. Its payload still has the
  // artwork keys, since didReceive returns before reducing anything, and no delivery was stored
  // for the expiry to find.
  EXPECT_EQ(calls.waitForFirst(), frozen);
  EXPECT_EQ(frozen->userInfo(), artworkPayload());
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(calls.count(), 1u);
  EXPECT_EQ(log->count(), 0u);
}

// The expiry and the download's finish race for the one delivery; exactly one wins.
TEST_F(NotificationServiceTest, TimeExpiryRacingTheDownloadsFinishDeliversExactlyOnce) {
  constexpr int kRounds = 10000;
  int withArtwork = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Rounds 3, 7, 11 and so on use a failing download, so a quarter of the races run without
    // artwork.
    const bool succeeds = round % 4 != 3;
    auto service =
        std::make_shared<NotificationService>(downloader(log, false, succeeds ? artwork : nullptr));
    std::atomic<int> handlerCalls{0};
    std::shared_ptr<UNNotificationContent> delivered;
    service->didReceive(requestWith(artworkPayload()),
                        [&](std::shared_ptr<UNNotificationContent> content) {
                          delivered = std::move(content);
                          handlerCalls.fetch_add(1);
                        });
    // A pause of 0 to 60 µs, about a pool thread's wake-up, so that both sides win often.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 61);
    while (std::chrono::steady_clock::now() < until) {
    }
    service->serviceExtensionTimeWillExpire();
    std::weak_ptr<NotificationService> weak = service;
    service.reset();
    // The handler writes to locals of this round, possibly on a pool thread, so they are read, and
    // go out of scope, only after the task has ended.
    waitUntilReleased(weak);
    ASSERT_EQ(handlerCalls.load(), 1) << "round " << round;
    if (!delivered->attachments().empty()) {
      ASSERT_TRUE(succeeds);
      // Compares the attachment pointers alone. The same artwork serves all rounds, and its file
      // is discarded as soon as an expiry beats a successful download.
      ASSERT_EQ(delivered->attachments(), std::vector<AttachmentPtr>{artwork});
      ++withArtwork;
    }
  }
  // Printed and not asserted, because the split between the two sides depends on scheduling. A
  // count near 0 or near the 7500 succeeding rounds would show that one side hardly ever won.
  std::printf("the download won %d of %d rounds\n", withArtwork, kRounds);
}

}  // namespace

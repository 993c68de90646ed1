#include "platform/notifications/ExtensionHost.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/WriteAll.h"
#include "platform/notifications/AttachmentStore.h"
#include "platform/notifications/ExtensionHostLines.h"
#include "platform/notifications/ExtensionInfo.h"
#include "platform/notifications/Sandbox_linux.h"
#include "platform/notifications/UUID.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTimeBudgetFlag = "--time-budget-ms";
constexpr std::string_view kInfoPlistName = "Info.plist";
constexpr std::string_view kBundleIdentifierKey = "CFBundleIdentifier";
// Pruning the store reads its folder: at most this often after deliveries.
constexpr auto kPruneInterval = std::chrono::seconds(1);
// When another process is pruning the store, the start's pass is tried again this soon.
constexpr auto kPruneRetryInterval = std::chrono::milliseconds(100);
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
// How long a termination signal waits for a line being written to be finished.
constexpr std::chrono::seconds kLineWriteWait{1};
// Once every request has been shown, how long the host waits for the work the
// extension started (a download whose result nobody will show) to let go of it.
constexpr std::chrono::milliseconds kExtensionWorkGrace{2000};

// The name the host's lines on standard error begin with, set once by NSExtensionMain
// before any other thread exists.
std::string_view programName;

void complain(const std::string& message) {
  const std::string line = std::string(programName) + ": " + message + "\n";
  static_cast<void>(writeAll(STDERR_FILENO, line));
}

std::optional<std::string> principalClassName(const fs::path& infoPlist) {
  auto bytes = FileSystem::real().readFile(infoPlist, kMaximumPropertyListBytes);
  if (!bytes) return std::nullopt;
  return extensionPrincipalClass(*bytes);
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : kTerminationSignals) sigaddset(&set, signo);
  return set;
}

// Ends the process as `signo` would have, so that whoever sent it sees it.
[[noreturn]] void dieOf(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signo, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo);
  std::_Exit(128 + signo);
}

// What the presenter shows of a delivered notification: the content as delivered,
// with the files the store took.
DeliveredNotification deliveredNotification(const std::string& identifier,
                                            const UNNotificationContent& content,
                                            const std::vector<DeliveredAttachment>& attachments) {
  DeliveredNotification out;
  out.identifier = identifier;
  out.title = content.title();
  out.subtitle = content.subtitle();
  out.body = content.body();
  out.sound = content.sound();
  out.threadIdentifier = content.threadIdentifier();
  out.categoryIdentifier = content.categoryIdentifier();
  for (const auto& delivered : attachments) {
    out.attachments.push_back({delivered.attachment->identifier(), delivered.file,
                               delivered.attachment->type().identifier()});
  }
  return out;
}

// Prunes the attachment store on a thread of the host's own, so that no request
// waits for it (a store of many files takes seconds): once at start, and after
// deliveries with attachments at most once a second. pruneAttachmentStore removes
// in short batches, so the store's other users are never held up for long.
class StorePruner final {
 public:
  StorePruner() : thread_([this](std::stop_token stop) { run(stop); }) {}
  StorePruner(const StorePruner&) = delete;
  StorePruner& operator=(const StorePruner&) = delete;

  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    wake_.notify_all();
  }

  // Gives the pass under way, and the start's if it has not been made (another
  // process was pruning), until `deadline`; then stops after the current batch.
  void finish(std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock lock(mutex_);
      idle_.wait_until(lock, deadline, [&] { return !running_ && !owed_; });
    }
    thread_.request_stop();
    thread_.join();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (wake_.wait(lock, stop, [&] { return owed_ || requested_; })) {
      const bool owed = owed_;
      requested_ = false;
      running_ = true;
      lock.unlock();
      const bool done = pruneAttachmentStore(stop);
      lock.lock();
      running_ = false;
      if (done) owed_ = false;
      idle_.notify_all();
      wake_.wait_for(lock, stop, !done && owed ? kPruneRetryInterval : kPruneInterval,
                     [] { return false; });
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any idle_;
  bool owed_ = true;  // the start's pass
  bool requested_ = false;
  bool running_ = false;
  std::jthread thread_;  // last: it starts once the state above is made
};

// What a request's content handler needs: it holds nothing of the extension, so
// an extension that keeps its handler makes no cycle with its request.
struct Shown {
  explicit Shown(std::shared_ptr<UNNotificationContent> content)
      : identifier(UUID().uuidString()), original(std::move(content)) {}
  const std::string identifier;
  const std::shared_ptr<UNNotificationContent> original;
  // Set by whoever shows the request: its handler, or the host after the grace.
  std::atomic<bool> delivered{false};
  std::vector<fs::path> deliveredFiles;  // guarded by the Deliveries' mutex
};

struct Request {
  std::uint64_t serial;
  std::shared_ptr<Shown> shown;
  // Each request has an object of its own, so that requests arriving together
  // never overwrite each other's pending delivery.
  std::shared_ptr<UNNotificationServiceExtension> extension;
};

// The one place where notifications are shown: their lines on standard output.
// Content handlers own it too (an extension may call one late, after the host has
// ended), so it holds nothing of the host's.
class Deliveries final {
 public:
  Deliveries(NotificationPresenter* presenter, StorePruner* pruner)
      : presenter_(presenter), pruner_(pruner) {}

  void expect() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }

  // A request's content handler was called.
  void handlerCalled(Shown& request, const std::shared_ptr<UNNotificationContent>& content) {
    if (request.delivered.exchange(true)) {
      ignore(request, content.get(),
             "content handler called after the request was delivered; ignored");
      return;
    }
    deliver(request, content ? *content : *request.original);
  }

  // The handler never came, not even in the grace after the expiry.
  void showOriginal(Shown& request) {
    if (!request.delivered.exchange(true)) deliver(request, *request.original);
  }

  void waitUntilAllDelivered() {
    std::unique_lock lock(mutex_);
    allDelivered_.wait(lock, [&] { return outstanding_ == 0; });
  }

  // The host is about to end the presenter: nothing is handed to it any more.
  void stopPresenting() {
    std::lock_guard lock(mutex_);
    presenter_ = nullptr;
  }

  // For a termination signal: no line is written from here on, and every
  // attachment file not yet delivered is removed. Never returns.
  [[noreturn]] void terminate(int signo) {
    // Kept: a line being written is finished, and none starts. A write that
    // blocks (a reader that stopped reading) holds the end up for a second at
    // most; that line is then cut, and its files (marked delivered before it was
    // started) are kept.
    static_cast<void>(mutex_.try_lock_for(kLineWriteWait));
    closeAttachmentStore();
    dieOf(signo);
  }

 private:
  void deliver(Shown& request, const UNNotificationContent& content) {
    std::vector<DeliveredAttachment> attachments;
    std::string line;
    try {
      for (const auto& attachment : content.attachments()) {
        if (!attachment) continue;
        // An attachment the store cannot take is not shown (its file is gone).
        if (auto file = takeOwnership(*attachment)) attachments.push_back({attachment, *file});
      }
      line = deliveredLine(request.identifier, content, attachments);
    } catch (...) {
      // Shown all the same, without what could not be written.
      for (const auto& attachment : content.attachments()) {
        if (attachment) discardAttachmentFile(attachment->url().path());
      }
      for (const auto& delivered : attachments) discardAttachmentFile(delivered.file);
      attachments.clear();
      try {
        line = deliveredLine(request.identifier, content, {});
      } catch (...) {
        line.clear();
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Delivered before the line starts: a line that a termination signal cuts
      // short still names files that are there.
      for (const auto& delivered : attachments) {
        markDelivered(delivered.file);
        request.deliveredFiles.push_back(delivered.file);
      }
      if (line.empty()) {
        complain("request " + request.identifier + ": could not be written; dropped");
      } else if (!writeAll(STDOUT_FILENO, line)) {
        failOutput(errno, attachments);
      } else if (presenter_ != nullptr) {
        // Shown on the desktop once the record is out; present() does not wait.
        presenter_->present(deliveredNotification(request.identifier, content, attachments));
      }
      // Before the count drops: once it is zero, the host may end its pruner.
      if (!attachments.empty() && pruner_ != nullptr) pruner_->request();
      if (--outstanding_ == 0) allDelivered_.notify_all();
    }
  }

  void ignore(Shown& request, const UNNotificationContent* content, const std::string& why) {
    complain("request " + request.identifier + ": " + why);
    if (content == nullptr) return;
    std::lock_guard lock(mutex_);
    for (const auto& attachment : content->attachments()) {
      if (!attachment) continue;
      const fs::path file = attachment->url().path();
      if (std::find(request.deliveredFiles.begin(), request.deliveredFiles.end(), file) ==
          request.deliveredFiles.end())
        discardAttachmentFile(file);
    }
  }

  // Holding the mutex: lines lost to a broken output would be notifications never
  // shown, so the host stops at the first one. Nobody reads the files of its line.
  [[noreturn]] void failOutput(int error, const std::vector<DeliveredAttachment>& attachments) {
    complain(std::string("standard output: ") + std::strerror(error) +
             "; notifications can no longer be shown");
    for (const auto& delivered : attachments) discardAttachmentFile(delivered.file);
    closeAttachmentStore();
    std::_Exit(1);
  }

  NotificationPresenter* presenter_;  // guarded by mutex_
  StorePruner* const pruner_;         // null without a store; used only before the last delivery
  std::timed_mutex mutex_;
  std::condition_variable_any allDelivered_;
  long outstanding_ = 0;
};

// Waits for the termination signals (blocked in every thread) on a thread of its
// own, for the rest of the process: a signal that comes while the host ends, or
// while a late download still writes, is handled the same way.
void watchForTermination(std::shared_ptr<Deliveries> deliveries) {
  const sigset_t set = terminationSignals();
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) {
    complain(std::string("signalfd: ") + std::strerror(errno));
    return;
  }
  std::thread([signals, deliveries = std::move(deliveries)] {
    for (;;) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(signals, &info, sizeof info);
      if (n == sizeof info) deliveries->terminate(static_cast<int>(info.ssi_signo));
      if (n < 0 && errno != EINTR) return;
    }
  }).detach();
}

class Host final {
 public:
  Host(const ExtensionPrincipalClass& principal, std::shared_ptr<Deliveries> deliveries,
       std::chrono::milliseconds budget, std::chrono::milliseconds grace)
      : principal_(principal),
        deliveries_(std::move(deliveries)),
        budget_(budget),
        grace_(grace),
        timerThread_([this] { timers_.run(); }) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    // The timers are made and destroyed on the timer thread alone, all of them
    // before the context they belong to; requests hold none, so a worker that
    // lets go of a request late touches no timer.
    asio::post(timers_, [this] { budgets_.clear(); });
    work_.reset();
    timerThread_.join();
  }

  void serve(int input) {
    RequestLineSplitter splitter([this](RequestLine line) { handle(line); });
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::read(input, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) complain(std::string("standard input: ") + std::strerror(errno));
      if (n <= 0) break;
      splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    splitter.finish();
    deliveries_->waitUntilAllDelivered();
  }

  // Whether every extension object has been let go by the work it started (a
  // download that ends after its notification was shown), waiting until `deadline`.
  bool waitForExtensions(std::chrono::steady_clock::time_point deadline) {
    // Every request has been shown: its budget, and the object it holds, can go.
    std::promise<void> released;
    asio::post(timers_, [&] {
      budgets_.clear();
      released.set_value();
    });
    released.get_future().wait();
    for (;;) {
      std::erase_if(extensions_, [](const auto& weak) { return weak.expired(); });
      if (extensions_.empty()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  struct Budget {
    explicit Budget(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    bool expired = false;  // the expiry was called; the grace runs
  };

  void handle(const RequestLine& line) {
    const ParsedRequestLine parsed = parseRequestLine(line);
    if (const auto* refused = std::get_if<RefusedLine>(&parsed)) {
      complain(refused->reason);
    } else if (const auto* payload = std::get_if<nlohmann::json>(&parsed)) {
      receive(contentFromPayload(*payload));
    }
  }

  void receive(std::shared_ptr<UNNotificationContent> content) {
    auto request = std::make_shared<Request>(
        Request{++serial_, std::make_shared<Shown>(content), principal_.make()});
    if (serial_ % 1024 == 0)
      std::erase_if(extensions_, [](const auto& weak) { return weak.expired(); });
    extensions_.push_back(request->extension);
    deliveries_->expect();
    request->extension->didReceive(
        std::make_shared<UNNotificationRequest>(request->shown->identifier, std::move(content)),
        [deliveries = deliveries_,
         shown = request->shown](std::shared_ptr<UNNotificationContent> delivered) {
          deliveries->handlerCalled(*shown, delivered);
        });
    // The budget runs once the extension has the request. Its end is handled on
    // the timer thread, never on the thread that calls didReceive.
    if (request->shown->delivered.load()) return;
    const auto deadline = std::chrono::steady_clock::now() + budget_;
    asio::post(timers_, [this, request = std::move(request), deadline] { arm(request, deadline); });
  }

  // Timer thread only, as everything below.
  void arm(const std::shared_ptr<Request>& request, std::chrono::steady_clock::time_point at) {
    auto budget = std::make_unique<Budget>(timers_);
    budget->timer.expires_at(at);
    budget->timer.async_wait([this, serial = request->serial](const std::error_code& error) {
      if (!error) timeRanOut(serial);
    });
    budgets_.emplace(request->serial, std::make_pair(request, std::move(budget)));
  }

  void timeRanOut(std::uint64_t serial) {
    const auto found = budgets_.find(serial);
    if (found == budgets_.end()) return;
    const std::shared_ptr<Request> request = found->second.first;
    Budget& budget = *found->second.second;
    if (request->shown->delivered.load()) {
      budgets_.erase(found);
      return;
    }
    if (budget.expired) {
      // Nothing came of the expiry (the extension lost or ignores the request):
      // the notification is shown as it arrived.
      deliveries_->showOriginal(*request->shown);
      budgets_.erase(found);
      return;
    }
    budget.expired = true;
    request->extension->serviceExtensionTimeWillExpire();
    if (request->shown->delivered.load()) {
      budgets_.erase(serial);
      return;
    }
    // A handler already on its way (its delivery taken just before the expiry)
    // gets a grace to arrive, as the platform gives one.
    budget.timer.expires_after(grace_);
    budget.timer.async_wait([this, serial](const std::error_code& error) {
      if (!error) timeRanOut(serial);
    });
  }

  const ExtensionPrincipalClass& principal_;
  const std::shared_ptr<Deliveries> deliveries_;
  const std::chrono::milliseconds budget_;
  const std::chrono::milliseconds grace_;
  std::uint64_t serial_ = 0;                                               // reading thread only
  std::vector<std::weak_ptr<UNNotificationServiceExtension>> extensions_;  // reading thread only
  asio::io_context timers_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(timers_);
  // Requests whose budget or grace runs; timer thread only. Declared after
  // timers_, so destroyed before it (and emptied on the timer thread first).
  std::unordered_map<std::uint64_t, std::pair<std::shared_ptr<Request>, std::unique_ptr<Budget>>>
      budgets_;
  std::thread timerThread_;
};

std::optional<std::chrono::milliseconds> parseMilliseconds(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// Standard output must be open for writing before anything else opens a file,
// or the first file opened would become descriptor 1 and take the lines. A closed
// standard input reads as empty.
bool checkStandardStreams() {
  if (::fcntl(STDIN_FILENO, F_GETFD) < 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) ::close(null);
  }
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    complain(flags < 0 ? "standard output is closed; notifications cannot be shown"
                       : "standard output is not open for writing; notifications cannot be shown");
    return false;
  }
  return true;
}

// Confines the process as the platform's app sandbox confines an extension: its
// bundle and the system's folders to read, its attachment store to write, outgoing
// connections, and nothing started (`storeFolder`: the open store, or -1). What
// the kernel lacks is said in one line, and the host goes on with the rest.
void enterTheSandbox(const fs::path& bundle, int storeFolder) {
  const auto confinement = sandbox::enterSandbox(
      sandbox::extensionHostPlaces(bundle, storeFolder, std::getenv("DBUS_SESSION_BUS_ADDRESS")));
  if (const auto line = sandbox::missingPartsLine(confinement)) complain(*line);
  if (confinement.threads > 1) {
    complain("sandbox: " + std::to_string(confinement.threads - 1) +
             " thread(s) started before it are not under its file rules");
  }
}

}  // namespace

int NSExtensionMain(int argc, char** argv, std::string_view hostName,
                    std::span<const ExtensionPrincipalClass> classes,
                    std::unique_ptr<NotificationPresenter> presenter) {
  programName = hostName;
  if (!checkStandardStreams()) return 1;
  // A reader that went away is a write error, reported as one, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  // Taken by the host's own thread (watchForTermination): blocked before any other
  // thread exists, so that every thread inherits the mask.
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::chrono::milliseconds budget = kServiceExtensionTimeBudget;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::optional<std::chrono::milliseconds> parsed;
    if (argument == kTimeBudgetFlag && i + 1 < argc) parsed = parseMilliseconds(argv[++i]);
    if (!parsed) {
      complain("usage: " + std::string(programName) + " [" + std::string(kTimeBudgetFlag) +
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
  const fs::path infoPlist = *contents / kInfoPlistName;
  const auto name = principalClassName(infoPlist);
  if (!name) {
    complain(infoPlist.string() + " names no " + std::string(kExtensionKey) + "/" +
             std::string(kPrincipalClassKey));
    return 1;
  }
  const ExtensionPrincipalClass* principal = nullptr;
  for (const auto& candidate : classes) {
    if (candidate.name == *name) principal = &candidate;
  }
  if (principal == nullptr) {
    complain("unknown principal class " + *name);
    return 1;
  }

  const InfoEntry identifier =
      BundleInfo::fromInfoPlist(infoPlist)->objectForInfoDictionaryKey(kBundleIdentifierKey);
  if (identifier.kind != InfoEntry::Kind::text || identifier.text.empty()) {
    complain(infoPlist.string() + " names no " + std::string(kBundleIdentifierKey));
    return 1;
  }
  // The store is opened before anything is served, and everything the store does
  // later happens inside this folder: a confinement of the process to it can be
  // applied from here on.
  const auto store = openAttachmentStore(identifier.text);
  if (!store) {
    complain("no attachment store (" + store.error().description +
             "); notifications are delivered without artwork");
  }
  // Before any thread starts (the store's pruner, the termination watcher and the
  // timers below, the worker pool, the network thread and the presenter's bus
  // thread later), so that every thread inherits it, and before the first extension
  // object is made. The bus is connected later, on the presenter's thread: Landlock
  // does not govern connecting to a socket by its path.
  enterTheSandbox(contents->parent_path(), store ? store->descriptor : -1);
  std::optional<StorePruner> pruner;
  if (store) pruner.emplace();
  auto deliveries = std::make_shared<Deliveries>(presenter.get(), pruner ? &*pruner : nullptr);
  watchForTermination(deliveries);
  bool settled = false;
  {
    Host host(*principal, deliveries, budget, kServiceExtensionExpiryGrace);
    host.serve(STDIN_FILENO);
    const auto deadline = std::chrono::steady_clock::now() + kExtensionWorkGrace;
    settled = host.waitForExtensions(deadline);
    // Pruning ends with the host; what it has not done is the next run's.
    if (pruner) pruner->finish(deadline);
  }
  // Every notification has been handed over. Ending the presenter shows what is
  // still queued for the desktop, within its own bound, or says in its one line
  // what was not shown: work that has not let go changes nothing of that.
  deliveries->stopPresenting();
  presenter.reset();
  if (!settled) {
    // Work still running can only bring results nobody will show: its files go
    // now, and none can be made any more; the process ends without waiting for it.
    closeAttachmentStore();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace platform

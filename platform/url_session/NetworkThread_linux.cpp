#include "platform/url_session/NetworkThread_linux.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/async/WorkerPool.h"
#include "platform/url_session/CurlCheck_linux.h"
#include "platform/url_session/CurlResponseHead_linux.h"
#include "platform/url_session/CurlURL_linux.h"
#include "platform/url_session/SocketActivity_linux.h"
#include "platform/url_session/URLError.h"

// Returns the failure of a libcurl call, named, from the enclosing function (which
// gives std::optional<Error>).
#define TRY_CURL(call, name)                                          \
  do {                                                                \
    if (auto failure_ = curlFailure((call), (name))) return failure_; \
  } while (false)
// Sets an option of an easy handle; a refused option fails the request with its name.
#define TRY_CURL_EASY_SETOPT(easy, option, value) \
  TRY_CURL(curl_easy_setopt((easy), (option), (value)), #option)

namespace platform {
namespace {

using Clock = URLSessionClock;

// How far the network may run ahead of a slow reader before its transfer is paused.
constexpr std::size_t kReadAhead = 256 * 1024;
constexpr long kReceiveBufferBytes = 64 * 1024;
// Redirections are followed to https only, and the first request is https too.
constexpr const char* kAllowedProtocols = "https";
// The statuses that are redirections; a Location on any other is not followed.
constexpr long kRedirectionStatuses[] = {301, 302, 303, 307, 308};
// The parsed trust store is kept this long by the multi handle, across transfers.
constexpr long kCACacheSeconds = 24 * 60 * 60;
// Descriptors kept free of connections for everything else the process opens.
constexpr rlim_t kDescriptorsForTheRest = 256;

// Key logging is a debugging aid of libcurl that writes every TLS secret to the
// file that SSLKEYLOGFILE names; it reads the variable once, in curl_global_init.
// Removed before main, while the process has one thread, so that nothing of an
// exchange can ever be stored that way.
[[maybe_unused]] const bool kKeyLogDisabled = (::unsetenv("SSLKEYLOGFILE"), true);

// A burst of transfers needs a descriptor each: the soft limit goes up to the
// hard one. Gives how many connections may be open at once within it.
long raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 1L << 16;
  const rlim_t free = limit.rlim_cur > 2 * kDescriptorsForTheRest
                          ? limit.rlim_cur - kDescriptorsForTheRest
                          : limit.rlim_cur / 2;
  // Happy eyeballs may open two sockets for one connection.
  return static_cast<long>(std::clamp<rlim_t>(free / 2, 8, 1 << 16));
}

bool isRedirection(long status) {
  return std::find(std::begin(kRedirectionStatuses), std::end(kRedirectionStatuses), status) !=
         std::end(kRedirectionStatuses);
}

// Stops the transfer from inside a header callback (nothing may be removed
// there); the network thread ends it with `failure` when libcurl reports it done.
size_t stopFor(URLSessionTransfer& transfer, Error failure) {
  transfer.callbackFailure = std::move(failure);
  return 0;
}

}  // namespace

NetworkThread& NetworkThread::shared() {
  static NetworkThread* thread = new NetworkThread;
  return *thread;
}

void NetworkThread::start(TransferPtr transfer) {
  submit([this, transfer] { add(transfer); });
}

void NetworkThread::cancel(TransferPtr transfer) {
  transfer->cancelled = true;
  submit([this, transfer] {
    if (transfer->easy != nullptr) {
      drop(*transfer);
      finish(*transfer, URLError::error(URLError::cancelled, "cancelled"));
    }
  });
}

void NetworkThread::resume(TransferPtr transfer) {
  submit([this, transfer] {
    if (transfer->easy == nullptr || !transfer->pausedByNetwork) return;
    transfer->pausedByNetwork = false;
    transfer->lastByteAt = Clock::now();
    if (auto failure =
            curlFailure(curl_easy_pause(transfer->easy, CURLPAUSE_CONT), "curl_easy_pause")) {
      drop(*transfer);
      finish(*transfer, std::move(failure));
    }
  });
}

NetworkThread::NetworkThread() {
  // Made first, so that the pool is destroyed only after this thread has
  // stopped (exit handlers run in reverse order): a late result must never be
  // posted to a pool that is gone.
  platform::sharedWorkerPool();
  const long connections = raiseDescriptorLimit();
  if (::getenv("SSLKEYLOGFILE") != nullptr) ::unsetenv("SSLKEYLOGFILE");
  // TLS starts on this thread alone, and the exit handler below is registered
  // after the TLS library's own: the thread is joined, and its TLS state freed,
  // before the library cleans up (a worker's state would leak otherwise).
  std::promise<void> started;
  thread_ = std::thread([this, &started, connections] {
    if (auto failure = setUp(connections)) {
      std::lock_guard lock(mutex_);
      broken_ = std::move(failure);
    }
    started.set_value();
    run();
  });
  started.get_future().wait();
  std::atexit([] { shared().stop(); });
}

std::optional<Error> NetworkThread::setUp(long connections) {
  TRY_CURL(curl_global_init(CURL_GLOBAL_DEFAULT), "curl_global_init");
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return URLError::error(URLError::unknown, "curl_multi_init failed");
  // Beyond this many open connections, transfers wait in libcurl's queue; their
  // time limits run from the moment they were asked for all the same.
  TRY_CURL(curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections),
           "CURLMOPT_MAX_TOTAL_CONNECTIONS");
  // TLS sessions are resumed across the transfers of the process (their
  // connections are never reused); everything here runs on this thread, so
  // the share needs no locks.
  share_ = curl_share_init();
  if (share_ == nullptr) return URLError::error(URLError::unknown, "curl_share_init failed");
  TRY_CURL(curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
           "CURLSHOPT_SHARE");
  return std::nullopt;
}

// Transfers still running at exit are left as they are, never completed.
void NetworkThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  commandsArrived_.notify_all();
  // A wake-up that fails only delays: the loop polls at least once a second.
  static_cast<void>(curl_multi_wakeup(multi_));
  if (thread_.joinable()) thread_.join();
}

void NetworkThread::submit(std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  commandsArrived_.notify_one();
  // As in stop: a failed wake-up delays the command by a second at most.
  static_cast<void>(curl_multi_wakeup(multi_));
}

bool NetworkThread::isBroken() {
  std::lock_guard lock(mutex_);
  return broken_.has_value();
}

void NetworkThread::run() {
  bool usable = !isBroken();
  while (usable) {
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      commands.swap(commands_);
    }
    for (auto& command : commands) command();
    usable = step();
  }
  runBroken();
}

bool NetworkThread::step() {
  int running = 0;
  if (auto failure = curlFailure(curl_multi_perform(multi_, &running), "curl_multi_perform")) {
    breakDown(std::move(*failure));
    return false;
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message dies with the removal of its handle.
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    TransferPtr transfer = it->second;
    if (transfer->cancelled) {
      drop(*transfer);
      finish(*transfer, URLError::error(URLError::cancelled, "cancelled"));
    } else if (transfer->callbackFailure) {
      drop(*transfer);
      finish(*transfer, std::exchange(transfer->callbackFailure, std::nullopt));
    } else if (transfer->redirecting && result == CURLE_OK) {
      redirect(transfer);
    } else {
      drop(*transfer);
      finish(*transfer, result == CURLE_OK ? unfinishedBody(transfer->bodyEnd, transfer->bodyBytes,
                                                            transfer->closeNotifyReceived)
                                           : std::optional<Error>(errorFromCurl(
                                                 easy, result, transfer->curlErrorText.data())));
    }
  }

  const int wait = enforceDeadlines();
  long curlTimeout = -1;
  if (auto failure = curlFailure(curl_multi_timeout(multi_, &curlTimeout), "curl_multi_timeout")) {
    breakDown(std::move(*failure));
    return false;
  }
  const int timeout = curlTimeout >= 0 ? std::min<long>(wait, curlTimeout) : wait;
  if (auto failure =
          curlFailure(curl_multi_poll(multi_, nullptr, 0, timeout, nullptr), "curl_multi_poll")) {
    breakDown(std::move(*failure));
    return false;
  }
  return true;
}

void NetworkThread::breakDown(Error failure) {
  {
    std::lock_guard lock(mutex_);
    broken_ = failure;
  }
  std::vector<TransferPtr> running;
  for (const auto& [easy, transfer] : active_) running.push_back(transfer);
  for (const auto& transfer : running) {
    drop(*transfer);
    finish(*transfer, failure);
  }
}

void NetworkThread::runBroken() {
  std::unique_lock lock(mutex_);
  for (;;) {
    commandsArrived_.wait(lock, [this] { return stopping_ || !commands_.empty(); });
    if (stopping_) return;
    std::vector<std::function<void()>> commands;
    commands.swap(commands_);
    lock.unlock();
    for (auto& command : commands) command();
    lock.lock();
  }
}

// Ends every transfer that has been silent or running too long, and returns how
// many milliseconds may pass before the next one could expire.
int NetworkThread::enforceDeadlines() {
  const auto now = Clock::now();
  auto nearest = now + std::chrono::seconds(1);
  std::vector<TransferPtr> expired;
  for (const auto& [easy, transfer] : active_) {
    const auto& configuration = *transfer->configuration;
    auto deadline = transfer->startedAt + configuration.timeoutIntervalForResource;
    // A transfer paused for a slow reader is not silent on the server's account.
    if (!transfer->pausedByNetwork) {
      auto silentUntil = transfer->lastByteAt + configuration.timeoutIntervalForRequest;
      if (silentUntil <= now) {
        // Any byte the connection received ends a silence, also one that libcurl
        // holds back (part of a header line, of a TLS record).
        for (const curl_socket_t fd : transfer->sockets) {
          if (auto since = sinceDataLastReceived(fd)) {
            transfer->lastByteAt = std::max(transfer->lastByteAt, now - *since);
          }
        }
        silentUntil = transfer->lastByteAt + configuration.timeoutIntervalForRequest;
      }
      deadline = std::min(deadline, silentUntil);
    }
    if (deadline <= now) {
      expired.push_back(transfer);
    } else {
      nearest = std::min(nearest, deadline);
    }
  }
  for (const auto& transfer : expired) {
    drop(*transfer);
    finish(*transfer, URLError::error(URLError::timedOut, "timed out"));
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nearest - now);
  return static_cast<int>(std::max<std::int64_t>(0, wait.count()));
}

void NetworkThread::add(const TransferPtr& transfer) {
  if (transfer->cancelled) {
    finish(*transfer, URLError::error(URLError::cancelled, "cancelled"));
    return;
  }
  {
    std::unique_lock lock(mutex_);
    if (broken_) {
      Error failure = *broken_;
      lock.unlock();
      finish(*transfer, std::move(failure));
      return;
    }
  }
  transfer->startedAt = transfer->lastByteAt = Clock::now();
  if (auto failure = request(transfer)) finish(*transfer, std::move(failure));
}

// Starts the request for the transfer's current URL on a new handle.
std::optional<Error> NetworkThread::request(const TransferPtr& transfer) {
  try {
    transfer->curlUrl = curlURLFrom(transfer->url);
  } catch (const ErrorException& e) {
    return e.error();
  }
  transfer->closeNotifyReceived = false;
  transfer->curlErrorText.fill('\0');
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    drop(*transfer);
    return URLError::error(URLError::unknown, "curl_easy_init failed");
  }
  transfer->easy = easy;
  std::optional<Error> failure = configure(transfer, easy);
  if (!failure) failure = curlFailure(curl_multi_add_handle(multi_, easy), "curl_multi_add_handle");
  if (failure) {
    drop(*transfer);
    return failure;
  }
  active_.emplace(easy, transfer);
  return std::nullopt;
}

std::optional<Error> NetworkThread::configure(const TransferPtr& transfer, CURL* easy) {
  const URLSessionConfiguration& configuration = *transfer->configuration;
  URLSessionTransfer* raw = transfer.get();
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_CURLU, transfer->curlUrl);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_HTTPGET, 1L);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_NOSIGNAL, 1L);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_ERRORBUFFER, raw->curlErrorText.data());
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  // Redirections are followed here, not by libcurl, which would follow a
  // Location on any 3xx (a 304 too).
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Sessions share nothing: no connection of another session is reused, and
  // none of this one outlives the transfer.
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_FRESH_CONNECT, 1L);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_FORBID_REUSE, 1L);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // HTTP/1.1 alone (ALPN offers http/1.1 only): there every body's end can be
  // checked, while libcurl 7.88 reports an HTTP/2 stream reset with NO_ERROR
  // exactly as one that ended. One connection per transfer, so HTTP/2 would
  // gain nothing here.
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // The system's CA bundle alone, without the hashed folder beside it: then the
  // multi handle keeps the parsed store for every transfer of the process
  // instead of parsing the whole bundle again for each connection. Debian
  // builds both from the same certificates, so trust is the same.
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_CAPATH, nullptr);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_CA_CACHE_TIMEOUT, kCACacheSeconds);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_SHARE, share_);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_SSL_CTX_FUNCTION, &watchForCloseNotify);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_SSL_CTX_DATA, &raw->closeNotifyReceived);
  if (configuration.httpShouldSetCookies) {
    // An empty name starts the cookie engine in memory and reads no file.
    TRY_CURL_EASY_SETOPT(easy, CURLOPT_COOKIEFILE, "");
    for (const std::string& cookie : transfer->cookies)
      TRY_CURL_EASY_SETOPT(easy, CURLOPT_COOKIELIST, cookie.c_str());
  }
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_SOCKOPTFUNCTION, &NetworkThread::onSocketOpened);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_SOCKOPTDATA, raw);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_CLOSESOCKETFUNCTION, &NetworkThread::onSocketClosed);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_CLOSESOCKETDATA, this);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_HEADERFUNCTION, &NetworkThread::onHeader);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_HEADERDATA, raw);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_WRITEFUNCTION, &NetworkThread::onWrite);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_WRITEDATA, raw);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_NOPROGRESS, 0L);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_XFERINFOFUNCTION, &NetworkThread::onProgress);
  TRY_CURL_EASY_SETOPT(easy, CURLOPT_XFERINFODATA, raw);
  return std::nullopt;
}

// Ends the current request, whose head was a redirection, and asks for its target.
void NetworkThread::redirect(const TransferPtr& transfer) {
  transfer->redirecting = false;
  char* resolved = nullptr;
  std::optional<Error> failure = curlFailure(
      curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &resolved), "CURLINFO_REDIRECT_URL");
  const std::optional<std::string> target =
      resolved != nullptr ? std::optional<std::string>(resolved) : std::nullopt;
  if (!failure && transfer->configuration->httpShouldSetCookies) {
    // The cookies that the redirection set go along to the next request.
    transfer->cookies.clear();
    curl_slist* cookies = nullptr;
    failure = curlFailure(curl_easy_getinfo(transfer->easy, CURLINFO_COOKIELIST, &cookies),
                          "CURLINFO_COOKIELIST");
    for (curl_slist* c = cookies; c != nullptr; c = c->next)
      transfer->cookies.emplace_back(c->data);
    curl_slist_free_all(cookies);
  }
  drop(*transfer);
  if (failure) {
    finish(*transfer, std::move(failure));
    return;
  }
  if (transfer->redirections >= transfer->configuration->maximumRedirections) {
    finish(*transfer, URLError::error(URLError::httpTooManyRedirects, "too many redirections"));
    return;
  }
  ++transfer->redirections;
  auto next = target ? URL::fromString(*target) : std::nullopt;
  if (!next) {
    finish(*transfer, URLError::error(URLError::badURL, "the redirection's target is no URL"));
    return;
  }
  transfer->url = std::move(*next);
  if (auto failed = request(transfer)) finish(*transfer, std::move(failed));
}

void NetworkThread::drop(URLSessionTransfer& transfer) {
  if (transfer.easy != nullptr) {
    bool released = true;
    if (active_.erase(transfer.easy) > 0) {
      // A handle the multi handle does not let go of is left to it: freed, it
      // would leave the multi handle pointing at freed memory.
      released =
          !curlFailure(curl_multi_remove_handle(multi_, transfer.easy), "curl_multi_remove_handle");
    }
    if (released) curl_easy_cleanup(transfer.easy);
    transfer.easy = nullptr;
  }
  if (transfer.curlUrl != nullptr) {
    curl_url_cleanup(transfer.curlUrl);
    transfer.curlUrl = nullptr;
  }
  // A socket libcurl closes later is no longer this transfer's.
  for (const curl_socket_t fd : transfer.sockets) socketOwners_.erase(fd);
  transfer.sockets.clear();
}

int NetworkThread::onSocketOpened(void* clientp, curl_socket_t fd, curlsocktype) {
  auto* transfer = static_cast<URLSessionTransfer*>(clientp);
  transfer->sockets.push_back(fd);
  shared().socketOwners_[fd] = transfer;
  return CURL_SOCKOPT_OK;
}

int NetworkThread::onSocketClosed(void* clientp, curl_socket_t fd) {
  auto& self = *static_cast<NetworkThread*>(clientp);
  if (auto owner = self.socketOwners_.find(fd); owner != self.socketOwners_.end()) {
    std::erase(owner->second->sockets, fd);
    self.socketOwners_.erase(owner);
  }
  return ::close(fd);
}

void NetworkThread::commitHead(URLSessionTransfer& transfer, HTTPURLResponse head) {
  if (transfer.headCommitted) return;
  transfer.headCommitted = true;
  std::unique_lock lock(transfer.mutex);
  transfer.head = std::move(head);
  transfer.headReady = true;
  transfer.wake(lock);
}

void NetworkThread::finish(URLSessionTransfer& transfer, std::optional<Error> failure) {
  if (!failure && !transfer.headCommitted) {
    failure = URLError::error(URLError::badServerResponse, "no response head");
  }
  std::unique_lock lock(transfer.mutex);
  if (transfer.finished) return;
  transfer.finished = true;
  transfer.failure = std::move(failure);
  transfer.wake(lock);
}

// At the blank line that ends a block: an interim block (1xx) is passed over, a
// redirection ends this request (the next one goes to its target), and any
// other block is the final head.
size_t NetworkThread::onHeader(char* buffer, size_t size, size_t count, void* userdata) {
  auto& transfer = *static_cast<URLSessionTransfer*>(userdata);
  const size_t length = size * count;
  if (transfer.cancelled) return 0;
  transfer.lastByteAt = Clock::now();
  if (transfer.headCommitted) return length;  // trailers
  const std::string_view line(buffer, length);
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  if (auto failure = curlFailure(curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status),
                                 "CURLINFO_RESPONSE_CODE")) {
    return stopFor(transfer, std::move(*failure));
  }
  if (status < 200) return length;
  if (isRedirection(status)) {
    auto location = curlHeaderValue(transfer.easy, "Location");
    if (!location) return stopFor(transfer, location.error());
    if (*location) {
      // Its body is passed over; at its end libcurl gives the target, resolved
      // against this request's URL.
      transfer.redirecting = true;
      return length;
    }
  }
  auto head = curlResponseHead(transfer.easy, status);
  if (!head) return stopFor(transfer, head.error());
  auto end = curlBodyEnd(transfer.easy, status);
  if (!end) return stopFor(transfer, end.error());
  transfer.bodyEnd = *end;
  commitHead(transfer, std::move(*head));
  return length;
}

size_t NetworkThread::onWrite(char* buffer, size_t size, size_t count, void* userdata) {
  auto& transfer = *static_cast<URLSessionTransfer*>(userdata);
  const size_t length = size * count;
  if (transfer.cancelled) return CURL_WRITEFUNC_ERROR;
  if (transfer.redirecting) {
    transfer.lastByteAt = Clock::now();
    return length;
  }
  std::unique_lock lock(transfer.mutex);
  if (transfer.data.size() >= kReadAhead) {
    transfer.paused = true;
    transfer.pausedByNetwork = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.data.append(buffer, length);
  transfer.bodyBytes += length;
  transfer.lastByteAt = Clock::now();
  transfer.wake(lock);
  return length;
}

int NetworkThread::onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<URLSessionTransfer*>(userdata)->cancelled ? 1 : 0;
}

}  // namespace platform
